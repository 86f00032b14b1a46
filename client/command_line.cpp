#include "command_line.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>

bool is_tcp_word(const char* word)
{
    const char expected[] = "tcp";
    for (int i = 0; i < 3; ++i) {
        char c = word[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != expected[i]) return false;
    }
    return word[3] == '\0';
}

int read_signed_32(const char* text)
{
    // long is 64 bits on Linux and 32 bits on Windows: clamp here so that both
    // read the same value.
    errno = 0;
    const long long value = std::strtoll(text, nullptr, 10);
    if (value > INT32_MAX) return INT32_MAX;
    if (value < INT32_MIN) return INT32_MIN;
    return static_cast<int>(value);
}

unsigned short port_from_text(const char* text)
{
    return static_cast<unsigned short>(static_cast<std::uint32_t>(read_signed_32(text)) & 0xffffu);
}
