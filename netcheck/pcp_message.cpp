/*
 * Builds the MAP request as a fixed 60-byte message and matches incoming datagrams against the
 * request they should answer. The same request struct serves both directions: its nonce, protocol
 * and internal port are written out and later compared with the answer's. The reader first sorts
 * out datagrams that aren't for this exchange, then checks lengths, then the match, then the
 * options, and reads the external address last.
 */
#include "pcp_message.h"

#include <cstring>

#include "netcheck/big_endian.h"

namespace {

constexpr int PCP_VERSION = 2;
constexpr int PCP_ANSWER_BIT = 0x80;
constexpr int PCP_OPCODE_MAP = 1;

}  // namespace

void pcp_write_map(const pcp_map_request& request, unsigned char (&out)[PCP_MAP_LENGTH])
{
    // The reserved bytes and the suggested external port are never written below and must be zero.
    std::memset(out, 0, sizeof out);
    out[0] = PCP_VERSION;
    out[1] = PCP_OPCODE_MAP;
    write_32(out + 4, request.lifetime_seconds);
    // The client's IPv4 address as an IPv4-mapped IPv6 address (::ffff:a.b.c.d).
    out[18] = 0xff;
    out[19] = 0xff;
    std::memcpy(out + 20, &request.client.s_addr, 4);
    std::memcpy(out + 24, request.nonce.bytes, PCP_NONCE_LENGTH);
    out[36] = static_cast<unsigned char>(request.protocol);
    write_16(out + 40, request.internal_port);
    // No suggested external port; ::ffff:0.0.0.0 asks for any IPv4 address.
    out[54] = 0xff;
    out[55] = 0xff;
}

mapping_message_verdict pcp_read_map_answer(const unsigned char* data, int length,
                                            const pcp_map_request& request, pcp_answer& answer)
{
    if (length < 4 || (data[1] & PCP_ANSWER_BIT) == 0) return message_not_ours;
    // From here on the answer is overwritten even when the verdict turns out to be that the
    // datagram is not ours.
    std::memset(&answer, 0, sizeof answer);
    // A server of another version refuses ours with result 1 in byte 3
    // after a zero byte: PCP's form (reserved, result) and NAT-PMP's 16-bit
    // result code alike (RFC 6887 9).
    if (data[0] != PCP_VERSION) {
        if (data[2] != 0 || data[3] != PCP_UNSUPPORTED_VERSION) return message_not_ours;
        if (length > PORT_MAPPING_ANSWER_MAX) return message_malformed;
        answer.version = data[0];
        answer.result_code = PCP_UNSUPPORTED_VERSION;
        return message_taken;
    }
    if ((data[1] & ~PCP_ANSWER_BIT) != PCP_OPCODE_MAP) return message_not_ours;
    if (length < PCP_HEADER_LENGTH || length > PORT_MAPPING_ANSWER_MAX || length % 4 != 0)
        return message_malformed;
    answer.version = PCP_VERSION;
    answer.result_code = data[3];
    answer.lifetime_seconds = read_32(data + 4);
    answer.epoch_seconds = read_32(data + 8);
    // Too short to hold a nonce, so it can't be matched to the request; a version refusal alone is
    // taken without that match.
    if (length < PCP_MAP_LENGTH)
        return answer.result_code == PCP_UNSUPPORTED_VERSION ? message_taken : message_malformed;
    // The lifetime is not compared: an answer to the first MAP still matches after the caller has
    // set the request's lifetime to 0 for the deletion. The caller tells them apart by the
    // answer's lifetime.
    if (std::memcmp(data + 24, request.nonce.bytes, PCP_NONCE_LENGTH) != 0 ||
        data[36] != request.protocol || read_16(data + 40) != request.internal_port)
        return message_not_ours;
    // Options: code, reserved, a 16-bit length, the data padded to 4 bytes.
    for (int at = PCP_MAP_LENGTH; at < length;) {
        if (length - at < 4) return message_malformed;
        const int option_length = static_cast<int>(read_16(data + at + 2));
        // Rounds up to a multiple of 4: a length of 5 gives 8, so the option takes 12 bytes with
        // its header. Each pass moves on by at least 4, so the loop ends.
        const int padded = (option_length + 3) / 4 * 4;
        if (padded > length - at - 4) return message_malformed;
        at += 4 + padded;
    }
    if (answer.result_code != 0) return message_taken;
    static const unsigned char IPV4_MAPPED[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    answer.external_port = static_cast<unsigned short>(read_16(data + 42));
    // Another kind of address leaves has_external false, yet the answer still counts as taken; the
    // caller must test the flag.
    if (std::memcmp(data + 44, IPV4_MAPPED, sizeof IPV4_MAPPED) == 0) {
        answer.has_external = true;
        std::memcpy(&answer.external.s_addr, data + 56, 4);
    }
    return message_taken;
}

const char* pcp_result_text(int result_code)
{
    // Indexed by the result code, 0 to 13, so the order of the names is fixed.
    static const char* const NAMES[] = {
        "SUCCESS",          "UNSUPP_VERSION",         "NOT_AUTHORIZED",   "MALFORMED_REQUEST",
        "UNSUPP_OPCODE",    "UNSUPP_OPTION",          "MALFORMED_OPTION", "NETWORK_FAILURE",
        "NO_RESOURCES",     "UNSUPP_PROTOCOL",        "USER_EX_QUOTA",    "CANNOT_PROVIDE_EXTERNAL",
        "ADDRESS_MISMATCH", "EXCESSIVE_REMOTE_PEERS",
    };
    if (result_code < 0 || result_code >= static_cast<int>(sizeof NAMES / sizeof NAMES[0]))
        return "unknown result";
    return NAMES[result_code];
}
