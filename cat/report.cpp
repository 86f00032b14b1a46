#include "report.h"

#include <cstdarg>
#include <cstdio>

namespace {

bool steps_shown = false;

}  // namespace

void show_steps(bool shown) { steps_shown = shown; }

void report(const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    std::fprintf(stderr, "holepunch-cat: ");
    std::vfprintf(stderr, format, arguments);
    std::fprintf(stderr, "\n");
    va_end(arguments);
    std::fflush(stderr);
}

void step(const char* format, ...)
{
    if (!steps_shown) return;
    va_list arguments;
    va_start(arguments, format);
    std::vfprintf(stderr, format, arguments);
    std::fprintf(stderr, "\n");
    va_end(arguments);
    std::fflush(stderr);
}
