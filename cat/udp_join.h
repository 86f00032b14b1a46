// Carrying datagrams over a UDP path, in the framing of udp_frame.h.
#pragma once

#include "cat/local_end.h"
#include "client/punch_watch.h"

// What came from the peer's endpoint while the path was being opened that
// was not holepunch-cat's.
struct udp_opening_seen {
    long long time_messages;  // 8-byte datagrams, as a client's time exchange sends
    long long other;          // probes and anything else
};

// After the lookup: sends hello frames until a frame of the peer's shows
// that its own lookup has ended too, so that no data datagram of ours is
// taken by it as a probe. Returns 1 when the path is open, or 0 when the
// watch's bound passed first; strangers are counted in the watch. When the
// frame that opened the path was not a hello (the peer's data overtook its
// hello), its length is put in `held_length` for relay_udp; -1 otherwise.
int open_udp_path(SOCKET path, punch_watch& watch, udp_opening_seen& seen, int& held_length);

// Relays between the path and the local end until the local input ends (its
// end is then sent), the peer's end comes, or the peer falls silent. Returns
// 0, or 3 after a line on standard error when the peer fell silent.
// `held_length` is open_udp_path's.
int relay_udp(SOCKET path, const endpoint_record& peer, local_end& end, int held_length);
