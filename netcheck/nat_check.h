// The network check: what this host's NAT does, measured against one or two
// STUN servers (RFC 5780 behaviour discovery where a server allows it).
#pragma once

#include "common/wire.h"

constexpr int MOST_SERVERS = 2;
constexpr int SERVER_NAME_SIZE = 256;

// RFC 4787's mapping and filtering behaviours, and what the check can say
// where it cannot tell them.
enum mapping_kind {
    mapping_unknown,
    mapping_none,  // no translation: the public endpoint is the local one
    mapping_eim,   // endpoint-independent
    mapping_adm,   // address-dependent
    mapping_apdm,  // address-and-port-dependent
    mapping_dependent,  // not endpoint-independent; address or port not told apart
};

enum filtering_kind { filtering_unknown, filtering_eif, filtering_adf, filtering_apdf };

enum yes_no { answer_unknown, answer_yes, answer_no };

struct server_entry {
    char name[SERVER_NAME_SIZE];  // as given on the command line
    endpoint_record address;
    bool udp_answered;
    int udp_error;  // ERROR-CODE of an error answer, else 0
    bool has_other;  // OTHER-ADDRESS, or CHANGED-ADDRESS from an RFC 3489 server
    bool other_is_changed_address;
    endpoint_record other;
    endpoint_record udp_public;  // the mapped address it saw for the first socket
    bool tcp_asked;  // a TCP connection to its address was tried
    bool tcp_answered;
};

struct nat_findings {
    server_entry servers[MOST_SERVERS];
    int server_count;
    int discovery_server;  // the server the behaviour tests ran against; -1 when none answered

    // UDP
    bool udp_answered;  // any server answered over UDP
    endpoint_record udp_local;  // the first socket's local endpoint
    endpoint_record udp_public;  // its public endpoint toward the discovery server
    bool udp_port_kept;
    mapping_kind udp_mapping;
    const char* udp_mapping_note;  // why it is unknown or only partly told, else nullptr
    endpoint_record udp_mapped[3];  // toward A1:p1, A2:p1, A2:p2 (those tested)
    bool udp_mapped_known[3];
    filtering_kind udp_filtering;
    const char* udp_filtering_note;
    int filtering_error;  // ERROR-CODE of the server's answer to a CHANGE-REQUEST, else 0
    yes_no hairpin;  // a datagram to our own public endpoint came back in
    endpoint_record hairpin_from;  // and the sender it showed
    yes_no meet;  // two sockets here reached each other at their public endpoints
    const char* hairpin_note;

    // TCP
    bool tcp_tested;
    bool tcp_answered;
    endpoint_record tcp_local;
    endpoint_record tcp_public;
    bool tcp_port_kept;
    mapping_kind tcp_mapping;
    const char* tcp_mapping_note;
    endpoint_record tcp_mapped[3];
    bool tcp_mapped_known[3];
    endpoint_record tcp_targets[3];
    int tcp_target_count;

    // UDP mapping lifetime (only with --lifetime)
    bool lifetime_tested;
    int lifetime_alive_seconds;  // the longest idle time after which the mapping still held
    int lifetime_dead_seconds;  // the shortest after which it had gone; 0 when none went
    const char* lifetime_note;
};

struct check_settings {
    long long wait_microseconds;  // the longest wait for any one answer
    bool tcp;
    bool lifetime;
    int lifetime_most_seconds;
};

// Runs every test that the servers allow and fills `findings`; the servers'
// names and addresses must be filled in already. Returns 1 when at least one
// server answered over UDP or TCP, 0 when none did or the sockets could not
// be opened.
int run_nat_check(nat_findings& findings, const check_settings& settings);
