// Deadlines for the waits of the black-box support.
#pragma once

#include <chrono>

namespace blackbox {

using clock_type = std::chrono::steady_clock;

// Returns the whole milliseconds left until the deadline, 0 once it has passed.
inline int milliseconds_left(clock_type::time_point deadline)
{
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now());
    return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

}  // namespace blackbox
