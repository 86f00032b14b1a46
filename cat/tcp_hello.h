// The opening of a TCP path: a connection formed with the peer's endpoint is
// the path only once the far end has shown, with its hello, that it took this
// connection as its own path.
#pragma once

#include "client/punch_watch.h"

// Each end sends these 8 bytes first on the path and reads the peer's before
// anything else. A client's first message, a time of 8 bytes, never equals
// them: its last byte is 0x00 or 0xff for any time near ours.
constexpr char TCP_HELLO[] = "HPCAT/1\n";
constexpr int TCP_HELLO_LENGTH = 8;

// What the connections with the peer's endpoint showed that were not taken as the path.
struct tcp_opening_seen {
    const punch_watch* watch;  // the punch's: the hello must come before its deadline
    long long ended;           // closed or reset before the peer's hello came
    long long foreign;         // other bytes than the hello came, or none before the deadline
};

// A punch_watch confirm, given a tcp_opening_seen: sends the hello on
// `connection` and reads the peer's. Returns 1 when it came (what follows it
// is the peer's data, still unread), or 0 after counting what came instead.
int confirm_tcp_path(SOCKET connection, void* seen);
