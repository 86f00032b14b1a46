#include "text_scan.h"

#include <cstring>

namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

bool starts_with_blind(const char* text, int length, const char* prefix)
{
    const int n = static_cast<int>(std::strlen(prefix));
    if (length < n) return false;
    for (int i = 0; i < n; ++i)
        if (lower(text[i]) != lower(prefix[i])) return false;
    return true;
}

bool equal_blind(const char* text, int length, const char* word)
{
    return static_cast<int>(std::strlen(word)) == length && starts_with_blind(text, length, word);
}

int find_text(const char* data, int length, int from, const char* needle)
{
    const int n = static_cast<int>(std::strlen(needle));
    for (int i = from; i + n <= length; ++i)
        if (std::memcmp(data + i, needle, static_cast<size_t>(n)) == 0) return i;
    return -1;
}

void trim(const char* data, int& begin, int& end)
{
    while (begin < end && is_space(data[begin])) ++begin;
    while (end > begin && is_space(data[end - 1])) --end;
}
