// The client's transport word: is_tcp_word against a plain reading of the
// rule, "TCP" in any mix of ASCII letter case and nothing more or less.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "client/command_line.h"

namespace {

bool reference_is_tcp(const char* word)
{
    if (std::strlen(word) != 3) return false;
    const char upper[] = "TCP";
    const char lower[] = "tcp";
    for (int i = 0; i < 3; ++i)
        if (word[i] != upper[i] && word[i] != lower[i]) return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // A C string exactly as long as the input up to its first NUL, so that a
    // read past its end is caught.
    const void* nul = std::memchr(data, 0, size);
    const std::size_t length =
        nul != nullptr ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(nul) - data)
                       : size;
    char* word = new char[length + 1];
    std::memcpy(word, data, length);
    word[length] = '\0';

    if (is_tcp_word(word) != reference_is_tcp(word)) std::abort();

    delete[] word;
    return 0;
}
