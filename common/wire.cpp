#include "wire.h"

#include <cstdio>
#include <cstring>

bool endpoints_equal(const endpoint_record& a, const endpoint_record& b, int length)
{
    // A length of 0 compares nothing and makes any two records equal.
    const int compared =
        length < 0 || length > ENDPOINT_RECORD_LENGTH ? ENDPOINT_RECORD_LENGTH : length;
    return std::memcmp(&a, &b, static_cast<size_t>(compared)) == 0;
}

bool same_endpoint(const endpoint_record& a, const endpoint_record& b)
{
    return endpoints_equal(a, b, ENDPOINT_RECORD_LENGTH);
}

void address_text(const endpoint_record& endpoint, char (&text)[ADDRESS_TEXT_SIZE])
{
    // inet_ntoa's result is one shared buffer: copy it out at once.
    std::snprintf(text, sizeof text, "%s", net::inet_ntoa(endpoint.sin_addr));
}

int endpoint_port(const endpoint_record& endpoint) { return ntohs(endpoint.sin_port); }

endpoint_record endpoint_at(in_addr address, int port)
{
    endpoint_record endpoint;
    // endpoints_equal compares the padding as well, so it must not hold leftovers.
    std::memset(&endpoint, 0, sizeof endpoint);
    endpoint.sin_family = AF_INET;
    endpoint.sin_addr = address;
    endpoint.sin_port = htons(static_cast<unsigned short>(port));
    return endpoint;
}

void encode_time(std::int64_t value, unsigned char (&message)[TIME_MESSAGE_LENGTH])
{
    // Time 258 becomes 02 01 and six zero bytes; -1 becomes eight ff bytes.
    const auto bits = static_cast<std::uint64_t>(value);
    for (int i = 0; i < TIME_MESSAGE_LENGTH; ++i)
        message[i] = static_cast<unsigned char>(bits >> (8 * i));
}

std::int64_t decode_time(const unsigned char (&message)[TIME_MESSAGE_LENGTH])
{
    std::uint64_t bits = 0;
    // Each byte is widened first, since a 32-bit int cannot be shifted by 32 or more.
    for (int i = 0; i < TIME_MESSAGE_LENGTH; ++i)
        bits |= static_cast<std::uint64_t>(message[i]) << (8 * i);
    return static_cast<std::int64_t>(bits);
}
