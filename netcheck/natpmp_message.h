// NAT-PMP (RFC 6886): the external address request and its answer.
#pragma once

#include "common/wire.h"
#include "netcheck/port_mapping_message.h"

constexpr int NATPMP_REQUEST_LENGTH = 2;

// What a NAT-PMP answer to the external address request says.
struct natpmp_answer {
    int result_code;  // 0: success; else the router's refusal (RFC 6886 3.5)
    unsigned long epoch_seconds;
    in_addr external;  // only with result_code 0
};

// Writes the external address request (version 0, opcode 0).
void natpmp_external_address_request(unsigned char (&out)[NATPMP_REQUEST_LENGTH]);

// Reads a datagram as the answer to that request: version 0, opcode 128,
// 12 bytes for a success (8 do for a refusal, whose address is undefined).
mapping_message_verdict natpmp_read_answer(const unsigned char* data, int length,
                                           natpmp_answer& answer);

// The name of a NAT-PMP result code ("unsupported version" ...), or
// "unknown result" for one that RFC 6886 does not define.
const char* natpmp_result_text(int result_code);
