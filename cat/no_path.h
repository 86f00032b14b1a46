// The one line that says why no path opened within -w, from what the
// program itself saw.
#pragma once

#include "cat/tcp_hello.h"
#include "cat/udp_join.h"
#include "client/punch_watch.h"

// Reports (on standard error) what came from the peer's address while the
// punch went on. Over TCP `tcp_seen` holds the connections with the peer's
// endpoint that were not taken as the path (nullptr over UDP); over UDP, once
// the lookup had ended, `udp_seen` holds what came from the peer's endpoint
// that was not holepunch-cat's (nullptr otherwise).
void explain_no_path(const punch_watch& watch, int wait_seconds, const tcp_opening_seen* tcp_seen,
                     const udp_opening_seen* udp_seen);
