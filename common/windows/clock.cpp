/*
 * Windows sleep and a microsecond clock on the performance counter.
 */
#include "common/clock.h"

namespace net {

void Sleep(unsigned long milliseconds) { ::Sleep(milliseconds); }

long long monotonic_microseconds()
{
    LARGE_INTEGER count;
    LARGE_INTEGER frequency;
    QueryPerformanceCounter(&count);
    QueryPerformanceFrequency(&frequency);
    // Whole seconds and remainder are scaled apart, lest count times 1000000 overflow: count 25 at
    // frequency 10 gives 2500000.
    return count.QuadPart / frequency.QuadPart * 1000000 +
           count.QuadPart % frequency.QuadPart * 1000000 / frequency.QuadPart;
}

}  // namespace net
