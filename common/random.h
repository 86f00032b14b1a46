// The platform's cryptographic random source, for the network check's
// transaction ids.
#pragma once

namespace net {

// Fills `buffer` with `length` bytes from the platform's cryptographic random
// source (getrandom on Linux, BCryptGenRandom on Windows), for identifiers
// that a stranger on the path must not guess. Returns 0, or -1 when the
// source fails; the buffer's bytes are then not to be used.
int random_bytes(void* buffer, int length);

}  // namespace net
