// The network check's UDP mapping lifetime test (RFC 5780 4.6), with
// --lifetime.
#pragma once

#include "netcheck/nat_check.h"

// Measures how long an idle mapping lives toward the discovery server, up to
// `settings.lifetime_most_seconds`, and fills `findings.lifetime_seen`; sets
// `findings.failure` when no socket or random number could be had.
void lifetime_test(nat_findings& findings, const check_settings& settings);
