#pragma once

#include "client/punch_watch.h"
#include "common/wire.h"

// Registers with the server over a control connection on `sock`, then listens
// and connects toward the peer from the control connection's local endpoint.
// Returns 1 with the first connection formed with the peer in `sock` (the
// control connection closed, which releases the server), or 0 with `sock`
// unchanged and still open for the caller to close. With a `watch`, the punch
// also returns 0, without a line, once its bound has passed, and the watch
// records the strangers' connections and the resets that it met.
int tcp_hole_punch(const endpoint_record& server, SOCKET& sock, punch_watch* watch = nullptr);
