// What the messages of the three ways a router offers port mappings to its
// hosts share: NAT-PMP (natpmp_message.h), PCP (pcp_message.h) and UPnP IGD
// (upnp_message.h, over http_message.h). Only the few messages that ask for
// the router's public address are written and read. Plain functions over
// caller-owned buffers; every reader checks each length against what it was
// given and takes nothing it does not recognise.
#pragma once

constexpr unsigned short PORT_MAPPING_SERVER_PORT = 5351;  // NAT-PMP and PCP, host order
constexpr unsigned short SSDP_PORT = 1900;                 // host order
constexpr unsigned long SSDP_GROUP = 0xEFFFFFFAUL;         // 239.255.255.250, host order

// The longest datagram that either port-mapping protocol sends (RFC 6887 7).
constexpr int PORT_MAPPING_ANSWER_MAX = 1100;

// Why a reader took or dropped a message.
enum mapping_message_verdict {
    message_taken,      // an answer to our request
    message_not_ours,   // another protocol's, another request's, or not an answer
    message_malformed,  // meant as an answer of this kind, but broken
};
