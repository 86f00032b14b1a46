#pragma once

#include "common/socket_layer.h"
#include "common/wire.h"

// A time message from the peer that arrived before the exchange began: over
// UDP, the datagram that ended the lookup, when the peer had begun its own
// exchange first. The exchange takes it as the answer of its first cycle.
struct early_time_message {
    bool held;
    unsigned char message[TIME_MESSAGE_LENGTH];
};

// Trades clocks with the peer on the connected socket once a second until the
// path fails: a failed send, a closed path, or ten waits in a row without
// data. `transport` is IPPROTO_TCP or IPPROTO_UDP. A held `early` message is
// shown in the first cycle instead of waiting for one. Closes the socket.
void time_exchange(SOCKET sock, int transport, const early_time_message& early);
