// When a request that may be lost goes out again: at its first send, then
// after a first wait, then after twice the last wait each time (the
// schedule of RFC 6886 3.1 and of STUN over UDP alike).
#pragma once

struct resend_schedule {
    long long next_send;  // when the next send is due, in monotonic microseconds
    long long interval;   // the wait after that send
};

// A schedule whose first send is due at `first_send` and whose first resend
// follows it after `first_interval`.
resend_schedule schedule_from(long long first_send, long long first_interval);

// True when a send is due at `now`.
bool send_due(const resend_schedule& schedule, long long now);

// Records a send made at `now`: the next one is due after the current wait,
// and the wait after that is twice as long.
void note_send(resend_schedule& schedule, long long now);
