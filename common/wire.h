// What crosses the wire between the server and the clients, and how an
// endpoint is compared and shown.
#pragma once

#include <cstdint>

#include "socket_layer.h"

// An IPv4 endpoint exactly as the socket layer holds it: family (host order),
// port and address (network order), eight zero bytes. Sent and received raw.
using endpoint_record = sockaddr_in;
static_assert(sizeof(endpoint_record) == 16, "an endpoint_record is 16 bytes on the wire");

constexpr unsigned short RENDEZVOUS_PORT = 4567;
constexpr int ENDPOINT_RECORD_LENGTH = 16;

// The one-byte probe that registers a UDP client and opens its path to the peer.
constexpr char PROBE_BYTE = 0x78;
constexpr int PROBE_LENGTH = 1;

// A signed 64-bit count of seconds since 1970, little-endian.
constexpr int TIME_MESSAGE_LENGTH = 8;

// The longest dotted quad plus its terminator.
constexpr int ADDRESS_TEXT_SIZE = 16;

// Returns true when the first `length` bytes of the two records are equal;
// `length` is the address length that the socket layer reported. A length
// outside 0..16 compares all 16 bytes.
bool endpoints_equal(const endpoint_record& a, const endpoint_record& b, int length);

// Returns true when the two records are equal in all their 16 bytes.
bool same_endpoint(const endpoint_record& a, const endpoint_record& b);

// Writes the dotted-quad text of the endpoint's address into `text`, a buffer
// of its own, so that two endpoints can be shown in one line.
void address_text(const endpoint_record& endpoint, char (&text)[ADDRESS_TEXT_SIZE]);

// Returns the endpoint's port in host order.
int endpoint_port(const endpoint_record& endpoint);

// Returns the IPv4 endpoint of `address` and `port`, the port in host order
// (as endpoint_port gives it back), every other byte of the record zero.
endpoint_record endpoint_at(in_addr address, int port);

// Encodes a time value as its 8-byte time message, and decodes one.
void encode_time(std::int64_t value, unsigned char (&message)[TIME_MESSAGE_LENGTH]);
std::int64_t decode_time(const unsigned char (&message)[TIME_MESSAGE_LENGTH]);
