// The wire layouts, written out byte by byte.
#include <gtest/gtest.h>

#include <cstring>

#include "common/wire.h"

namespace {

// The programs' own builder, so that the layout below is the one they send.
endpoint_record make_endpoint(const char* address, int port)
{
    // inet_addr already returns the address in network order, so it is stored without swapping.
    in_addr host;
    host.s_addr = net::inet_addr(address);
    return endpoint_at(host, port);
}

TEST(EndpointRecord, IsSentAsFamilyPortAddressAndZeroTail)
{
    const endpoint_record endpoint = make_endpoint("198.51.100.7", 4567);
    // 4567 is 0x11d7, so network order puts 0x11 first, while the family's low byte comes first.
    const unsigned char expected[16] = {
        0x02, 0x00,                                      // family AF_INET, host order
        0x11, 0xd7,                                      // port 4567, network order
        0xc6, 0x33, 0x64, 0x07,                          // 198.51.100.7
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // zero tail
    };
    // Stops the test on a size mismatch, before memcmp reads 16 bytes from the record.
    ASSERT_EQ(sizeof endpoint, sizeof expected);
    EXPECT_EQ(0, std::memcmp(&endpoint, expected, sizeof expected));
}

// Both texts are made before either is checked, so a second call that overwrote the first result
// would fail here.
TEST(EndpointRecord, TextFormHasOwnBufferPerEndpoint)
{
    const endpoint_record first = make_endpoint("203.0.113.5", 3000);
    const endpoint_record second = make_endpoint("198.51.100.7", 2000);
    char first_text[ADDRESS_TEXT_SIZE];
    char second_text[ADDRESS_TEXT_SIZE];
    address_text(first, first_text);
    address_text(second, second_text);
    EXPECT_STREQ("203.0.113.5", first_text);
    EXPECT_STREQ("198.51.100.7", second_text);
    EXPECT_EQ(3000, endpoint_port(first));

    // Fifteen characters is the longest dotted IPv4 text, and the terminator needs one more. Port
    // 65535 would come back negative if it were read as a signed 16-bit number.
    char longest[ADDRESS_TEXT_SIZE];
    address_text(make_endpoint("255.255.255.254", 65535), longest);
    EXPECT_STREQ("255.255.255.254", longest);
    EXPECT_EQ(65535, endpoint_port(make_endpoint("1.2.3.4", 65535)));
}

TEST(EndpointEquality, ComparesEveryByteOverTheReportedLength)
{
    const endpoint_record base = make_endpoint("203.0.113.5", 3000);
    endpoint_record other_port = make_endpoint("203.0.113.5", 2000);
    endpoint_record other_address = make_endpoint("203.0.113.6", 3000);
    endpoint_record dirty_tail = base;
    // Byte 15 of the record, the very last, so only a comparison over the full length sees it.
    dirty_tail.sin_zero[7] = 1;

    EXPECT_TRUE(endpoints_equal(base, make_endpoint("203.0.113.5", 3000), 16));
    EXPECT_FALSE(endpoints_equal(base, other_port, 16));
    EXPECT_FALSE(endpoints_equal(base, other_address, 16));
    EXPECT_FALSE(endpoints_equal(base, dirty_tail, 16));
    // Only the reported length takes part.
    EXPECT_TRUE(endpoints_equal(base, dirty_tail, 8));
    // Two bytes cover just the family; the differing ports start at offset 2.
    EXPECT_TRUE(endpoints_equal(base, other_port, 2));
    // A length the socket layer could never report compares the whole record.
    EXPECT_FALSE(endpoints_equal(base, dirty_tail, 200));
}

// A value and its eight bytes as sent, lowest byte first.
struct time_case {
    long long value;
    unsigned char bytes[TIME_MESSAGE_LENGTH];
};

TEST(TimeMessage, IsLittleEndianSigned64Bit)
{
    // 256 shows the byte order, -1 the sign, 4294967296 (2 to the 32nd) that the upper half
    // survives, and INT64_MIN sets the top bit alone.
    const time_case cases[] = {
        {256, {0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
        {-1, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}},
        {4294967296LL, {0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00}},
        {INT64_MIN, {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80}},
    };
    // Each direction is checked against the written bytes, not by a round trip, where matching
    // mistakes in encode_time and decode_time would cancel out.
    for (const time_case& c : cases) {
        unsigned char encoded[TIME_MESSAGE_LENGTH];
        encode_time(c.value, encoded);
        EXPECT_EQ(0, std::memcmp(encoded, c.bytes, sizeof encoded)) << c.value;
        EXPECT_EQ(c.value, decode_time(c.bytes));
    }
}

}  // namespace
