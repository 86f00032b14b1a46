// The port-mapping messages of the network check: NAT-PMP and PCP written
// and read byte by byte, SSDP, HTTP and the two UPnP documents as text, and
// answers that must be dropped. No sockets: these run on Windows too. Every
// text is handed over in a buffer of its exact length, so that a read past
// its end shows under the sanitizers.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/ipv4_address.h"
#include "netcheck/natpmp_message.h"
#include "netcheck/pcp_message.h"
#include "netcheck/upnp_message.h"

namespace {

std::string dotted(in_addr address)
{
    // address_text takes a whole endpoint record, so the address is put into one. Zeroing it first
    // gives the other fields a known value.
    endpoint_record e;
    std::memset(&e, 0, sizeof e);
    e.sin_addr = address;
    char text[ADDRESS_TEXT_SIZE];
    address_text(e, text);
    return text;
}

in_addr address_of(const char* text)
{
    in_addr a;
    // inet_addr returns the address in network byte order, which is the order s_addr holds, so no
    // conversion follows. A failure is not checked for: pass only a well-formed literal.
    a.s_addr = net::inet_addr(text);
    return a;
}

// --- NAT-PMP -------------------------------------------------------------------

TEST(NatPmp, RequestIsVersionZeroOpcodeZero)
{
    unsigned char request[NATPMP_REQUEST_LENGTH];
    natpmp_external_address_request(request);
    EXPECT_EQ(request[0], 0);
    EXPECT_EQ(request[1], 0);
}

// One datagram and what natpmp_read_answer must make of it. result_code and external count only
// where the verdict is message_taken, and external is null for a refusal, which has no address to
// compare.
struct natpmp_case {
    const char* name;
    std::vector<unsigned char> datagram;
    mapping_message_verdict verdict;
    int result_code;
    const char* external;  // for a success
};

TEST(NatPmp, Answers)
{
    // The first two bytes decide whether a datagram is ours: version 0 and opcode 128. Without
    // them, or with too few bytes to show them, the verdict is message_not_ours; with them but cut
    // short, it is message_malformed. That is why one byte is not ours while 00 80 00 is
    // malformed. A refusal is whole at 8 bytes, a success needs 12 because the address fills bytes
    // 8 to 11, and anything after that is ignored.
    const natpmp_case cases[] = {
        {"success",
         {0x00, 0x80,              // version 0, opcode 128 (answer to 0)
          0x00, 0x00,              // result: success
          0x00, 0x00, 0x12, 0x34,  // seconds since the mapping table began
          198, 51, 100, 7},        // external address
         message_taken,
         0,
         "198.51.100.7"},
        {"success with bytes after it",
         {0x00, 0x80, 0, 0, 0, 0, 0, 1, 10, 0, 0, 1, 0xee, 0xee},
         message_taken,
         0,
         "10.0.0.1"},
        {"refusal, header only", {0x00, 0x80, 0x00, 0x02, 0, 0, 0, 9}, message_taken, 2, nullptr},
        {"refusal with an address",
         {0x00, 0x80, 0x00, 0x03, 0, 0, 0, 9, 1, 2, 3, 4},
         message_taken,
         3,
         nullptr},
        {"success cut before the address",
         {0x00, 0x80, 0, 0, 0, 0, 0, 9, 198, 51},
         message_malformed,
         0,
         nullptr},
        {"cut inside the header", {0x00, 0x80, 0x00}, message_malformed, 0, nullptr},
        {"one byte", {0x00}, message_not_ours, 0, nullptr},
        {"empty", {}, message_not_ours, 0, nullptr},
        {"a request, not an answer",
         {0x00, 0x00, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4},
         message_not_ours,
         0,
         nullptr},
        {"answer to another opcode",
         {0x00, 0x81, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4},
         message_not_ours,
         0,
         nullptr},
        {"a PCP datagram",
         {0x02, 0x81, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4},
         message_not_ours,
         0,
         nullptr},
    };
    for (const natpmp_case& c : cases) {
        SCOPED_TRACE(c.name);
        natpmp_answer answer;
        // The fill makes a field that the reader forgot to set show up as a wrong value; zeroed
        // memory could match an expected 0 by chance.
        std::memset(&answer, 0xab, sizeof answer);
        // The copy is built from the row's own size. For the empty row data() may be null, so the
        // reader must go by the length before it touches the pointer.
        const std::vector<unsigned char> exact = c.datagram;
        ASSERT_EQ(natpmp_read_answer(exact.data(), static_cast<int>(exact.size()), answer),
                  c.verdict);
        // A dropped datagram promises nothing about the contents of answer, so they are not looked
        // at.
        if (c.verdict != message_taken) continue;
        EXPECT_EQ(answer.result_code, c.result_code);
        if (c.external != nullptr) {
            EXPECT_EQ(dotted(answer.external), c.external);
        }
    }
    natpmp_answer answer;
    // The first row again, for the one field that the table has no column for. The loop has
    // already asserted that this datagram is taken, so the return value is not checked a second
    // time.
    const std::vector<unsigned char> success = cases[0].datagram;
    natpmp_read_answer(success.data(), static_cast<int>(success.size()), answer);
    // The seconds are sent high byte first: 00 00 12 34 reads as 0x1234, which is 4660. Read the
    // other way round it would be 0x34120000.
    EXPECT_EQ(answer.epoch_seconds, 0x1234UL);
}

// --- PCP -----------------------------------------------------------------------

pcp_map_request sample_request()
{
    // The one request behind both PCP tests: the first writes it out, the second matches answers
    // against it. Its nonce, protocol and internal port are repeated as bytes in SAMPLE_NONCE and
    // map_answer, so a change here must be made there too.
    pcp_map_request request;
    // The bytes run from 0xa0 to 0xab and are all different, so a nonce that is shifted or
    // reversed on the wire does not compare equal.
    for (int i = 0; i < PCP_NONCE_LENGTH; ++i)
        request.nonce.bytes[i] = static_cast<unsigned char>(0xa0 + i);
    request.client = address_of("192.168.1.23");
    request.protocol = 17;
    // The two bytes differ, so swapped byte order shows: 0x1f is 31 and 0x90 is 144, and 31 * 256
    // + 144 = 8080.
    request.internal_port = 0x1f90;  // 8080
    request.lifetime_seconds = 30;
    return request;
}

// The nonce of sample_request spelled out by hand. If the two drift apart, the answers built by
// map_answer belong to another request and the success rows fail.
const unsigned char SAMPLE_NONCE[] = {0xa0, 0xa1, 0xa2, 0xa3, 0xa4, 0xa5,
                                      0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xab};

TEST(Pcp, MapRequestFieldByField)
{
    // The bytes add up to 60: a common header of 24 (4 + 4 + 16 for the client address) and 36 of
    // MAP data (12 + 4 + 2 + 2 + 16). Each IPv4 address travels in its IPv6-mapped form, ten zero
    // bytes and two of 0xff before the four address bytes, and that holds for the all-zero address
    // at the end as well.
    const std::vector<unsigned char> expected = {
        0x02, 0x01, 0x00, 0x00,  // version 2, R=0 opcode MAP, reserved
        0x00, 0x00, 0x00, 0x1e,  // requested lifetime 30 s
        0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0xff, 0xff,
        192,  168,  1,    23,  // client ::ffff:192.168.1.23
        0xa0, 0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xab,  // nonce
        17,   0x00, 0x00, 0x00,  // protocol UDP, reserved
        0x1f, 0x90,              // internal port 8080
        0x00, 0x00,              // no suggested external port
        0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0xff, 0xff,
        0,    0,    0,    0,  // any IPv4 address
    };
    unsigned char written[PCP_MAP_LENGTH];
    pcp_write_map(sample_request(), written);
    // Comparing whole vectors checks the length too: the test fails if PCP_MAP_LENGTH is not 60,
    // even when the leading bytes agree.
    EXPECT_EQ(std::vector<unsigned char>(written, written + PCP_MAP_LENGTH), expected);
}

// A MAP answer to sample_request: result, lifetime, external address bytes.
std::vector<unsigned char> map_answer(unsigned char result, unsigned char lifetime,
                                      std::vector<unsigned char> external_ip)
{
    // The rows of MapAnswers patch this layout by offset, so the positions matter: header in bytes
    // 0 to 23 with the opcode at 1 and the result at 3, nonce at 24 to 35, protocol at 36,
    // internal port at 40 and 41, external port at 42 and 43, external address at 44 to 59. The
    // lifetime is a single byte here, so no more than 255 seconds can be asked for.
    std::vector<unsigned char> m = {
        0x02, 0x81, 0x00, result,    // version 2, R=1 opcode MAP, reserved, result
        0x00, 0x00, 0x00, lifetime,  // lifetime granted
        0x00, 0x00, 0x01, 0x00,      // epoch
        0,    0,    0,    0,        0, 0, 0, 0, 0, 0, 0, 0,  // reserved
    };
    m.insert(m.end(), SAMPLE_NONCE, SAMPLE_NONCE + 12);
    // 0xc3 is 195 and 0x50 is 80, and 195 * 256 + 80 = 50000. It differs from the internal port,
    // so a reader that mixes up the two ports is caught.
    const unsigned char rest[] = {17, 0, 0, 0, 0x1f, 0x90, 0xc3, 0x50};  // external port 50000
    m.insert(m.end(), rest, rest + sizeof rest);
    m.insert(m.end(), external_ip.begin(), external_ip.end());
    return m;
}

const std::vector<unsigned char> MAPPED_203_0_113_9 = {0, 0, 0,    0,    0,   0, 0,   0,
                                                       0, 0, 0xff, 0xff, 203, 0, 113, 9};

// One datagram and what pcp_read_map_answer must make of it for sample_request. As in the NAT-PMP
// table, the fields after verdict count only for message_taken.
struct pcp_case {
    const char* name;
    std::vector<unsigned char> datagram;
    mapping_message_verdict verdict;
    int result_code;
    bool has_external;
};

// Works on its own copy, taken by value, so the shared success answer stays as it was for the next
// row. The index is not checked: at must be less than m.size().
std::vector<unsigned char> with(std::vector<unsigned char> m, size_t at, unsigned char value)
{
    m[at] = value;
    return m;
}

// Appends to a copy in the same way. The rows use it to put options or surplus bytes behind a
// complete answer.
std::vector<unsigned char> plus(std::vector<unsigned char> m, std::vector<unsigned char> more)
{
    m.insert(m.end(), more.begin(), more.end());
    return m;
}

TEST(Pcp, MapAnswers)
{
    // The 60-byte answer that most rows are made from by changing one byte, cutting the end off or
    // adding to it. Each such row then differs from a taken answer in just the point it tests.
    const std::vector<unsigned char> success = map_answer(0, 30, MAPPED_203_0_113_9);
    const std::vector<unsigned char> ipv6 = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0,
                                             0,    0,    0,    0,    0, 0, 0, 1};
    // An option is a code, a reserved byte and a two-byte length, then data padded to a multiple
    // of 4. Length 2 thus takes 4 bytes and is taken, while length 9 runs past the 4 that are
    // there. 60 + 2 = 62 bytes is no multiple of 4. 60 + 1044 = 1104 is one, and its zeros read as
    // empty options, so only the limit of 1100 bytes can refuse it. Bytes 30, 36 and 41 lie in the
    // nonce, the protocol and the internal port; a change there means the answer belongs to
    // another request.
    const pcp_case cases[] = {
        {"success", success, message_taken, 0, true},
        {"success with an IPv6 address", map_answer(0, 30, ipv6), message_taken, 0, false},
        {"NOT_AUTHORIZED", map_answer(2, 0, MAPPED_203_0_113_9), message_taken, 2, false},
        {"with an option", plus(success, {0x01, 0x00, 0x00, 0x02, 0xaa, 0xbb, 0, 0}), message_taken,
         0, true},
        {"an option longer than the datagram", plus(success, {0x01, 0x00, 0x00, 0x09, 0, 0, 0, 0}),
         message_malformed, 0, false},
        {"two empty options", plus(success, {0x01, 0x00, 0x00, 0x00, 0x01, 0, 0, 0}), message_taken,
         0, true},
        {"a length not a multiple of 4", plus(success, {0x00, 0x00}), message_malformed, 0, false},
        {"longer than PCP allows", plus(success, std::vector<unsigned char>(1044, 0)),
         message_malformed, 0, false},
        {"another nonce", with(success, 30, 0x00), message_not_ours, 0, false},
        {"another protocol", with(success, 36, 6), message_not_ours, 0, false},
        {"another internal port", with(success, 41, 0x91), message_not_ours, 0, false},
        {"a request, not an answer", with(success, 1, 0x01), message_not_ours, 0, false},
        {"an answer to ANNOUNCE", with(success, 1, 0x80), message_not_ours, 0, false},
        {"cut inside the MAP data",
         std::vector<unsigned char>(success.begin(), success.begin() + 40), message_malformed, 0,
         false},
        {"a refusal, header only",
         with(std::vector<unsigned char>(success.begin(), success.begin() + 24), 3, 2),
         message_malformed, 0, false},
        {"UNSUPP_VERSION, header only",
         with(std::vector<unsigned char>(success.begin(), success.begin() + 24), 3, 1),
         message_taken, 1, false},
        {"a NAT-PMP server refusing version 2",
         {0x00, 0x81, 0x00, 0x01, 0x00, 0x00, 0x00, 0x05},  // version 0, opcode 129, result 1
         message_taken,
         1,
         false},
        {"another version's refusal longer than PCP allows",
         plus({0x00, 0x81, 0x00, 0x01}, std::vector<unsigned char>(1100, 0)), message_malformed, 0,
         false},
        {"another version, another result",
         {0x00, 0x81, 0x00, 0x02, 0, 0, 0, 5},
         message_not_ours,
         0,
         false},
        {"three bytes", {0x02, 0x81, 0x00}, message_not_ours, 0, false},
    };
    // Refusals differ in how much they must carry. Result 2 with the header alone is malformed,
    // because a MAP refusal has to repeat the nonce to be matched. Result 1, unsupported version,
    // is taken without it, even in the 8-byte form with version 0 that a NAT-PMP server sends. In
    // that form another result is not ours.
    const pcp_map_request request = sample_request();
    for (const pcp_case& c : cases) {
        SCOPED_TRACE(c.name);
        pcp_answer answer;
        const std::vector<unsigned char> exact = c.datagram;
        ASSERT_EQ(
            pcp_read_map_answer(exact.data(), static_cast<int>(exact.size()), request, answer),
            c.verdict);
        // has_external and the other fields are meaningful only for an answer that was taken.
        if (c.verdict != message_taken) continue;
        EXPECT_EQ(answer.result_code, c.result_code);
        // Two taken rows have 16 address bytes and still expect false: the IPv6 one, which no
        // in_addr can hold, and NOT_AUTHORIZED, whose address does not count because nothing was
        // mapped.
        EXPECT_EQ(answer.has_external, c.has_external);
    }
    pcp_answer answer;
    // The success answer once more, for the values that the table does not hold. It has to be an
    // ASSERT, since the checks after it read fields that are set only for a taken answer.
    ASSERT_EQ(
        pcp_read_map_answer(success.data(), static_cast<int>(success.size()), request, answer),
        message_taken);
    EXPECT_EQ(dotted(answer.external), "203.0.113.9");
    EXPECT_EQ(answer.external_port, 50000);
    EXPECT_EQ(answer.lifetime_seconds, 30UL);
    EXPECT_EQ(answer.version, 2);
    EXPECT_STREQ(pcp_result_text(2), "NOT_AUTHORIZED");
    // 13 is the highest code with a text of its own. 14 and -1 lie on either side of the named
    // codes and must give the fallback, not an entry outside the table.
    EXPECT_STREQ(pcp_result_text(13), "EXCESSIVE_REMOTE_PEERS");
    EXPECT_STREQ(pcp_result_text(14), "unknown result");
    EXPECT_STREQ(pcp_result_text(-1), "unknown result");
}

