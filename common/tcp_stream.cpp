/*
 * A timed read works against one absolute deadline: read_exactly checks it before each piece, then
 * passes it to wait_until_ready, which turns it into the time left for a single select, so many
 * small pieces cannot stretch the total.
 */
#include "tcp_stream.h"

#include "clock.h"

int share_endpoint(SOCKET s)
{
    const int on = 1;
    return net::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&on),
                           sizeof on);
}

int bind_shared(SOCKET s, const endpoint_record& local, int local_length)
{
    // Must come before the bind, which is when the option counts.
    share_endpoint(s);
    return net::bind(s, reinterpret_cast<const sockaddr*>(&local), local_length);
}

int wait_until_ready(SOCKET s, bool readable, long long deadline)
{
    fd_set set;
    FD_ZERO(&set);
    FD_SET(s, &set);
    fd_set failure;
    FD_ZERO(&failure);
    FD_SET(s, &failure);
    // A deadline already past gives a zero wait, so select only polls.
    timeval wait = net::time_until(deadline);
    const int ready =
        net::select(0, readable ? &set : nullptr, readable ? nullptr : &set, &failure, &wait);
    if (ready < 0 || FD_ISSET(s, &failure)) return -1;
    return ready == 0 ? 0 : 1;
}

read_end read_exactly(SOCKET s, void* buffer, int length, long long deadline)
{
    char* const bytes = static_cast<char*>(buffer);
    int got = 0;
    // With length 10, pieces of 4 and 6 bytes land at offsets 0 and 4; length 0 returns whole
    // without touching the socket.
    while (got < length) {
        if (deadline != NO_DEADLINE) {
            // A peer that streams keeps the socket readable: the deadline,
            // not the wait, ends the read.
            if (net::monotonic_microseconds() >= deadline) return read_end::timed_out;
            const int ready = wait_until_ready(s, true, deadline);
            if (ready <= 0) return ready == 0 ? read_end::timed_out : read_end::failed;
        }
        const int received = net::recv(s, bytes + got, length - got, 0);
        if (received <= 0) return received == 0 ? read_end::closed : read_end::failed;
        got += received;
    }
    return read_end::whole;
}
