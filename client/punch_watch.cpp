#include "punch_watch.h"

#include <cstring>

#include "common/clock.h"

punch_watch watch_with_bound(long long wait_microseconds)
{
    punch_watch watch;
    std::memset(&watch, 0, sizeof watch);
    watch.wait_microseconds = wait_microseconds;
    return watch;
}

void watch_notice(punch_watch* watch, const endpoint_record& peer)
{
    if (watch == nullptr) return;
    watch->notice_received = true;
    watch->peer = peer;
    watch->deadline = net::monotonic_microseconds() + watch->wait_microseconds;
}

void watch_sender(punch_watch* watch, const endpoint_record& sender)
{
    if (watch == nullptr) return;
    if (watch->notice_received && sender.sin_addr.s_addr == watch->peer.sin_addr.s_addr) {
        ++watch->from_other_port;
        watch->other_port = endpoint_port(sender);
        return;
    }
    ++watch->from_strangers;
}

void watch_reset(punch_watch* watch)
{
    if (watch != nullptr) ++watch->resets;
}

bool watch_expired(const punch_watch* watch)
{
    return watch != nullptr && watch->notice_received &&
           net::monotonic_microseconds() >= watch->deadline;
}

timeval watch_cap(const punch_watch* watch, timeval wait)
{
    if (watch == nullptr || !watch->notice_received) return wait;
    const timeval left = net::time_until(watch->deadline);
    const long long left_microseconds =
        static_cast<long long>(left.tv_sec) * 1000000 + left.tv_usec;
    const long long wait_microseconds =
        static_cast<long long>(wait.tv_sec) * 1000000 + wait.tv_usec;
    return left_microseconds < wait_microseconds ? left : wait;
}
