// The one line that says why no path opened within -w, from what the
// program itself saw.
#pragma once

#include "cat/udp_join.h"
#include "client/punch_watch.h"

// Reports (on standard error) what came from the peer's address while the
// punch went on. `udp_seen` is what came from the peer's exact endpoint that
// was not holepunch-cat's (over UDP once the lookup had ended; nullptr
// otherwise).
void explain_no_path(const punch_watch& watch, bool tcp, int wait_seconds,
                     const udp_opening_seen* udp_seen);
