// holepunch-cat's own lines: failures always, steps under -v, both on
// standard error, each flushed at once.
#pragma once

#if defined(__GNUC__)
#define CAT_PRINTF_FORMAT __attribute__((format(printf, 1, 2)))
#else
#define CAT_PRINTF_FORMAT
#endif

// Turns the steps on (-v).
void show_steps(bool shown);

// A failure: "holepunch-cat: " and the line, always.
CAT_PRINTF_FORMAT void report(const char* format, ...);

// A step: the line, under -v only.
CAT_PRINTF_FORMAT void step(const char* format, ...);
