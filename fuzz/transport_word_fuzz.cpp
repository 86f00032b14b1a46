// The client's transport word: is_tcp_word against a plain reading of the
// rule, "TCP" in any mix of ASCII letter case and nothing more or less.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "c_string_input.h"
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
    const std::unique_ptr<char[]> word = c_string_input(data, size);
    if (is_tcp_word(word.get()) != reference_is_tcp(word.get())) std::abort();
    return 0;
}
