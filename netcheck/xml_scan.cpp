#include "xml_scan.h"

#include <cstdio>
#include <cstring>

#include "netcheck/text_scan.h"

namespace {

// The opening and closing tags of an element named `name`.
struct tags {
    char open[64];
    char close[64];
};

tags tags_of(const char* name)
{
    tags t;
    std::snprintf(t.open, sizeof t.open, "<%s>", name);
    std::snprintf(t.close, sizeof t.close, "</%s>", name);
    return t;
}

}  // namespace

int element_text(const char* data, int length, const char* name, int& text, int& text_length)
{
    int open = 0;
    int close = 0;
    if (next_element(data, length, 0, name, open, close) == 0) return 0;
    int begin = open + static_cast<int>(std::strlen(tags_of(name).open));
    int end = close;
    trim(data, begin, end);
    for (int i = begin; i < end; ++i)
        if (data[i] == '<' || data[i] == '&') return 0;
    text = begin;
    text_length = end - begin;
    return 1;
}

int next_element(const char* data, int length, int from, const char* name, int& begin, int& end)
{
    const tags t = tags_of(name);
    const int at = find_text(data, length, from, t.open);
    if (at < 0) return 0;
    const int close = find_text(data, length, at + static_cast<int>(std::strlen(t.open)), t.close);
    if (close < 0) return 0;
    begin = at;
    end = close;
    return 1;
}
