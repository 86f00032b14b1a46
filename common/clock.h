// The clock that waits and deadlines read.
#pragma once

#include "socket_layer.h"

namespace net {

// Pauses the calling thread for the given number of milliseconds.
void Sleep(unsigned long milliseconds);

// Microseconds on a clock that only moves forward, for deadlines of waits.
long long monotonic_microseconds();

// The time left until `deadline` (a monotonic_microseconds value) as a select
// time-out; zero once the deadline has passed.
timeval time_until(long long deadline);

}  // namespace net
