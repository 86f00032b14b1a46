// The fixture of a parameterised table of cases. Each case holds one row,
// printed as the row's `name` in gtest's account of a failing case, and named
// after it by case_name:
//
//   struct answer_case { const char* name; ... };
//   using UdpAnswer = case_table<answer_case, UdpTimeExchange>;
//   TEST_P(UdpAnswer, ...) { GetParam().payload ... }
//   INSTANTIATE_TEST_SUITE_P(Table, UdpAnswer, ::testing::Values(answer_case{...}, ...),
//                            case_name());
//
// A table kept in an array goes in with every_row(ARRAY) in place of
// ::testing::ValuesIn(ARRAY).
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <iterator>
#include <ostream>
#include <utility>
#include <vector>

#include "case_name.h"

namespace blackbox {

// A row as its case holds it: the row itself, and gtest prints it as its name.
template <typename Row>
struct named_row : Row {
    explicit named_row(Row row) : Row(std::move(row)) {}

    friend void PrintTo(const named_row& row, std::ostream* out) { *out << row.name; }
};

// The cases of a table of Row, on the test fixture Fixture.
template <typename Row, typename Fixture = ::testing::Test>
class case_table : public Fixture, public ::testing::WithParamInterface<named_row<Row>> {
};

// Every row of an array, as the cases of a case_table.
template <typename Row, std::size_t count>
auto every_row(const Row (&rows)[count])
{
    return ::testing::ValuesIn(std::vector<named_row<Row>>(std::begin(rows), std::end(rows)));
}

}  // namespace blackbox
