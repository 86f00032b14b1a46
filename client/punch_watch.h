// A bound on a punching step and a record of what it saw, for a caller that
// gives up on a punch and then says why. The client passes none: its punch
// has no bound and explains nothing.
#pragma once

#include "common/socket_layer.h"
#include "common/wire.h"

struct punch_watch {
    // Set by the caller: how long the step may go on once the peer's notice
    // has come. The wait for the notice itself has no bound.
    long long wait_microseconds;
    // Optional, set by the caller: whether a TCP connection formed with the
    // peer's endpoint is the path. Returns 1 to take it, 0 to turn it down
    // (the punch then closes it and goes on); given `confirm_context`.
    // Without it, the first connection is the path.
    int (*confirm)(SOCKET connection, void* context);
    void* confirm_context;

    // Filled by the step.
    bool notice_received;       // the peer's notice came
    endpoint_record peer;       // the endpoint that it named
    long long deadline;         // monotonic_microseconds at which the step gives up
    long long from_other_port;  // datagrams or connections from the peer's address on another port
    int other_port;             // the last such port
    long long from_strangers;   // datagrams or connections from any other endpoint
    long long resets;           // connects toward the peer answered with a reset
    long long turned_down;      // connections with the peer that confirm turned down
};

// A watch with the given bound and nothing seen yet.
punch_watch watch_with_bound(long long wait_microseconds);

// Notes the peer's notice: the bound starts now. No-op without a watch.
void watch_notice(punch_watch* watch, const endpoint_record& peer);

// Counts a datagram or connection from an endpoint other than the one the
// step waits for: after the notice, one from the peer's address on another
// port is told apart from a stranger's. No-op without a watch.
void watch_sender(punch_watch* watch, const endpoint_record& sender);

// Counts a connect toward the peer that was answered with a reset.
void watch_reset(punch_watch* watch);

// True once the notice has come and the bound has passed; false without a watch.
bool watch_expired(const punch_watch* watch);

// `wait`, or the time left until the bound when that is shorter.
timeval watch_cap(const punch_watch* watch, timeval wait);
