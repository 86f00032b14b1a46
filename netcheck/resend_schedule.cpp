/*
 * Spaces resends by doubling waits: a first interval of 250 ms gives sends at 0, 250 and 750 ms.
 */
#include "resend_schedule.h"

resend_schedule schedule_from(long long first_send, long long first_interval)
{
    return resend_schedule{first_send, first_interval};
}

bool send_due(const resend_schedule& schedule, long long now) { return now >= schedule.next_send; }

void note_send(resend_schedule& schedule, long long now)
{
    // The current wait is used before it is doubled; the other order would skip the first
    // interval.
    schedule.next_send = now + schedule.interval;
    schedule.interval *= 2;
}
