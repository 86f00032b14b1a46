// Carrying the data over a TCP path.
#pragma once

#include "cat/local_end.h"
#include "common/wire.h"

// Joins the path's byte stream to the local streams in both directions until
// both have ended: the end of the local input shuts the path for sending, the
// peer's end ends the local output. Closes the path. Returns 0, or 3 after a
// line on standard error when the path failed (a reset, a failed send).
int join_tcp(SOCKET path, const endpoint_record& peer, local_end& end);
