/*
 * Turns the two-byte question for a gateway's external address into bytes and judges the datagrams
 * that come back. The reader works in stages: version and answer bit first, then the refusal's
 * length, and the success's length last. It keeps no state between calls.
 */
#include "natpmp_message.h"

#include <cstring>

#include "netcheck/big_endian.h"

namespace {

constexpr int NATPMP_VERSION = 0;
constexpr int NATPMP_ANSWER_BIT = 128;
constexpr int NATPMP_REFUSAL_LENGTH = 8;
constexpr int NATPMP_SUCCESS_LENGTH = 12;

}  // namespace

void natpmp_external_address_request(unsigned char (&out)[NATPMP_REQUEST_LENGTH])
{
    out[0] = NATPMP_VERSION;
    out[1] = 0;  // opcode 0: the external address
}

mapping_message_verdict natpmp_read_answer(const unsigned char* data, int length,
                                           natpmp_answer& answer)
{
    if (length < 2 || data[0] != NATPMP_VERSION || data[1] != NATPMP_ANSWER_BIT)
        return message_not_ours;
    // Nothing is written to the answer before this check passes, so a shorter datagram leaves the
    // caller's struct as it was.
    if (length < NATPMP_REFUSAL_LENGTH) return message_malformed;
    std::memset(&answer, 0, sizeof answer);
    answer.result_code = static_cast<int>(read_16(data + 2));
    answer.epoch_seconds = read_32(data + 4);
    // A refusal is complete at 8 bytes and keeps the zeroed address; a success of 8 to 11 bytes is
    // malformed.
    if (answer.result_code != 0) return message_taken;
    if (length < NATPMP_SUCCESS_LENGTH) return message_malformed;
    std::memcpy(&answer.external.s_addr, data + 8, 4);
    return message_taken;
}

const char* natpmp_result_text(int result_code)
{
    switch (result_code) {
        case 0:
            return "success";
        case 1:
            return "unsupported version";
        case 2:
            return "not authorized or refused";
        case 3:
            return "network failure";
        case 4:
            return "out of resources";
        case 5:
            return "unsupported opcode";
        default:
            return "unknown result";
    }
}
