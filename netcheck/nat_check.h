// The network check: what this host's NAT does, measured against one or two
// STUN servers (RFC 5780 behaviour discovery where a server allows it). This
// part measures and records; classify.h draws the conclusions.
#pragma once

#include "netcheck/findings.h"

struct check_settings {
    long long wait_microseconds;  // the longest wait for any one request
    bool tcp;
    bool lifetime;
    int lifetime_most_seconds;
};

// Runs every test that the servers allow and fills the observations of
// `findings`; the servers' names and addresses must be filled in already.
// Returns 1 when at least one server answered over UDP or TCP, 0 when none
// did; `findings.failure` says when a resource (sockets, random numbers) ran
// out, whatever the servers did.
int run_nat_check(nat_findings& findings, const check_settings& settings);
