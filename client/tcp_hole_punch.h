#pragma once

#include "common/wire.h"

// Registers with the server over a control connection on `sock`, then listens
// and connects toward the peer from the control connection's local endpoint.
// Returns 1 with the first connection formed with the peer in `sock` (the
// control connection closed, which releases the server), or 0 with `sock`
// unchanged and still open for the caller to close.
int tcp_hole_punch(const endpoint_record& server, SOCKET& sock);
