#pragma once

#include "client/punch_watch.h"
#include "client/time_exchange.h"
#include "common/wire.h"

// Registers with the server over UDP, takes its peer notice and probes the
// peer until a datagram comes from the peer's exact endpoint. Returns 1 with
// the socket connected to the peer, or 0 after printing why; the socket stays
// open and in place either way. When the datagram that ended the lookup is a
// time message, it is held in `early` for the time exchange. With a `watch`,
// the lookup also returns 0, without a line, once its bound has passed, and
// the watch records what came from other endpoints.
int udp_peer_lookup(SOCKET& sock, const endpoint_record& server, early_time_message& early,
                    punch_watch* watch = nullptr);
