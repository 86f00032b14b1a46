// The TCP steps that the client and the network check share: a socket bound
// to a local endpoint that other sockets share, the wait for a socket to
// become ready, and the read of a message of known length.
#pragma once

#include "wire.h"

// Lets `s` share its local endpoint with other sockets that allow it too, so
// that a listener and a connector can use one port. Returns 0 or SOCKET_ERROR.
int share_endpoint(SOCKET s);

// share_endpoint, then binds `s` to `local`. Returns 0, or SOCKET_ERROR with
// the bind's error as the last error.
int bind_shared(SOCKET s, const endpoint_record& local, int local_length);

// Waits until `s` is readable (`readable`) or writable, or the deadline (a
// monotonic_microseconds value) passes. Returns 1 when ready, 0 on time-out,
// -1 when the wait failed or `s` is in the exception set (a failed connect).
int wait_until_ready(SOCKET s, bool readable, long long deadline);

// A deadline for read_exactly that never comes: it then blocks in recv as a
// blocking socket does.
constexpr long long NO_DEADLINE = -1;

// How read_exactly ended.
enum class read_end { whole, timed_out, closed, failed };

// Reads exactly `length` bytes from a connected stream socket into `buffer`.
// Unless the deadline is NO_DEADLINE, each piece must come before it
// (timed_out otherwise, however readable the socket stays), waited for as
// wait_until_ready does (a failed wait: failed).
// Returns whole, closed when the peer closed the connection first, or failed
// when a receive failed (its error then is the last error).
read_end read_exactly(SOCKET s, void* buffer, int length, long long deadline);
