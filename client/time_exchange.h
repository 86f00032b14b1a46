#pragma once

#include "common/socket_layer.h"

// Trades clocks with the peer on the connected socket once a second until the
// path fails: a failed send, a closed path, or ten waits in a row without
// data. `transport` is IPPROTO_TCP or IPPROTO_UDP. Closes the socket.
void time_exchange(SOCKET sock, int transport);
