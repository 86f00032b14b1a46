#include "log.h"

#include <cstdarg>

namespace {

// Standard output until log_to is called.
bool redirected = false;
std::FILE* redirected_stream = nullptr;

}  // namespace

void log_line(const char* format, ...)
{
    std::FILE* const stream = redirected ? redirected_stream : stdout;
    if (stream == nullptr) return;
    va_list arguments;
    va_start(arguments, format);
    std::vfprintf(stream, format, arguments);
    va_end(arguments);
    std::fflush(stream);
}

void log_to(std::FILE* stream)
{
    redirected = true;
    redirected_stream = stream;
}
