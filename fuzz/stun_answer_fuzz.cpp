// A datagram that reaches the network check as the answer to a STUN Binding
// request: read with RFC 5769's transaction id, taken or dropped, never a
// read outside the input. What is taken must hold what the reader promises.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "netcheck/stun_message.h"

namespace {

const stun_transaction_id ID = {
    {0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86, 0xfa, 0x87, 0xdf, 0xae}};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size > STUN_ANSWER_MAX) return 0;
    // A buffer of exactly the input's size, so that a read past it is caught.
    std::unique_ptr<unsigned char[]> message(new unsigned char[size > 0 ? size : 1]);
    if (size > 0) std::memcpy(message.get(), data, size);
    const int length = static_cast<int>(size);

    stun_answer answer;
    std::memset(&answer, 0, sizeof answer);
    const stun_verdict verdict = stun_read_answer(message.get(), length, ID, answer);
    if (verdict == stun_taken) {
        // Our cookie and id, a length that matches, a Binding response.
        if (length < STUN_HEADER_LENGTH || std::memcmp(message.get() + 8, ID.bytes, 12) != 0)
            std::abort();
        if ((message[0] & 0xc0) != 0 || message[4] != 0x21 || message[7] != 0x42) std::abort();
        if (message[2] * 256 + message[3] + STUN_HEADER_LENGTH != length) std::abort();
        if (answer.success && (!answer.has_mapped || answer.mapped.sin_family != AF_INET))
            std::abort();
        if (!answer.success && (answer.error_code < 300 || answer.error_code > 699)) std::abort();
        // The same bytes read the same way again.
        stun_answer again;
        if (stun_read_answer(message.get(), length, ID, again) != stun_taken ||
            std::memcmp(&again, &answer, sizeof answer) != 0)
            std::abort();
    }
    if (is_binding_request(message.get(), length, ID) && verdict == stun_taken) std::abort();
    if (size >= STUN_HEADER_LENGTH) {
        unsigned char header[STUN_HEADER_LENGTH];
        std::memcpy(header, message.get(), sizeof header);
        const int whole = stun_message_length(header);
        if (verdict == stun_taken && whole != length) std::abort();
    }
    return 0;
}
