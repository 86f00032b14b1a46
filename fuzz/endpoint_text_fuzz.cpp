// The endpoint record as it arrives in a peer notice (any 16 bytes), shown in
// log lines and compared with the sender of a datagram.
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/wire.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < sizeof(endpoint_record)) return 0;
    endpoint_record endpoint;
    std::memcpy(&endpoint, data, sizeof endpoint);

    // The text is the dotted quad of bytes 4 to 7, first octet first, it fits
    // its buffer, and it reads back as the same address.
    char text[ADDRESS_TEXT_SIZE];
    std::memset(text, 'z', sizeof text);
    address_text(endpoint, text);
    if (std::memchr(text, '\0', sizeof text) == nullptr) std::abort();
    char expected[32];
    std::snprintf(expected, sizeof expected, "%u.%u.%u.%u", data[4], data[5], data[6], data[7]);
    if (std::strcmp(text, expected) != 0) std::abort();
    if (inet_addr(text) != endpoint.sin_addr.s_addr) std::abort();

    // The port is bytes 2 and 3, big-endian.
    if (endpoint_port(endpoint) != data[2] * 256 + data[3]) std::abort();

    // With a second record and a length behind the first: equality is memcmp
    // over the reported length, and over all 16 bytes for a length outside 0..16.
    if (size < 2 * sizeof(endpoint_record) + 1) return 0;
    endpoint_record other;
    std::memcpy(&other, data + sizeof endpoint, sizeof other);
    const int length = static_cast<std::int8_t>(data[2 * sizeof endpoint]);
    const int compared = length < 0 || length > 16 ? 16 : length;
    const bool expected_equal = std::memcmp(data, data + 16, static_cast<size_t>(compared)) == 0;
    if (endpoints_equal(endpoint, other, length) != expected_equal) std::abort();
    if (!endpoints_equal(endpoint, endpoint, length)) std::abort();
    return 0;
}
