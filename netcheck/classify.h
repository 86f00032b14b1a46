// The network check's rules, written once: plain functions (no sockets) that
// turn what was observed into mapping, filtering, hairpinning, meeting and
// lifetime. The measuring is in nat_check.cpp; what the conclusions mean for
// a punch is in verdict.cpp.
#pragma once

#include "netcheck/findings.h"

// Why a server's other address (OTHER-ADDRESS, CHANGED-ADDRESS) cannot serve
// the behaviour tests, or nullptr when it can. It must name a unicast host,
// differ from the primary endpoint in both address and port (RFC 5780 4.3),
// and be no more internal than the primary: a loopback address only from a
// server on loopback, a private, shared or link-local one only from a server
// on loopback or in such a range, so that a public server cannot aim the
// tests at this host or its network.
const char* other_address_problem(const endpoint_record& primary, const endpoint_record& other);

// Why the public endpoint that a server reported cannot be sent to (the
// hairpinning and meeting tests send there), or nullptr when it can: it must
// name a unicast host, on a port, no further inside than the server itself.
const char* public_endpoint_problem(const endpoint_record& server, const endpoint_record& mapped);

// The server that the behaviour tests run against: the first that answered
// over UDP with a usable other address, else the first that answered; -1
// when none did.
int choose_discovery(const server_entry* servers, int count);

// RFC 4787's mapping from one transport's mapping test.
mapping_result classify_mapping(const mapping_observation& seen);

// The filtering from the CHANGE-REQUEST tests: an answer from the other
// address and port means that anyone may send in; from the other port only,
// any port of an address already sent to.
filtering_result classify_filtering(const filtering_observation& seen);

// Hairpinning, the meeting of two sockets, and what that says of two hosts
// behind this NAT.
meeting_result classify_meeting(const meeting_observation& seen);

// How many of LIFETIME_IDLE_SECONDS fit within `most_seconds`.
int lifetime_steps(int most_seconds);

lifetime_result classify_lifetime(const lifetime_observation& seen);

// True when the first socket's public port is its local one.
bool port_kept(const mapping_observation& seen);

// Fills every conclusion of `findings` from its observations.
void classify_findings(nat_findings& findings);
