// The network check's STUN codec: RFC 5769's sample messages, the requests
// it writes, and answers that must be dropped. No sockets: these run on
// Windows too.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "netcheck/stun_message.h"
#include "support/case_table.h"

namespace {

// RFC 5769's transaction id, shared by its sample messages.
const stun_transaction_id SAMPLE_ID = {
    {0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86, 0xfa, 0x87, 0xdf, 0xae}};

// The samples stay as the RFC lays them out, one field a line.
// clang-format off
// RFC 5769 2.2: the sample IPv4 response.
const std::vector<unsigned char> SAMPLE_IPV4_RESPONSE = {
    0x01, 0x01, 0x00, 0x3c,  // Binding success response, 60 bytes of attributes
    0x21, 0x12, 0xa4, 0x42,  // magic cookie
    0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86, 0xfa, 0x87, 0xdf, 0xae,  // transaction id
    0x80, 0x22, 0x00, 0x0b,  // SOFTWARE, 11 bytes
    0x74, 0x65, 0x73, 0x74, 0x20, 0x76, 0x65, 0x63, 0x74, 0x6f, 0x72, 0x20,  // "test vector" + pad
    0x00, 0x20, 0x00, 0x08,  // XOR-MAPPED-ADDRESS, 8 bytes
    0x00, 0x01, 0xa1, 0x47,  // IPv4, port 32853 ^ 0x2112
    0xe1, 0x12, 0xa6, 0x43,  // 192.0.2.1 ^ 0x2112a442
    0x00, 0x08, 0x00, 0x14,  // MESSAGE-INTEGRITY, 20 bytes
    0x2b, 0x91, 0xf5, 0x99, 0xfd, 0x9e, 0x90, 0xc3, 0x8c, 0x74,
    0x89, 0xf9, 0x2a, 0xf9, 0xba, 0x53, 0xf0, 0x6b, 0xe7, 0xd7,
    0x80, 0x28, 0x00, 0x04,  // FINGERPRINT
    0xc0, 0x7d, 0x4c, 0x96,
};

// RFC 5769 2.3: the sample IPv6 response (2001:db8:1234:5678:11:2233:4455:6677 port 32853).
const std::vector<unsigned char> SAMPLE_IPV6_RESPONSE = {
    0x01, 0x01, 0x00, 0x48, 0x21, 0x12, 0xa4, 0x42,
    0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86, 0xfa, 0x87, 0xdf, 0xae,
    0x80, 0x22, 0x00, 0x0b,  // SOFTWARE
    0x74, 0x65, 0x73, 0x74, 0x20, 0x76, 0x65, 0x63, 0x74, 0x6f, 0x72, 0x20,
    0x00, 0x20, 0x00, 0x14,  // XOR-MAPPED-ADDRESS, 20 bytes: IPv6
    0x00, 0x02, 0xa1, 0x47,
    0x01, 0x13, 0xa9, 0xfa, 0xa5, 0xd3, 0xf1, 0x79, 0xbc, 0x25, 0xf4, 0xb5, 0xbe, 0xd2, 0xb9, 0xd9,
    0x00, 0x08, 0x00, 0x14,  // MESSAGE-INTEGRITY
    0xa3, 0x82, 0x95, 0x4e, 0x4b, 0xe6, 0x7b, 0xf1, 0x17, 0x84,
    0xc9, 0x7c, 0x82, 0x92, 0xc2, 0x75, 0xbf, 0xe3, 0xed, 0x41,
    0x80, 0x28, 0x00, 0x04,  // FINGERPRINT
    0xc8, 0xfb, 0x0b, 0x4c,
};

// RFC 5769 2.1: the sample request, up to its FINGERPRINT attribute.
const std::vector<unsigned char> SAMPLE_REQUEST = {
    0x00, 0x01, 0x00, 0x58, 0x21, 0x12, 0xa4, 0x42,
    0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86, 0xfa, 0x87, 0xdf, 0xae,
    0x80, 0x22, 0x00, 0x10,  // SOFTWARE "STUN test client"
    0x53, 0x54, 0x55, 0x4e, 0x20, 0x74, 0x65, 0x73, 0x74, 0x20, 0x63, 0x6c, 0x69, 0x65, 0x6e, 0x74,
    0x00, 0x24, 0x00, 0x04,  // PRIORITY
    0x6e, 0x00, 0x01, 0xff,
    0x80, 0x29, 0x00, 0x08,  // ICE-CONTROLLED
    0x93, 0x2f, 0xf9, 0xb1, 0x51, 0x26, 0x3b, 0x36,
    0x00, 0x06, 0x00, 0x09,  // USERNAME "evtj:h6vY" + padding
    0x65, 0x76, 0x74, 0x6a, 0x3a, 0x68, 0x36, 0x76, 0x59, 0x20, 0x20, 0x20,
    0x00, 0x08, 0x00, 0x14,  // MESSAGE-INTEGRITY
    0x9a, 0xea, 0xa7, 0x0c, 0xbf, 0xd8, 0xcb, 0x56, 0x78, 0x1e,
    0xf2, 0xb5, 0xb2, 0xd3, 0xf2, 0x49, 0xc1, 0xb5, 0x71, 0xa2,
    0x80, 0x28, 0x00, 0x04,  // FINGERPRINT
    0xe5, 0x7a, 0x3b, 0xcf,
};
// clang-format on

stun_verdict read(const std::vector<unsigned char>& message, stun_answer& answer,
                  const stun_transaction_id& id = SAMPLE_ID)
{
    return stun_read_answer(message.data(), static_cast<int>(message.size()), id, answer);
}

endpoint_record endpoint(const char* address, unsigned short port)
{
    in_addr host;
    host.s_addr = net::inet_addr(address);
    return endpoint_at(host, port);
}

// A Binding response with our sample id and the given attribute bytes; the
// header's length counts them.
std::vector<unsigned char> response(const std::vector<unsigned char>& attributes,
                                    unsigned short type = STUN_BINDING_SUCCESS)
{
    std::vector<unsigned char> message(STUN_HEADER_LENGTH + attributes.size());
    const unsigned char magic_cookie[4] = {0x21, 0x12, 0xa4, 0x42};
    const unsigned char header[8] = {static_cast<unsigned char>(type >> 8),
                                     static_cast<unsigned char>(type),
                                     static_cast<unsigned char>(attributes.size() >> 8),
                                     static_cast<unsigned char>(attributes.size()),
                                     magic_cookie[0],
                                     magic_cookie[1],
                                     magic_cookie[2],
                                     magic_cookie[3]};
    std::memcpy(message.data(), header, sizeof header);
    std::memcpy(message.data() + 8, SAMPLE_ID.bytes, STUN_TRANSACTION_ID_LENGTH);
    if (!attributes.empty())
        std::memcpy(message.data() + STUN_HEADER_LENGTH, attributes.data(), attributes.size());
    return message;
}

// XOR-MAPPED-ADDRESS 192.0.2.1:32853, as in the sample.
const std::vector<unsigned char> XOR_MAPPED = {0x00, 0x20, 0x00, 0x08, 0x00, 0x01,
                                               0xa1, 0x47, 0xe1, 0x12, 0xa6, 0x43};
// MAPPED-ADDRESS 198.51.100.7:4567.
const std::vector<unsigned char> PLAIN_MAPPED = {0x00, 0x01, 0x00, 0x08, 0x00, 0x01,
                                                 0x11, 0xd7, 0xc6, 0x33, 0x64, 0x07};

std::vector<unsigned char> operator+(std::vector<unsigned char> a,
                                     const std::vector<unsigned char>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(StunSample, IPv4ResponseGivesItsXorMappedAddress)
{
    stun_answer answer;
    ASSERT_EQ(stun_taken, read(SAMPLE_IPV4_RESPONSE, answer));
    EXPECT_TRUE(answer.success);
    EXPECT_TRUE(answer.has_mapped);
    EXPECT_TRUE(answer.mapped_from_xor);
    EXPECT_TRUE(answer.has_fingerprint);
    EXPECT_TRUE(endpoints_equal(answer.mapped, endpoint("192.0.2.1", 32853), 16));
    EXPECT_FALSE(answer.has_other);
}

TEST(StunSample, FingerprintsOfAllThreeSamplesMatchTheirCrc)
{
    // Each sample's FINGERPRINT is the CRC-32 of everything before it, XOR 0x5354554e.
    for (const std::vector<unsigned char>* sample :
         {&SAMPLE_REQUEST, &SAMPLE_IPV4_RESPONSE, &SAMPLE_IPV6_RESPONSE}) {
        const int before = static_cast<int>(sample->size()) - 8;
        const unsigned char* tail = sample->data() + sample->size() - 4;
        const unsigned long expected = static_cast<unsigned long>(tail[0]) << 24 |
                                       static_cast<unsigned long>(tail[1]) << 16 |
                                       static_cast<unsigned long>(tail[2]) << 8 | tail[3];
        EXPECT_EQ(expected, stun_crc32(sample->data(), before) ^ 0x5354554eUL);
    }
}

TEST(StunSample, IPv6ResponseIsWellFormedButGivesNoIPv4Address)
{
    // An IPv4 check has no use for it: a success without an IPv4 address.
    stun_answer answer;
    EXPECT_EQ(stun_malformed, read(SAMPLE_IPV6_RESPONSE, answer));
}

TEST(StunSample, RequestIsOurIdButNotAnAnswer)
{
    stun_answer answer;
    EXPECT_EQ(stun_not_an_answer, read(SAMPLE_REQUEST, answer));
    EXPECT_TRUE(is_binding_request(SAMPLE_REQUEST.data(), static_cast<int>(SAMPLE_REQUEST.size()),
                                   SAMPLE_ID));
    EXPECT_FALSE(is_binding_request(SAMPLE_IPV4_RESPONSE.data(),
                                    static_cast<int>(SAMPLE_IPV4_RESPONSE.size()), SAMPLE_ID));
}

TEST(StunRequest, IsHeaderAndOptionalChangeRequestAndResponsePort)
{
    unsigned char out[STUN_REQUEST_MAX];
    ASSERT_EQ(20, stun_binding_request(SAMPLE_ID, 0, 0, out));
    const unsigned char plain[20] = {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xa4, 0x42, 0xb7, 0xe7,
                                     0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86, 0xfa, 0x87, 0xdf, 0xae};
    EXPECT_EQ(0, std::memcmp(out, plain, sizeof plain));

    ASSERT_EQ(36,
              stun_binding_request(SAMPLE_ID, STUN_CHANGE_ADDRESS | STUN_CHANGE_PORT, 40000, out));
    const unsigned char attributes[16] = {
        0x00, 0x03, 0x00, 0x04, 0x00, 0x00, 0x00, 0x06,  // CHANGE-REQUEST: address and port
        0x00, 0x27, 0x00, 0x04, 0x9c, 0x40, 0x00, 0x00,  // RESPONSE-PORT 40000, padding
    };
    EXPECT_EQ(0x00, out[2]);
    EXPECT_EQ(0x10, out[3]);  // 16 bytes of attributes
    EXPECT_EQ(0, std::memcmp(out + 20, attributes, sizeof attributes));
    EXPECT_TRUE(is_binding_request(out, 36, SAMPLE_ID));
}

TEST(StunRequest, TransactionIdsAreFreshEachTime)
{
    stun_transaction_id a;
    stun_transaction_id b;
    ASSERT_EQ(1, new_transaction_id(a));
    ASSERT_EQ(1, new_transaction_id(b));
    EXPECT_NE(0, std::memcmp(a.bytes, b.bytes, STUN_TRANSACTION_ID_LENGTH));
}

TEST(StunAnswer, FallsBackToMappedAddressAndReadsOtherAddresses)
{
    // RFC 3489 style: MAPPED-ADDRESS, SOURCE-ADDRESS, CHANGED-ADDRESS.
    const std::vector<unsigned char> classic = response(
        PLAIN_MAPPED + std::vector<unsigned char>{
                           0x00, 0x04, 0x00, 0x08, 0x00, 0x01,
                           0x0d, 0x96, 0xc0, 0x00, 0x02, 0x0a,  // SOURCE-ADDRESS 192.0.2.10:3478
                           0x00, 0x05, 0x00, 0x08, 0x00, 0x01,
                           0x0d, 0x97, 0xc0, 0x00, 0x02, 0x0b});  // CHANGED-ADDRESS 192.0.2.11:3479
    stun_answer answer;
    ASSERT_EQ(stun_taken, read(classic, answer));
    EXPECT_FALSE(answer.mapped_from_xor);
    EXPECT_TRUE(endpoints_equal(answer.mapped, endpoint("198.51.100.7", 4567), 16));
    EXPECT_TRUE(answer.has_other);
    EXPECT_TRUE(answer.other_is_changed_address);
    EXPECT_TRUE(endpoints_equal(answer.other, endpoint("192.0.2.11", 3479), 16));
    EXPECT_TRUE(endpoints_equal(answer.origin, endpoint("192.0.2.10", 3478), 16));

    // XOR-MAPPED-ADDRESS wins over MAPPED-ADDRESS in either order, and
    // OTHER-ADDRESS over CHANGED-ADDRESS; an unknown attribute is skipped.
    const std::vector<unsigned char>
        both = response(PLAIN_MAPPED +
                        std::vector<unsigned char>{0x7f, 0xff, 0x00, 0x01, 0xaa, 0x00, 0x00, 0x00} +
                        XOR_MAPPED +
                        std::vector<unsigned char>{
                            0x00, 0x05, 0x00, 0x08, 0x00, 0x01, 0x0d, 0x97, 0xc0,
                            0x00, 0x02, 0x0b, 0x80, 0x2c, 0x00, 0x08, 0x00, 0x01,
                            0x0d, 0x98, 0xc0, 0x00, 0x02, 0x0c});  // OTHER-ADDRESS 192.0.2.12:3480
    ASSERT_EQ(stun_taken, read(both, answer));
    EXPECT_TRUE(answer.mapped_from_xor);
    EXPECT_TRUE(endpoints_equal(answer.mapped, endpoint("192.0.2.1", 32853), 16));
    EXPECT_FALSE(answer.other_is_changed_address);
    EXPECT_TRUE(endpoints_equal(answer.other, endpoint("192.0.2.12", 3480), 16));
}

// An IPv6 address attribute is well formed and skipped: 2001:db8::1 port
// 32853, as MAPPED-ADDRESS (plain) and as XOR-MAPPED-ADDRESS (the port and
// the first four bytes XOR the cookie, the rest XOR the sample id).
const std::vector<unsigned char> IPV6_MAPPED = {
    0x00, 0x01, 0x00, 0x14,  // MAPPED-ADDRESS, 20 bytes
    0x00, 0x02, 0x80, 0x55,  // IPv6, port 32853
    0x20, 0x01, 0x0d, 0xb8, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01,
};
const std::vector<unsigned char> IPV6_XOR_MAPPED = {
    0x00, 0x20, 0x00, 0x14,  // XOR-MAPPED-ADDRESS, 20 bytes
    0x00, 0x02, 0xa1, 0x47,  // IPv6, port 32853 ^ 0x2112
    0x01, 0x13, 0xa9, 0xfa, 0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86, 0xfa, 0x87, 0xdf, 0xaf,
};
// XOR-MAPPED-ADDRESS 203.0.113.5:5000 (0x1388 ^ 0x2112, 0xcb007105 ^ 0x2112a442).
const std::vector<unsigned char> OTHER_XOR_MAPPED = {0x00, 0x20, 0x00, 0x08, 0x00, 0x01,
                                                     0x32, 0x9a, 0xea, 0x12, 0xd5, 0x47};
// MAPPED-ADDRESS 203.0.113.6:5001.
const std::vector<unsigned char> OTHER_PLAIN_MAPPED = {0x00, 0x01, 0x00, 0x08, 0x00, 0x01,
                                                       0x13, 0x89, 0xcb, 0x00, 0x71, 0x06};

struct taken_case {
    const char* name;
    std::vector<unsigned char> message;
    const char* mapped_address;
    unsigned short mapped_port;
    bool mapped_from_xor;
};

// Answers that carry more than one address attribute: the first IPv4 one of
// the preferred kind is the mapped address, and an IPv6 one breaks nothing.
const taken_case TAKEN_CASES[] = {
    {"ipv6_mapped_beside_ipv4_xor_mapped", response(IPV6_MAPPED + XOR_MAPPED), "192.0.2.1", 32853,
     true},
    {"ipv4_xor_mapped_beside_ipv6_mapped", response(XOR_MAPPED + IPV6_MAPPED), "192.0.2.1", 32853,
     true},
    {"ipv6_xor_mapped_beside_ipv4_mapped", response(IPV6_XOR_MAPPED + PLAIN_MAPPED), "198.51.100.7",
     4567, false},
    {"first_of_two_xor_mapped", response(XOR_MAPPED + OTHER_XOR_MAPPED), "192.0.2.1", 32853, true},
    {"first_of_two_mapped", response(PLAIN_MAPPED + OTHER_PLAIN_MAPPED), "198.51.100.7", 4567,
     false},
};

using TakenAnswer = blackbox::case_table<taken_case>;

TEST_P(TakenAnswer, GivesItsMappedAddress)
{
    const taken_case& row = GetParam();
    stun_answer answer;
    ASSERT_EQ(stun_taken, read(row.message, answer));
    EXPECT_TRUE(answer.has_mapped);
    EXPECT_EQ(row.mapped_from_xor, answer.mapped_from_xor);
    EXPECT_TRUE(endpoints_equal(answer.mapped, endpoint(row.mapped_address, row.mapped_port), 16))
        << net::inet_ntoa(answer.mapped.sin_addr) << ":" << ntohs(answer.mapped.sin_port);
}

INSTANTIATE_TEST_SUITE_P(Table, TakenAnswer, blackbox::every_row(TAKEN_CASES),
                         blackbox::case_name());

TEST(StunAnswer, ErrorResponseCarriesItsCode)
{
    const std::vector<unsigned char> refused =
        response({0x00, 0x09, 0x00, 0x04, 0x00, 0x00, 0x04, 0x14}, STUN_BINDING_ERROR);  // 420
    stun_answer answer;
    ASSERT_EQ(stun_taken, read(refused, answer));
    EXPECT_FALSE(answer.success);
    EXPECT_EQ(420, answer.error_code);
}

TEST(StunAnswer, AttributesAfterMessageIntegrityAreIgnored)
{
    // The only mapped address follows MESSAGE-INTEGRITY: ignored, so none.
    std::vector<unsigned char> integrity = {0x00, 0x08, 0x00, 0x14};
    integrity.resize(24, 0x55);
    stun_answer answer;
    EXPECT_EQ(stun_malformed, read(response(integrity + XOR_MAPPED), answer));
    EXPECT_EQ(stun_taken, read(response(XOR_MAPPED + integrity + PLAIN_MAPPED), answer));
    EXPECT_TRUE(answer.mapped_from_xor);
}

// A success response whose FINGERPRINT is right (the CRC of everything
// before it, with the header's length counting all of it) but is followed by
// another attribute.
const std::vector<unsigned char> FINGERPRINT_THEN_SOFTWARE = {
    0x01, 0x01, 0x00, 0x1c,  // Binding success response, 28 bytes of attributes
    0x21, 0x12, 0xa4, 0x42,  // magic cookie
    0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86, 0xfa, 0x87, 0xdf, 0xae,  // transaction id
    0x00, 0x20, 0x00, 0x08,  // XOR-MAPPED-ADDRESS, 8 bytes
    0x00, 0x01, 0xa1, 0x47,  // IPv4, port 32853 ^ 0x2112
    0xe1, 0x12, 0xa6, 0x43,  // 192.0.2.1 ^ 0x2112a442
    0x80, 0x28, 0x00, 0x04,  // FINGERPRINT
    0xd3, 0xf4, 0xda, 0xfb,  // CRC-32 of the 32 bytes before it, ^ 0x5354554e
    0x80, 0x22, 0x00, 0x04,  // SOFTWARE, 4 bytes
    0x61, 0x62, 0x63, 0x64,  // "abcd"
};

TEST(StunAnswer, FingerprintOfTheMisplacedOneIsRight)
{
    // So that its row below fails only for where the fingerprint stands.
    EXPECT_EQ(0xd3f4dafbUL, stun_crc32(FINGERPRINT_THEN_SOFTWARE.data(), 32) ^ 0x5354554eUL);
}

struct malformed_case {
    const char* name;
    std::vector<unsigned char> message;
    stun_verdict expected;
};

std::vector<unsigned char> with_byte(std::vector<unsigned char> message, size_t at,
                                     unsigned char value)
{
    message[at] = value;
    return message;
}

std::vector<unsigned char> cut(std::vector<unsigned char> message, size_t length)
{
    message.resize(length);
    return message;
}

std::vector<unsigned char> other_id(std::vector<unsigned char> message)
{
    message[19] ^= 1;
    return message;
}

// Every row must be dropped, never taken. The message bytes are the sample
// IPv4 response or a small answer with one fault.
const malformed_case MALFORMED_CASES[] = {
    {"empty", {}, stun_not_stun},
    {"header_cut_short", cut(SAMPLE_IPV4_RESPONSE, 19), stun_not_stun},
    {"first_bits_set", with_byte(SAMPLE_IPV4_RESPONSE, 0, 0xc1), stun_not_stun},
    // Each of the two bits alone makes it no STUN message, too.
    {"first_bit_set", with_byte(SAMPLE_IPV4_RESPONSE, 0, 0x81), stun_not_stun},
    {"second_bit_set", with_byte(SAMPLE_IPV4_RESPONSE, 0, 0x41), stun_not_stun},
    {"wrong_cookie", with_byte(SAMPLE_IPV4_RESPONSE, 4, 0x22), stun_not_stun},
    {"length_not_multiple_of_4", with_byte(SAMPLE_IPV4_RESPONSE, 3, 0x3d), stun_not_stun},
    // The datagram as long as the header says: the length itself is refused,
    // before any attribute is read.
    {"length_not_multiple_of_4_as_long_as_the_datagram",
     with_byte(SAMPLE_IPV4_RESPONSE + std::vector<unsigned char>{0}, 3, 0x3d), stun_not_stun},
    {"length_longer_than_datagram", with_byte(SAMPLE_IPV4_RESPONSE, 3, 0x40), stun_not_stun},
    {"datagram_longer_than_length", SAMPLE_IPV4_RESPONSE + std::vector<unsigned char>{0, 0, 0, 0},
     stun_not_stun},
    {"other_transaction", other_id(SAMPLE_IPV4_RESPONSE), stun_other_transaction},
    {"other_method", with_byte(SAMPLE_IPV4_RESPONSE, 1, 0x03), stun_not_an_answer},
    {"indication", with_byte(with_byte(SAMPLE_IPV4_RESPONSE, 0, 0x00), 1, 0x11),
     stun_not_an_answer},
    {"error_without_error_code", with_byte(SAMPLE_IPV4_RESPONSE, 1, 0x11), stun_malformed},
    {"fingerprint_wrong", with_byte(SAMPLE_IPV4_RESPONSE, 79, 0x97), stun_malformed},
    {"content_changed_under_fingerprint", with_byte(SAMPLE_IPV4_RESPONSE, 30, 0x41),
     stun_malformed},
    {"fingerprint_not_last",
     response(std::vector<unsigned char>{0x80, 0x28, 0x00, 0x04, 0, 0, 0, 0} + XOR_MAPPED),
     stun_malformed},
    {"fingerprint_right_but_not_last", FINGERPRINT_THEN_SOFTWARE, stun_malformed},
    {"fingerprint_too_short",
     response(XOR_MAPPED + std::vector<unsigned char>{0x80, 0x28, 0x00, 0x00}), stun_malformed},
    {"attribute_header_cut",
     response(XOR_MAPPED + std::vector<unsigned char>{0x80, 0x22, 0x00, 0x00} +
              std::vector<unsigned char>{0x00, 0x20, 0x00, 0x08}),
     stun_malformed},
    {"attribute_past_the_end",
     response({0x00, 0x20, 0x00, 0x0c, 0x00, 0x01, 0xa1, 0x47, 0xe1, 0x12, 0xa6, 0x43}),
     stun_malformed},
    {"padding_past_the_end", response({0x80, 0x22, 0x00, 0x05, 0x61, 0x62, 0x63, 0x64}),
     stun_malformed},
    {"address_too_short", response({0x00, 0x20, 0x00, 0x04, 0x00, 0x01, 0xa1, 0x47}),
     stun_malformed},
    // Its length says 8, but the message ends after 4 bytes of its value: the
    // address must not be read from past the end.
    {"address_cut_by_the_end", response({0x00, 0x20, 0x00, 0x08, 0x00, 0x01, 0xa1, 0x47}),
     stun_malformed},
    {"address_family_unknown",
     response({0x00, 0x20, 0x00, 0x08, 0x00, 0x03, 0xa1, 0x47, 0xe1, 0x12, 0xa6, 0x43}),
     stun_malformed},
    {"ipv4_with_ipv6_length",
     response({0x00, 0x01, 0x00, 0x14, 0x00, 0x01, 0x11, 0xd7, 1,  2,  3,  4,
               5,    6,    7,    8,    9,    10,   11,   12,   13, 14, 15, 16}),
     stun_malformed},
    {"broken_other_address",
     response(XOR_MAPPED +
              std::vector<unsigned char>{0x80, 0x2c, 0x00, 0x04, 0x00, 0x01, 0x0d, 0x96}),
     stun_malformed},
    {"success_without_address", response({0x80, 0x22, 0x00, 0x04, 0x61, 0x62, 0x63, 0x64}),
     stun_malformed},
    {"error_code_too_short",
     response({0x00, 0x09, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00}, STUN_BINDING_ERROR),
     stun_malformed},
    {"error_class_out_of_range",
     response({0x00, 0x09, 0x00, 0x04, 0x00, 0x00, 0x07, 0x00}, STUN_BINDING_ERROR),
     stun_malformed},
};

using MalformedAnswer = blackbox::case_table<malformed_case>;

TEST_P(MalformedAnswer, IsDroppedWithItsReason)
{
    const malformed_case& row = GetParam();
    stun_answer answer;
    std::memset(&answer, 0x5a, sizeof answer);
    // Copied byte for byte: a copy by assignment need not carry the padding
    // that the comparison below reads.
    stun_answer before;
    std::memcpy(&before, &answer, sizeof answer);
    EXPECT_EQ(row.expected, read(row.message, answer));
    // A dropped message leaves the caller's record as it was.
    EXPECT_EQ(0, std::memcmp(&before, &answer, sizeof answer));
}

INSTANTIATE_TEST_SUITE_P(Table, MalformedAnswer, blackbox::every_row(MALFORMED_CASES),
                         blackbox::case_name());

TEST(StunStream, HeaderGivesWholeLengthOrNone)
{
    unsigned char header[STUN_HEADER_LENGTH];
    std::memcpy(header, SAMPLE_IPV4_RESPONSE.data(), sizeof header);
    EXPECT_EQ(80, stun_message_length(header));
    header[3] = 0x3d;
    EXPECT_EQ(-1, stun_message_length(header));
    header[3] = 0x3c;
    header[5] = 0x13;
    EXPECT_EQ(-1, stun_message_length(header));
    header[5] = 0x12;
    for (const int first : {0xc1, 0x81, 0x41}) {
        header[0] = static_cast<unsigned char>(first);
        EXPECT_EQ(-1, stun_message_length(header)) << first;
    }
}

}  // namespace
