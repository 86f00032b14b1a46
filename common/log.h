// Every report of the server and the client is one line on standard output.
// A program whose standard output carries data of its own sends the lines to
// standard error, or nowhere, with log_to.
#pragma once

#include <cstdio>

// Prints one printf-style line and flushes it, so that it shows up at once on
// a pipe or in a file, not when the process ends.
#if defined(__GNUC__)
__attribute__((format(printf, 1, 2)))
#endif
void log_line(const char* format, ...);

// From now on log_line writes to `stream` instead of standard output;
// nullptr drops every line.
void log_to(std::FILE* stream);
