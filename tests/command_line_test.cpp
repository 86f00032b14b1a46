// The client's command line: the port text and the transport word. Plain
// functions, no sockets, so these run unchanged on Windows too.
#include <gtest/gtest.h>

#include "client/command_line.h"

namespace {

struct port_case {
    const char* text;
    unsigned short port;  // 0: the entry falls back to 4567 with its message
};

// Every text whose 32-bit value is a multiple of 65536 gives 0, and so the
// fallback; any other value keeps its low 16 bits.
const port_case PORT_CASES[] = {
    {"4567", 4567},
    {"0", 0},
    {"abc", 0},
    {"", 0},
    {"65536", 0},
    {"-1", 65535},
    {"70000", 4464},
    {" 80x", 80},
    {"\t\n\v\f\r+80", 80},
    {"0080", 80},
    {"0x50", 0},
    {"- 80", 0},
    {"2147483647", 65535},
    {"2147483648", 65535},            // clamped to 2147483647 on every platform
    {"99999999999999999999", 65535},  // beyond 64 bits as well
    {"-2147483648", 0},
    {"-2147483649", 0},  // clamped to -2147483648, whose low 16 bits are zero
    {"-99999999999999999999", 0},
    {"-65535", 1},
};

class PortText : public ::testing::TestWithParam<port_case> {};

TEST_P(PortText, GivesLowSixteenBitsOfClampedValue)
{
    EXPECT_EQ(GetParam().port, port_from_text(GetParam().text))
        << "text \"" << GetParam().text << "\"";
}

INSTANTIATE_TEST_SUITE_P(Table, PortText, ::testing::ValuesIn(PORT_CASES));

TEST(PortText, ReadsSigned32BitValueClampedAtBothLimits)
{
    EXPECT_EQ(2147483647, read_signed_32("2147483648"));
    EXPECT_EQ(2147483647, read_signed_32("4294967296"));  // 2^32: not wrapped to 0
    EXPECT_EQ(-2147483647 - 1, read_signed_32("-2147483649"));
    EXPECT_EQ(-2147483647 - 1, read_signed_32("-4294967297"));
    EXPECT_EQ(-1, read_signed_32("-1"));
    EXPECT_EQ(0, read_signed_32("x1"));
}

struct word_case {
    const char* word;
    bool tcp;
};

const word_case WORD_CASES[] = {
    {"tcp", true}, {"TCP", true},   {"Tcp", true},   {"tCp", true},
    {"tcP", true}, {"udp", false},  {"UDP", false},  {"", false},
    {"TC", false}, {"tcpx", false}, {"TCP ", false}, {" tcp", false},
    {"t", false},  {"sctp", false}, {"tcq", false},  {"TCP\n", false},
};

class TransportWord : public ::testing::TestWithParam<word_case> {};

TEST_P(TransportWord, SelectsTcpOnlyForTcpInAnyLetterCase)
{
    EXPECT_EQ(GetParam().tcp, is_tcp_word(GetParam().word)) << "word \"" << GetParam().word << "\"";
}

INSTANTIATE_TEST_SUITE_P(Table, TransportWord, ::testing::ValuesIn(WORD_CASES));

}  // namespace