// --- Text: addresses, URLs, SSDP, HTTP, UPnP ----------------------------------

// The text in a buffer of its exact length, with no terminator after it.
std::vector<char> exact(const std::string& text)
{
    // The size is the number of characters, so nothing marks the end and a reader has to keep to
    // the length it is given. Bytes of value 0 inside the text are kept. For an empty text data()
    // may be null.
    return std::vector<char>(text.begin(), text.end());
}

TEST(DottedQuad, OnlyFourDecimalNumbers)
{
    const struct {
        const char* text;
        bool taken;
    } cases[] = {
        {"192.168.1.1", true}, {"0.0.0.0", true},      {"255.255.255.255", true},
        {"1.2.3", false},      {"1.2.3.4.5", false},   {"01.2.3.4", false},
        {"256.1.1.1", false},  {"1.2.3.4 ", false},    {" 1.2.3.4", false},
        {"", false},           {"1.2.3.4junk", false}, {"1..3.4", false},
        {"1.2.3.", false},     {"0x7f.0.0.1", false},  {"1.2.3.1234", false},
        {"-1.2.3.4", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const std::vector<char> text = exact(c.text);
        in_addr address;
        EXPECT_EQ(read_dotted_quad(text.data(), static_cast<int>(text.size()), address) == 1,
                  c.taken);
        if (c.taken) {
            // The round trip must give back the same text. That works because leading zeros are
            // refused, which leaves one spelling for each address.
            EXPECT_EQ(dotted(address), c.text);
        }
    }
}

TEST(HttpUrl, OnlyAnAddressAPortAndAPath)
{
    const struct {
        const char* text;
        bool taken;
        unsigned short port;
        const char* path;
    } cases[] = {
        {"http://192.168.1.1:5000/rootDesc.xml", true, 5000, "/rootDesc.xml"},
        {"HTTP://10.0.0.1/", true, 80, "/"},
        {"http://10.0.0.1", true, 80, "/"},
        {"http://10.0.0.1:80", true, 80, "/"},
        {"http://router.lan:5000/a", false, 0, nullptr},
        {"https://10.0.0.1/", false, 0, nullptr},
        {"http://10.0.0.1:0/", false, 0, nullptr},
        {"http://10.0.0.1:65536/", false, 0, nullptr},
        {"http://10.0.0.1:99999999999999999999/", false, 0, nullptr},
        {"http://10.0.0.1:/", false, 0, nullptr},
        {"http://10.0.0.1:80x/", false, 0, nullptr},
        {"http://10.0.0.1/a b", false, 0, nullptr},
        {"http://10.0.0.1/a\x01", false, 0, nullptr},
        {"http://10.0.0.1/\xc3\xa9", false, 0, nullptr},
        {"http://user@10.0.0.1/", false, 0, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const std::vector<char> text = exact(c.text);
        http_url url;
        ASSERT_EQ(read_http_url(text.data(), static_cast<int>(text.size()), url) == 1, c.taken);
        // url is uninitialised before the call, so after a refusal its fields must not be read.
        if (!c.taken) continue;
        EXPECT_EQ(url.port, c.port);
        EXPECT_STREQ(url.path, c.path);
    }
    // With its slash the path is 301 characters, too long for the path field. It must be refused:
    // a path cut short would ask the gateway for something else.
    const std::string long_path = "http://10.0.0.1/" + std::string(300, 'a');
    const std::vector<char> text = exact(long_path);
    http_url url;
    EXPECT_EQ(read_http_url(text.data(), static_cast<int>(text.size()), url), 0);
}

TEST(Ssdp, SearchRequest)
{
    char request[256];
    const int length = ssdp_search_request(request, sizeof request);
    // Building the string from the returned length checks that number as well as the text. The
    // blank line at the end belongs to the request, since it closes the headers.
    EXPECT_EQ(std::string(request, static_cast<size_t>(length)),
              "M-SEARCH * HTTP/1.1\r\n"
              "HOST: 239.255.255.250:1900\r\n"
              "MAN: \"ssdp:discover\"\r\n"
              "MX: 1\r\n"
              "ST: urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n"
              "\r\n");
    char small[40];
    // The first two lines alone are 21 + 28 = 49 characters, so 40 bytes cannot hold the request.
    // The result must be 0, not the length of a part that would then be sent.
    EXPECT_EQ(ssdp_search_request(small, sizeof small), 0);
}

TEST(Ssdp, Answers)
{
    // The search target that makes an answer ours, shared by the rows that go wrong in some other
    // point.
    const char* const igd = "ST: urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n";
    // The checks have an order. The status line and ST settle whether the answer is ours; only
    // then does a LOCATION that is missing or unusable make it malformed. A blank line ends the
    // headers, so a LOCATION after it does not count, yet a datagram that stops without one is
    // taken. Header names match in either case, bare line feeds will do, the space after the colon
    // may be missing, and version 2 of the device is taken like version 1.
    const struct {
        const char* name;
        std::string text;
        mapping_message_verdict verdict;
    } cases[] = {
        {"an answer",
         std::string("HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\n") + igd +
             "USN: uuid:x::urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n"
             "LOCATION: http://10.1.0.1:5000/rootDesc.xml\r\n\r\n",
         message_taken},
        {"lower case names, bare line ends, version 2",
         "HTTP/1.1 200 OK\nst: urn:schemas-upnp-org:device:InternetGatewayDevice:2\n"
         "location:http://10.1.0.1:5000/rootDesc.xml\n\n",
         message_taken},
        {"no end of the headers",
         std::string("HTTP/1.1 200 OK\r\n") + igd + "LOCATION: http://10.1.0.1:5000/rootDesc.xml",
         message_taken},
        {"another device",
         "HTTP/1.1 200 OK\r\nST: upnp:rootdevice\r\n"
         "LOCATION: http://10.1.0.1:5000/rootDesc.xml\r\n\r\n",
         message_not_ours},
        {"no ST", "HTTP/1.1 200 OK\r\nLOCATION: http://10.1.0.1:5000/rootDesc.xml\r\n\r\n",
         message_not_ours},
        {"a LOCATION after the headers",
         std::string("HTTP/1.1 200 OK\r\n") + igd + "\r\nLOCATION: http://10.1.0.1:5000/a\r\n",
         message_malformed},
        {"status 404",
         std::string("HTTP/1.1 404 Not Found\r\n") + igd +
             "LOCATION: http://10.1.0.1:5000/rootDesc.xml\r\n\r\n",
         message_not_ours},
        {"a search, not an answer",
         "M-SEARCH * HTTP/1.1\r\nST: urn:schemas-upnp-org:device:"
         "InternetGatewayDevice:1\r\n\r\n",
         message_not_ours},
        {"no LOCATION", std::string("HTTP/1.1 200 OK\r\n") + igd + "\r\n", message_malformed},
        {"a LOCATION by name",
         std::string("HTTP/1.1 200 OK\r\n") + igd +
             "LOCATION: http://router.lan:5000/rootDesc.xml\r\n\r\n",
         message_malformed},
        {"a LOCATION of HTTPS",
         std::string("HTTP/1.1 200 OK\r\n") + igd +
             "LOCATION: https://10.1.0.1/rootDesc.xml\r\n\r\n",
         message_malformed},
        {"a status line cut short", "HTTP/1.1 20", message_not_ours},
        {"empty", "", message_not_ours},
        {"a NUL inside",
         std::string("HTTP/1.1 200 OK\r\n") + igd + "LOCATION: http://10.1.0.1" +
             std::string(1, '\0') + "/a\r\n\r\n",
         message_malformed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The row with a NUL depends on this copy and on text.size(): a length from strlen would
        // stop at the NUL and hide the rest of the URL from the reader.
        const std::vector<char> text = exact(c.text);
        http_url location;
        ASSERT_EQ(ssdp_read_answer(text.data(), static_cast<int>(text.size()), location),
                  c.verdict);
        if (c.verdict != message_taken) continue;
        // The taken rows all announce the same URL, so one set of expected values serves them all.
        EXPECT_EQ(dotted(location.host), "10.1.0.1");
        EXPECT_EQ(location.port, 5000);
        EXPECT_STREQ(location.path, "/rootDesc.xml");
    }
}

TEST(HttpAnswer, TheBodyOnlyWhenAllOfItIsThere)
{
    // closed says that the other side has ended the connection, and it changes what a short answer
    // means. Five bytes of an announced 9 are incomplete while the connection is open and refused
    // once it is closed. With no Content-Length, only the close shows where the body ends. status
    // stays 0 until the headers are complete, even if the status line is already there, and a
    // refusal after that point still reports it, as with 500. A chunked body is refused even when
    // all of it has arrived.
    const struct {
        const char* name;
        std::string text;
        bool closed;
        http_answer_state state;
        int status;
        const char* body;
    } cases[] = {
        {"Content-Length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", false,
         http_complete, 200, "hello"},
        {"more than Content-Length", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhello", false,
         http_complete, 200, "he"},
        {"bare line ends", "HTTP/1.0 200 OK\ncontent-length:3\n\nabcdef", false, http_complete, 200,
         "abc"},
        {"Content-Length still due", "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nhello", false,
         http_incomplete, 200, nullptr},
        {"Content-Length cut by the close", "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nhello",
         true, http_refused, 200, nullptr},
        {"no Content-Length, open", "HTTP/1.1 200 OK\r\n\r\nhello", false, http_incomplete, 200,
         nullptr},
        {"no Content-Length, closed", "HTTP/1.1 200 OK\r\n\r\nhello", true, http_complete, 200,
         "hello"},
        {"headers still due", "HTTP/1.1 200 OK\r\nContent-Le", false, http_incomplete, 0, nullptr},
        {"headers cut by the close", "HTTP/1.1 200 OK\r\nContent-Le", true, http_refused, 0,
         nullptr},
        {"a SOAP fault", "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n", false,
         http_refused, 500, nullptr},
        {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
         true, http_refused, 200, nullptr},
        {"a huge Content-Length", "HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999\r\n\r\n",
         false, http_refused, 200, nullptr},
        {"a negative Content-Length", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", false,
         http_refused, 200, nullptr},
        {"an empty Content-Length", "HTTP/1.1 200 OK\r\nContent-Length:\r\n\r\nab", false,
         http_refused, 200, nullptr},
        {"not HTTP", "SSH-2.0-x\r\n\r\n", false, http_refused, 0, nullptr},
        {"a status of letters", "HTTP/1.1 2OO OK\r\n\r\n", true, http_refused, 0, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<char> text = exact(c.text);
        // Values that no row expects, so that a reader which leaves status unset is noticed.
        int status = -1;
        const char* body = nullptr;
        int body_length = -1;
        ASSERT_EQ(read_http_answer(text.data(), static_cast<int>(text.size()), c.closed, status,
                                   body, body_length),
                  c.state);
        EXPECT_EQ(status, c.status);
        if (c.body != nullptr) {
            // The body is compared by pointer and length, as no terminator follows it. With
            // Content-Length 2 and "hello" behind the headers, only "he" may be reported.
            EXPECT_EQ(std::string(body, static_cast<size_t>(body_length)), c.body);
        }
        // The same answer as it arrives, a byte at a time, to one reader.
        http_reader reader;
        // The reader carries its progress from one call to the next, so it is started once for
        // each answer and not again between the calls.
        http_reader_start(reader);
        const int size = static_cast<int>(text.size());
        http_answer_state state = http_incomplete;
        // Each call gets the text from its beginning with one more byte, not just the new byte.
        // The loop stops at the first state other than incomplete, the way a caller would stop
        // receiving. closed is passed on only with the last byte: given earlier, it would end an
        // answer whose rest is still to come.
        for (int length = 1; length <= size && state == http_incomplete; ++length)
            state = read_http_answer(reader, text.data(), length, c.closed && length == size,
                                     status, body, body_length);
        // Both readings run under the same trace, so the added words tell which of the two failed.
        EXPECT_EQ(state, c.state) << "read a byte at a time";
        EXPECT_EQ(status, c.status) << "read a byte at a time";
        if (c.body != nullptr) {
            EXPECT_EQ(std::string(body, static_cast<size_t>(body_length)), c.body)
                << "read a byte at a time";
        }
    }
}

// A device description as an Internet gateway writes it: the WAN connection
// service three devices deep, beside services of other types.
const char DESCRIPTION[] =
    "<?xml version=\"1.0\"?>\n"
    "<root xmlns=\"urn:schemas-upnp-org:device-1-0\"><specVersion><major>1</major></specVersion>"
    "<device><deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:1</deviceType>"
    "<serviceList><service><serviceType>urn:schemas-upnp-org:service:Layer3Forwarding:1"
    "</serviceType><controlURL>/ctl/L3F</controlURL></service></serviceList>"
    "<deviceList><device><deviceType>urn:schemas-upnp-org:device:WANDevice:1</deviceType>"
    "<serviceList><service><serviceType>urn:schemas-upnp-org:service:WANCommonInterfaceConfig:1"
    "</serviceType><controlURL>/ctl/CmnIfCfg</controlURL></service></serviceList>"
    "<deviceList><device><deviceType>urn:schemas-upnp-org:device:WANConnectionDevice:1"
    "</deviceType><serviceList><service>\n"
    "  <serviceType> urn:schemas-upnp-org:service:WANIPConnection:1 </serviceType>\n"
    "  <serviceId>urn:upnp-org:serviceId:WANIPConn1</serviceId>\n"
    "  <controlURL>/ctl/IPConn</controlURL>\n"
    "  <eventSubURL>/evt/IPConn</eventSubURL>\n"
    "</service></serviceList></device></deviceList></device></deviceList></device></root>\n";

// A small description with one service. Rows join several of these end to end, which gives more
// than one root element; the reader is expected to look for services through the whole text and
// not to stop after the first root.
std::string description_with(const std::string& service_type, const std::string& control)
{
    return "<root><device><serviceList><service><serviceType>" + service_type +
           "</serviceType><controlURL>" + control +
           "</controlURL></service></serviceList>"
           "</device></root>";
}

// Used for 3000 unclosed service tags, 9 characters each and 27000 in all, in front of a good
// service. A search that started again from each opening tag would do a great deal of work there.
std::string repeated(const std::string& text, int count)
{
    std::string out;
    for (int i = 0; i < count; ++i) out += text;
    return out;
}

TEST(UpnpDescription, TheWanConnectionServiceAndItsControlUrl)
{
    // The place the description was fetched from. A relative control URL is joined to its folder,
    // so "ctl/IPConn" becomes "/desc/ctl/IPConn", and an absolute one must have the same host and
    // port, or it is not used.
    http_url location;
    const std::vector<char> location_text = exact("http://10.1.0.1:5000/desc/root.xml");
    ASSERT_EQ(read_http_url(location_text.data(), static_cast<int>(location_text.size()), location),
              1);
    // Named strings, because the table keeps c_str() pointers to them; temporaries would be gone
    // before the loop reads them.
    const std::string ip1 = "urn:schemas-upnp-org:service:WANIPConnection:1";
    const std::string ip2 = "urn:schemas-upnp-org:service:WANIPConnection:2";
    const std::string ppp = "urn:schemas-upnp-org:service:WANPPPConnection:1";
    // Choice goes by type first, then by place: version 2 of the IP connection wins over version 1
    // even when it comes later, and within a type the first usable service is taken. One with an
    // unusable control URL is passed over and does not end the search. The control URL must be
    // inside the same closed service element as its type, and entities or markup in it are refused
    // rather than decoded. The relative URL of 252 letters grows to 258 characters behind "/desc/"
    // and no longer fits. Spaces around a service type, as in DESCRIPTION, are ignored.
    const struct {
        const char* name;
        std::string text;
        const char* service;  // nullptr: none taken
        const char* path;
    } cases[] = {
        {"a gateway's description", DESCRIPTION, "urn:schemas-upnp-org:service:WANIPConnection:1",
         "/ctl/IPConn"},
        {"a relative control URL", description_with(ip1, "ctl/IPConn"), ip1.c_str(),
         "/desc/ctl/IPConn"},
        {"an absolute control URL on the gateway", description_with(ip1, "http://10.1.0.1:5000/c"),
         ip1.c_str(), "/c"},
        {"PPP", description_with(ppp, "/ppp"), ppp.c_str(), "/ppp"},
        {"version 2 before 1 whatever the order",
         description_with(ip1, "/one") + description_with(ip2, "/two"), ip2.c_str(), "/two"},
        {"the first usable service of a type",
         description_with(ip1, "http://10.9.9.9:5000/c") + description_with(ip1, "/good") +
             description_with(ip1, "/later"),
         ip1.c_str(), "/good"},
        {"version 1 where version 2 is not usable",
         description_with(ip2, "http://10.9.9.9:5000/c") + description_with(ip1, "/one"),
         ip1.c_str(), "/one"},
        {"thousands of services opened and never closed before it",
         repeated("<service>", 3000) + description_with(ip1, "/c"), ip1.c_str(), "/c"},
        {"a control URL on another host", description_with(ip1, "http://10.9.9.9:5000/c"), nullptr,
         nullptr},
        {"a control URL on another port", description_with(ip1, "http://10.1.0.1:80/c"), nullptr,
         nullptr},
        {"an entity in the control URL", description_with(ip1, "/a&amp;b"), nullptr, nullptr},
        {"markup in the control URL", description_with(ip1, "<x/>/a"), nullptr, nullptr},
        {"an empty control URL", description_with(ip1, ""), nullptr, nullptr},
        {"a control URL with a space", description_with(ip1, "/a b"), nullptr, nullptr},
        {"a control URL too long", description_with(ip1, "/" + std::string(300, 'a')), nullptr,
         nullptr},
        {"a relative URL too long for the folder", description_with(ip1, std::string(252, 'a')),
         nullptr, nullptr},
        {"only other services",
         description_with("urn:schemas-upnp-org:service:WANCommonInterfaceConfig:1", "/c"), nullptr,
         nullptr},
        {"a prefix of the service type",
         description_with("urn:schemas-upnp-org:service:WANIP", "/c"), nullptr, nullptr},
        {"a service never closed",
         "<service><serviceType>" + ip1 + "</serviceType><controlURL>/c</controlURL>", nullptr,
         nullptr},
        {"a control URL never closed",
         "<service><serviceType>" + ip1 + "</serviceType><controlURL>/c</service>", nullptr,
         nullptr},
        {"the control URL of the next service",
         "<service><serviceType>" + ip1 +
             "</serviceType></service><service><serviceType>x"
             "</serviceType><controlURL>/c</controlURL></service>",
         nullptr, nullptr},
        {"empty", "", nullptr, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<char> text = exact(c.text);
        char service[UPNP_TEXT_SIZE] = "";
        http_url control;
        const int taken = upnp_read_description(text.data(), static_cast<int>(text.size()),
                                                location, service, control);
        ASSERT_EQ(taken == 1, c.service != nullptr);
        // With no service taken, service and control have no values to compare.
        if (c.service == nullptr) continue;
        EXPECT_STREQ(service, c.service);
        EXPECT_STREQ(control.path, c.path);
        EXPECT_EQ(dotted(control.host), "10.1.0.1");
        EXPECT_EQ(control.port, 5000);
    }
}

TEST(UpnpSoap, TheRequestCarriesItsBodyLength)
{
    http_url url;
    const std::vector<char> text = exact("http://10.1.0.1:5000/ctl/IPConn");
    ASSERT_EQ(read_http_url(text.data(), static_cast<int>(text.size()), url), 1);
    const char service[] = "urn:schemas-upnp-org:service:WANIPConnection:1";
    char request[2048];
    const int length = upnp_external_address_request(url, service, request, sizeof request);
    ASSERT_GT(length, 0);
    const std::string r(request, static_cast<size_t>(length));
    // rfind with position 0 can match only at the very start, so this asks whether the request
    // begins with these lines.
    EXPECT_EQ(r.rfind("POST /ctl/IPConn HTTP/1.1\r\nHost: 10.1.0.1:5000\r\n", 0), 0U);
    // The action is the service type, "#" and the method's name, all in quotes. The same type must
    // appear as the namespace in the body, which is checked below.
    EXPECT_NE(r.find("\r\nSOAPAction: \"urn:schemas-upnp-org:service:WANIPConnection:1"
                     "#GetExternalIPAddress\"\r\n"),
              std::string::npos);
    // The body begins after the blank line, and the 4 skips its two line ends.
    const size_t body = r.find("\r\n\r\n") + 4;
    const size_t announced = r.find("Content-Length: ");
    ASSERT_NE(announced, std::string::npos);
    // "Content-Length: " is 16 characters long, and stoul stops at the line end after the number.
    // The number is compared with the body as written, so the two cannot drift apart when the
    // envelope changes.
    EXPECT_EQ(std::stoul(r.substr(announced + 16)), r.size() - body);
    EXPECT_NE(r.find("<u:GetExternalIPAddress xmlns:u=\"urn:schemas-upnp-org:service:"
                     "WANIPConnection:1\"></u:GetExternalIPAddress>"),
              std::string::npos);
    // The POST, Host and SOAPAction lines alone need more than 100 bytes. As with the search
    // request, a buffer too small gives 0 and not a partial length.
    EXPECT_EQ(upnp_external_address_request(url, service, request, 100), 0);

    char get[512];
    const int get_length = http_get_request(url, get, sizeof get);
    // "Connection: close" asks the gateway to close after its answer. read_http_answer needs that
    // close to find the end of a body sent without Content-Length.
    EXPECT_EQ(std::string(get, static_cast<size_t>(get_length)),
              "GET /ctl/IPConn HTTP/1.1\r\nHost: 10.1.0.1:5000\r\nConnection: close\r\n\r\n");
}

TEST(UpnpSoap, TheExternalAddressAnswer)
{
    // The envelope around the element under test, so that the rows differ only in what stands
    // between head and tail.
    const std::string head =
        "<?xml version=\"1.0\"?>\r\n<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/"
        "envelope/\"><s:Body><u:GetExternalIPAddressResponse xmlns:u=\"urn:schemas-upnp-org:"
        "service:WANIPConnection:1\">";
    const std::string tail = "</u:GetExternalIPAddressResponse></s:Body></s:Envelope>\r\n";
    const struct {
        const char* name;
        std::string text;
        const char* address;
    } cases[] = {
        {"an address", head + "<NewExternalIPAddress>203.0.113.5</NewExternalIPAddress>" + tail,
         "203.0.113.5"},
        {"spaces around it",
         head + "<NewExternalIPAddress>\n 10.0.0.2 \n</NewExternalIPAddress>" + tail, "10.0.0.2"},
        {"empty: no public address", head + "<NewExternalIPAddress></NewExternalIPAddress>" + tail,
         nullptr},
        {"a name", head + "<NewExternalIPAddress>wan.example</NewExternalIPAddress>" + tail,
         nullptr},
        {"markup inside", head + "<NewExternalIPAddress>1.2.3.4<x/></NewExternalIPAddress>" + tail,
         nullptr},
        {"never closed", head + "<NewExternalIPAddress>1.2.3.4", nullptr},
        {"missing", head + tail, nullptr},
        {"a fault",
         "<s:Envelope><s:Body><s:Fault><faultstring>UPnPError</faultstring>"
         "</s:Fault></s:Body></s:Envelope>",
         nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<char> text = exact(c.text);
        in_addr external;
        const int taken =
            upnp_read_external_address(text.data(), static_cast<int>(text.size()), external);
        // This has to end the test on a mismatch, because external is uninitialised and may be
        // read only after a return of 1.
        ASSERT_EQ(taken == 1, c.address != nullptr);
        if (c.address != nullptr) {
            EXPECT_EQ(dotted(external), c.address);
        }
    }
}

}  // namespace
