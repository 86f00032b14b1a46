// The small part of STUN that the network check needs: Binding requests
// (RFC 5389), with CHANGE-REQUEST (RFC 5780, RFC 3489), and the answers to
// them. Plain functions over caller-owned buffers; nothing is allocated.
#pragma once

#include "common/wire.h"

constexpr int STUN_HEADER_LENGTH = 20;
constexpr int STUN_TRANSACTION_ID_LENGTH = 12;
constexpr unsigned long STUN_MAGIC_COOKIE = 0x2112A442UL;
constexpr unsigned short STUN_DEFAULT_PORT_HOST = 3478;  // host order

// The longest request that stun_binding_request writes.
constexpr int STUN_REQUEST_MAX = 48;
// The longest answer that the check takes; a longer datagram is dropped.
constexpr int STUN_ANSWER_MAX = 1280;

constexpr unsigned short STUN_BINDING_REQUEST = 0x0001;
constexpr unsigned short STUN_BINDING_SUCCESS = 0x0101;
constexpr unsigned short STUN_BINDING_ERROR = 0x0111;

// CHANGE-REQUEST flags: answer from the server's other address, other port.
constexpr unsigned STUN_CHANGE_ADDRESS = 0x04;
constexpr unsigned STUN_CHANGE_PORT = 0x02;

struct stun_transaction_id {
    unsigned char bytes[STUN_TRANSACTION_ID_LENGTH];
};

// Draws a transaction id from the platform's cryptographic random source, so
// that no one off the path can forge an answer. Returns 1, or 0 when the
// source failed.
int new_transaction_id(stun_transaction_id& id);

// Writes a Binding request with this id into `out` (STUN_REQUEST_MAX bytes),
// with a CHANGE-REQUEST attribute when `change_flags` is not 0 and a
// RESPONSE-PORT attribute (RFC 5780: answer to this port of the sender's
// address) when `response_port` (host order) is not 0. Returns its length.
int stun_binding_request(const stun_transaction_id& id, unsigned change_flags,
                         unsigned short response_port, unsigned char (&out)[STUN_REQUEST_MAX]);

// What an answer to one of our requests says.
struct stun_answer {
    bool success;     // a Binding success response; else an error response
    int error_code;   // ERROR-CODE of an error response (class * 100 + number); 0 without one
    bool has_mapped;  // XOR-MAPPED-ADDRESS, or MAPPED-ADDRESS when that is missing
    bool mapped_from_xor;
    endpoint_record mapped;
    bool has_other;  // OTHER-ADDRESS (RFC 5780), or CHANGED-ADDRESS (RFC 3489)
    bool other_is_changed_address;
    endpoint_record other;
    bool has_origin;  // RESPONSE-ORIGIN (RFC 5780), or SOURCE-ADDRESS (RFC 3489)
    endpoint_record origin;
    bool has_fingerprint;  // present, and its CRC matched
};

// Why stun_read_answer took or dropped a message.
enum stun_verdict {
    stun_taken,              // an answer to the request with this id
    stun_not_stun,           // not a STUN message of ours (first bits, cookie, length)
    stun_other_transaction,  // a well-formed message with another id
    stun_not_an_answer,      // our id, but not a Binding response (a request, another method)
    stun_malformed,          // our id, but broken: attributes, lengths, fingerprint, no address
};

// Reads `length` bytes as the answer to the request with id `id`. Checks the
// header (first two bits zero, the cookie, a length that is a multiple of 4
// and matches `length`), the id, the method, every attribute's length, and
// the FINGERPRINT where there is one; takes XOR-MAPPED-ADDRESS, falling back
// to MAPPED-ADDRESS, OTHER-ADDRESS (or CHANGED-ADDRESS), RESPONSE-ORIGIN (or
// SOURCE-ADDRESS) and ERROR-CODE, the first of each; skips unknown attributes
// and whatever follows MESSAGE-INTEGRITY but FINGERPRINT. A success response
// must carry an IPv4 mapped address, an error response its ERROR-CODE. `answer` is filled only when
// the result is stun_taken.
stun_verdict stun_read_answer(const unsigned char* data, int length, const stun_transaction_id& id,
                              stun_answer& answer);

// True when the bytes are a well-formed Binding request with this id: how
// the hairpinning test recognises its own datagram.
bool is_binding_request(const unsigned char* data, int length, const stun_transaction_id& id);

// The whole length (header included) of the STUN message whose first
// STUN_HEADER_LENGTH bytes are `header`, for reading one from a TCP stream;
// -1 when the header is not a STUN header with our cookie.
int stun_message_length(const unsigned char (&header)[STUN_HEADER_LENGTH]);

// The CRC-32 of RFC 5389's FINGERPRINT (ISO HDLC), before its XOR.
unsigned long stun_crc32(const unsigned char* data, int length);
