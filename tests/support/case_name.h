// Names each case of a parameterised table after the `name` of its row, so
// that a failing case reads as the row that holds it.
#pragma once

#include <string>

namespace blackbox {

struct case_name {
    template <typename Info>
    std::string operator()(const Info& test) const
    {
        return test.param.name;
    }
};

}  // namespace blackbox
