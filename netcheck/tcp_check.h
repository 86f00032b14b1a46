// The network check's TCP mapping test (RFC 5780 4.3 over TCP).
#pragma once

#include "netcheck/nat_check.h"

// Connects to the UDP test's destinations (or to the servers named, when
// none answered over UDP) from one local port, all open at once, and fills
// `findings.tcp_seen` and the servers' TCP results; sets `findings.failure`
// when no socket could be had.
void tcp_tests(nat_findings& findings, const check_settings& settings);
