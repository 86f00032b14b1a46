// What the findings mean for a punch: for our client, which answers only the
// endpoint that the rendezvous server saw, and for a client that would also
// answer a peer at the port its packets really come from.
#pragma once

#include "netcheck/nat_check.h"

enum punch_reach {
    reach_unknown,
    reach_independent_peers,  // peers whose NAT maps endpoint-independently (or no NAT)
    reach_no_peer,            // this NAT maps per destination: no peer at all
};

struct nat_verdict {
    punch_reach udp_punch;
    punch_reach tcp_punch;
    yes_no same_nat;  // two hosts behind this NAT can meet
    // A client that answered the peer's new port, beside ours.
    const char* answering_client;
};

// The reach of a punch over a transport whose mapping is `mapping`.
punch_reach reach_of(mapping_kind mapping);

nat_verdict verdict_of(const nat_findings& findings);

// The verdict in words, for the text report.
const char* reach_text(punch_reach reach);
