// The client's port argument: read_signed_32 and port_from_text against a
// reading of the same rules written out step by step.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "c_string_input.h"
#include "client/command_line.h"

namespace {

bool is_c_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Skip white space, one optional sign, then decimal digits up to the first
// other character; clamp to the signed 32-bit range. No digit reads as 0.
std::int64_t reference_value(const char* text)
{
    while (is_c_space(*text)) ++text;
    bool negative = false;
    if (*text == '+' || *text == '-') negative = *text++ == '-';
    // Past 2^31 the clamp decides, so the magnitude stops growing there.
    const std::int64_t cap = std::int64_t{1} << 31;
    std::int64_t magnitude = 0;
    while (*text >= '0' && *text <= '9') {
        magnitude = magnitude * 10 + (*text++ - '0');
        if (magnitude > cap) magnitude = cap;
    }
    if (negative) return -magnitude;
    return magnitude > INT32_MAX ? INT32_MAX : magnitude;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::unique_ptr<char[]> input = c_string_input(data, size);
    const char* text = input.get();

    const std::int64_t expected = reference_value(text);
    const int value = read_signed_32(text);
    if (value != expected) std::abort();

    const unsigned short port = port_from_text(text);
    const auto low_bits =
        static_cast<unsigned short>(static_cast<std::uint64_t>(expected) & 0xffffu);
    if (port != low_bits) std::abort();
    // The fallback to 4567 happens exactly for multiples of 65536.
    if ((port == 0) != (expected % 65536 == 0)) std::abort();
    return 0;
}
