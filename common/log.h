// Every report of both programs is one line on standard output.
#pragma once

// Prints one printf-style line and flushes it, so that it shows up at once on
// a pipe or in a file, not when the process ends.
#if defined(__GNUC__)
__attribute__((format(printf, 1, 2)))
#endif
void log_line(const char* format, ...);
