// PCP (RFC 6887): a MAP request and its answer.
#pragma once

#include "common/wire.h"
#include "netcheck/port_mapping_message.h"

constexpr int PCP_NONCE_LENGTH = 12;
constexpr int PCP_MAP_LENGTH = 60;  // the common header and the MAP data, no options
constexpr int PCP_HEADER_LENGTH = 24;
constexpr int PCP_UNSUPPORTED_VERSION = 1;  // the result code of a server of another version

struct pcp_nonce {
    unsigned char bytes[PCP_NONCE_LENGTH];
};

// One MAP request (RFC 6887 11): from `client` (this host's address as the
// router sees it), for `protocol` (17 for UDP) and the internal port
// `internal_port` (host order), for `lifetime_seconds`; a lifetime of 0
// deletes the mapping that the same nonce, protocol and port made.
struct pcp_map_request {
    pcp_nonce nonce;
    in_addr client;
    int protocol;
    unsigned short internal_port;
    unsigned long lifetime_seconds;
};

void pcp_write_map(const pcp_map_request& request, unsigned char (&out)[PCP_MAP_LENGTH]);

// What a PCP answer to a MAP request says.
struct pcp_answer {
    int version;      // 2, or the other version of a server that refused ours
    int result_code;  // 0: success; else the router's refusal (RFC 6887 7.4)
    unsigned long lifetime_seconds;
    unsigned long epoch_seconds;
    bool has_external;  // a success carries the assigned IPv4 address and port
    in_addr external;
    unsigned short external_port;  // host order
};

// Reads a datagram as the answer to `request`: a PCP response (R bit) to
// MAP, at most PORT_MAPPING_ANSWER_MAX bytes and a multiple of 4, with the
// request's nonce, protocol and internal port, and options whose lengths fit.
// A refusal of our version (UNSUPP_VERSION) may be the header alone.
mapping_message_verdict pcp_read_map_answer(const unsigned char* data, int length,
                                            const pcp_map_request& request, pcp_answer& answer);

// The name of a PCP result code ("NOT_AUTHORIZED" ...), or "unknown result".
const char* pcp_result_text(int result_code);
