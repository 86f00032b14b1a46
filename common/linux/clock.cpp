/*
 * Sleeps and reads time through the kernel's POSIX clock calls.
 */
#include "common/clock.h"

#include <time.h>

namespace net {

void Sleep(unsigned long milliseconds)
{
    timespec left{static_cast<time_t>(milliseconds / 1000),
                  static_cast<long>(milliseconds % 1000) * 1000000L};
    // A signal leaves the unslept rest in left, so the loop resumes with that.
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

long long monotonic_microseconds()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

}  // namespace net
