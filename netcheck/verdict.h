// What the conclusions mean for a punch of our client, which answers only the
// endpoint that the rendezvous server saw: for this host alone, and for this
// host and a peer whose report is known. Plain functions, written once.
#pragma once

#include "netcheck/findings.h"

enum punch_reach {
    reach_unknown,
    reach_independent_peers,  // peers whose NAT maps endpoint-independently (or no NAT)
    // This NAT maps per destination but lets anyone in: a peer whose NAT maps
    // independently gets through when its first packet arrives before ours.
    reach_race,
    reach_no_peer,  // this NAT maps per destination and filters: no peer at all
    // This NAT maps per destination and its filtering is not known: no peer,
    // or the race above where it lets anyone in.
    reach_no_peer_or_race,
};

struct nat_verdict {
    punch_reach udp_punch;
    punch_reach tcp_punch;
    yes_no same_nat;  // two hosts behind this NAT can meet
    const char* same_nat_note;
    // A client that answered the peer's new port, beside ours.
    const char* answering_client;
};

// The reach of a punch over a transport whose mapping is `mapping`, behind a
// NAT whose filtering of that transport is `filtering`.
punch_reach reach_of(mapping_kind mapping, filtering_kind filtering);

// Whether a NAT maps both transports alike (both independent, or both per
// destination), so that what is measured over UDP alone (the filtering, the
// meeting of two hosts) stands for TCP. A NAT that maps them otherwise treats
// TCP apart, as the user-space NATs that end every connection themselves do.
bool maps_alike(mapping_kind udp, mapping_kind tcp);

// The TCP filtering as far as the UDP filtering tells it: STUN cannot
// measure TCP's, so it is unknown where the NAT does not map both alike.
filtering_kind tcp_filtering_of(mapping_kind udp, mapping_kind tcp, filtering_kind udp_filtering);

nat_verdict verdict_of(const nat_findings& findings);

// What the two-host answer needs of each host: its own findings, or the
// members of the peer's --json report.
struct host_summary {
    bool public_known;
    in_addr public_address;  // its UDP public address
    mapping_kind udp_mapping;
    filtering_kind udp_filtering;
    mapping_kind tcp_mapping;  // mapping_unknown when not measured
    yes_no same_nat;           // its verdict for two hosts behind its NAT
};

host_summary summary_of(const nat_findings& findings, const nat_verdict& verdict);

enum pair_outcome { pair_unknown, pair_works, pair_race, pair_fails };

struct pair_answer {
    pair_outcome outcome;
    const char* why;
    // What the answer rests on that the check cannot see from inside, or
    // nullptr: every line that gives the answer says it too.
    const char* unless;
};

struct pair_verdict {
    pair_answer udp;
    pair_answer tcp;
};

// Whether a punch of our client between this host and the peer can work, is a
// race, or cannot, over UDP and over TCP, and why.
pair_verdict pair_verdict_of(const host_summary& here, const host_summary& peer);
