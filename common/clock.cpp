/*
 * Turns a monotonic deadline into the wait that select takes.
 */
#include "common/clock.h"

namespace net {

timeval time_until(long long deadline)
{
    const long long left = deadline - monotonic_microseconds();
    // A negative time-out would make select fail instead of polling.
    const long long micros = left > 0 ? left : 0;
    timeval wait;
    wait.tv_sec = static_cast<decltype(wait.tv_sec)>(micros / 1000000);
    wait.tv_usec = static_cast<decltype(wait.tv_usec)>(micros % 1000000);
    return wait;
}

}  // namespace net
