#pragma once

#include "client/time_exchange.h"
#include "common/wire.h"

// Registers with the server over UDP, takes its peer notice and probes the
// peer until a datagram comes from the peer's exact endpoint. Returns 1 with
// the socket connected to the peer, or 0 after printing why; the socket stays
// open and in place either way. When the datagram that ended the lookup is a
// time message, it is held in `early` for the time exchange.
int udp_peer_lookup(SOCKET& sock, const endpoint_record& server, early_time_message& early);
