// What the network check observed, and what it concluded from that: plain
// records. The measuring (nat_check.cpp) fills the observations; the rules
// (classify.cpp) turn them into the conclusions, with no sockets.
#pragma once

#include "common/wire.h"

constexpr int MOST_SERVERS = 2;
constexpr int SERVER_NAME_SIZE = 256;

// RFC 4787's mapping and filtering behaviours, and what the check can say
// where it cannot tell them.
enum mapping_kind {
    mapping_unknown,
    mapping_none,       // no translation: the public endpoint is the local one
    mapping_eim,        // endpoint-independent
    mapping_adm,        // address-dependent
    mapping_apdm,       // address-and-port-dependent
    mapping_dependent,  // not endpoint-independent; address or port not told apart
};

enum filtering_kind { filtering_unknown, filtering_eif, filtering_adf, filtering_apdf };

enum yes_no { answer_unknown, answer_yes, answer_no };

struct server_entry {
    char name[SERVER_NAME_SIZE];  // as given on the command line
    endpoint_record address;
    bool udp_answered;
    int udp_error;                  // ERROR-CODE of an error answer, else 0
    long long udp_round_trip;       // microseconds, from the last send to the answer
    bool has_other;                 // the answer named an other address (used or not)
    bool other_is_changed_address;  // CHANGED-ADDRESS of an RFC 3489 server
    endpoint_record other;
    const char* other_unusable;  // why the other address is not used, or nullptr
    endpoint_record udp_public;  // the mapped address it saw for the first socket
    bool tcp_asked;              // a TCP connection to its address was tried
    bool tcp_answered;
    long long tcp_round_trip;  // microseconds, from the request to the answer
};

// How the destinations of a mapping test were chosen.
enum destination_plan {
    plan_one,            // one destination: nothing to compare
    plan_other_address,  // A1:p1, A2:p1, A2:p2 of one server that gives its other address
    plan_two_servers,    // two servers, neither with a usable other address
};

// One transport's mapping test: the public endpoints that one local endpoint
// got toward up to three destinations.
struct mapping_observation {
    bool answered;        // the first destination answered: `local` and mapped[0] are known
    const char* failure;  // why it did not, or nullptr
    endpoint_record local;
    destination_plan plan;
    const char* plan_note;  // why no more destinations could be compared, or nullptr
    endpoint_record destinations[3];
    endpoint_record mapped[3];
    bool known[3];
    // Another server's view of the same local endpoint, beside an other-address
    // plan: a different public endpoint there belies an independent mapping.
    bool extra_known;
    endpoint_record extra_destination;
    endpoint_record extra_mapped;
};

// The CHANGE-REQUEST tests (RFC 5780 4.4), from a socket of their own.
struct filtering_observation {
    bool tested;                // sent to a server with a usable other address
    const char* untested_note;  // why not
    bool other_answered;        // the mapping socket's request to the other address and port
    bool change_both_answered;  // from the other address and port, as asked
    bool change_port_answered;  // from the primary address and the other port, as asked
    // An answer with the right id from the primary endpoint itself: the server
    // did not change its address or port (an error, or a plain success).
    bool unchanged;
    int unchanged_error;  // its ERROR-CODE, 0 for a success
};

// Hairpinning (RFC 5780 4.5) and the meeting of two sockets behind this NAT.
struct meeting_observation {
    bool public_known;  // the first socket's local and public endpoints
    endpoint_record local;
    endpoint_record public_endpoint;
    bool hairpin_arrived;
    endpoint_record hairpin_from;
    bool meet_tested;           // both meeting sockets learnt their public endpoints
    const char* untested_note;  // why the meeting was not tested, or nullptr
    endpoint_record a_public;
    endpoint_record b_public;
    bool a_heard_b;  // a got b's datagram, from a_heard_from
    endpoint_record a_heard_from;
    bool b_heard_a;
    endpoint_record b_heard_from;
};

// The idle times that the lifetime test tries, in order.
constexpr int LIFETIME_STEPS = 12;
constexpr int LIFETIME_IDLE_SECONDS[LIFETIME_STEPS] = {0,  5,  10,  20,  30,  45,
                                                       60, 90, 120, 180, 240, 300};

enum probe_outcome { probe_not_run, probe_alive, probe_gone };

struct lifetime_observation {
    const char* failure;  // the test could not run: why
    int steps;            // idle times tried (lifetime_steps)
    bool made_all;        // every idle socket got its mapping at the start
    probe_outcome outcome[LIFETIME_STEPS];
};

struct mapping_result {
    mapping_kind kind;
    const char* note;  // why it is unknown or only partly told, else nullptr
};

struct filtering_result {
    filtering_kind kind;
    const char* note;
    int error;  // the ERROR-CODE with which the server refused CHANGE-REQUEST, else 0
};

struct meeting_result {
    yes_no hairpin;
    yes_no meet;  // two sockets here reached each other at their public endpoints
    // Two hosts behind this NAT: the meeting, unless this host holds its
    // public address itself (see classify_meeting).
    yes_no two_hosts;
    const char* note;
};

struct lifetime_result {
    int alive_seconds;  // the longest idle time after which the mapping still held
    int dead_seconds;   // the shortest after which it had gone; 0 when none went
    const char* note;
};

struct nat_findings {
    server_entry servers[MOST_SERVERS];
    int server_count;
    int discovery_server;  // the server the behaviour tests ran against; -1 when none answered
    // Set when the check could not run for want of a resource (sockets,
    // random numbers): the program's own fault, not the servers'.
    const char* failure;

    // UDP
    bool udp_answered;  // any server answered over UDP
    mapping_observation udp_seen;
    filtering_observation filtering_seen;
    meeting_observation meeting_seen;

    // TCP
    bool tcp_tested;
    mapping_observation tcp_seen;

    // UDP mapping lifetime (only with --lifetime)
    bool lifetime_tested;
    lifetime_observation lifetime_seen;

    // The conclusions, by classify_findings.
    mapping_result udp_mapping;
    filtering_result udp_filtering;
    meeting_result meeting;
    mapping_result tcp_mapping;
    lifetime_result lifetime;
};
