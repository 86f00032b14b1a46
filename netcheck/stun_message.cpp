/*
 * Writes Binding requests and reads the answers, byte by byte in network order. The header checks
 * and the comparison of ids come first for both answers and hairpinned requests, so the attribute
 * loop can rely on the declared length matching the buffer. For a TCP stream, the message length
 * is first worked out from the header alone, and the complete message then goes through the same
 * reading as a datagram. No state is kept between calls.
 */
#include "stun_message.h"

#include <cstring>

#include "common/random.h"
#include "netcheck/big_endian.h"

namespace {

constexpr unsigned short ATTRIBUTE_MAPPED_ADDRESS = 0x0001;
constexpr unsigned short ATTRIBUTE_CHANGE_REQUEST = 0x0003;
constexpr unsigned short ATTRIBUTE_SOURCE_ADDRESS = 0x0004;
constexpr unsigned short ATTRIBUTE_CHANGED_ADDRESS = 0x0005;
constexpr unsigned short ATTRIBUTE_MESSAGE_INTEGRITY = 0x0008;
constexpr unsigned short ATTRIBUTE_ERROR_CODE = 0x0009;
constexpr unsigned short ATTRIBUTE_XOR_MAPPED_ADDRESS = 0x0020;
constexpr unsigned short ATTRIBUTE_RESPONSE_PORT = 0x0027;
constexpr unsigned short ATTRIBUTE_FINGERPRINT = 0x8028;
constexpr unsigned short ATTRIBUTE_RESPONSE_ORIGIN = 0x802b;
constexpr unsigned short ATTRIBUTE_OTHER_ADDRESS = 0x802c;

constexpr unsigned long FINGERPRINT_XOR = 0x5354554eUL;
constexpr unsigned char FAMILY_IPV4 = 0x01;
constexpr unsigned char FAMILY_IPV6 = 0x02;

// The result of reading an address attribute.
enum address_reading { address_ipv4, address_not_ipv4, address_broken };

// Reads a (XOR-)MAPPED-ADDRESS style value: reserved byte, family, port,
// address. An IPv6 address is well formed but of no use to an IPv4 check.
address_reading read_address(const unsigned char* value, unsigned length, bool xored,
                             endpoint_record& endpoint)
{
    // The family byte may be read only after this check. A value is 4 bytes plus the address: 8 in
    // all for IPv4, 20 for IPv6. A sound IPv6 value is reported apart from a broken one so that
    // the caller skips it instead of refusing the whole message.
    if (length < 4) return address_broken;
    const unsigned char family = value[1];
    if (family == FAMILY_IPV6) return length == 20 ? address_not_ipv4 : address_broken;
    if (family != FAMILY_IPV4 || length != 8) return address_broken;
    unsigned port = read_16(value + 2);
    unsigned long address = read_32(value + 4);
    if (xored) {
        // The port is masked with the cookie's upper half, 0x2112: port 3478 is 0x0D96 and travels
        // as 0x2C84, and the same XOR brings it back.
        port ^= static_cast<unsigned>(STUN_MAGIC_COOKIE >> 16);
        address ^= STUN_MAGIC_COOKIE;
    }
    // Written out as bytes and copied, so that s_addr is in network order whatever the byte order
    // of the host.
    unsigned char bytes[4];
    write_32(bytes, address);
    in_addr ipv4;
    std::memcpy(&ipv4.s_addr, bytes, 4);
    endpoint = endpoint_at(ipv4, static_cast<int>(port & 0xFFFFu));
    return address_ipv4;
}

// The header checks shared by answers and requests: the message's type, or
// -1 when it is not a STUN message with our cookie and this exact length.
int checked_type(const unsigned char* data, int length)
{
    // Must come first, as the reads below need the full header.
    if (length < STUN_HEADER_LENGTH) return -1;
    if ((data[0] & 0xc0) != 0) return -1;
    if (read_32(data + 4) != STUN_MAGIC_COOKIE) return -1;
    const unsigned declared = read_16(data + 2);
    // The declared length leaves out the 20 header bytes: 12 declared needs a buffer of 32.
    // Trailing bytes are refused as well as missing ones.
    if (declared % 4 != 0 || static_cast<int>(declared) + STUN_HEADER_LENGTH != length) return -1;
    // With the top two bits zero the type is at most 0x3fff, so it cannot be confused with -1.
    return static_cast<int>(read_16(data));
}

// Compares bytes 8 to 19 without a length check, so callers run checked_type first.
bool same_id(const unsigned char* data, const stun_transaction_id& id)
{
    return std::memcmp(data + 8, id.bytes, STUN_TRANSACTION_ID_LENGTH) == 0;
}

}  // namespace

int new_transaction_id(stun_transaction_id& id)
{
    return net::random_bytes(id.bytes, STUN_TRANSACTION_ID_LENGTH) == 0 ? 1 : 0;
}

int stun_binding_request(const stun_transaction_id& id, unsigned change_flags,
                         unsigned short response_port, unsigned char (&out)[STUN_REQUEST_MAX])
{
    // Zeroing also supplies the two padding bytes after RESPONSE-PORT. With both attributes the
    // request is 20 + 8 + 8 = 36 bytes, within the buffer.
    std::memset(out, 0, sizeof out);
    int length = STUN_HEADER_LENGTH;
    if (change_flags != 0) {
        write_16(out + length, ATTRIBUTE_CHANGE_REQUEST);
        // The attribute's length counts its value only; with the 4 bytes of type and length it
        // takes up 8.
        write_16(out + length + 2, 4);
        write_32(out + length + 4, change_flags & (STUN_CHANGE_ADDRESS | STUN_CHANGE_PORT));
        length += 8;
    }
    if (response_port != 0) {
        // The port, then two bytes of padding.
        write_16(out + length, ATTRIBUTE_RESPONSE_PORT);
        write_16(out + length + 2, 4);
        write_16(out + length + 4, response_port);
        length += 8;
    }
    write_16(out, STUN_BINDING_REQUEST);
    // Filled in after the attributes, when their total is known: 0, 8 or 16.
    write_16(out + 2, static_cast<unsigned>(length - STUN_HEADER_LENGTH));
    write_32(out + 4, STUN_MAGIC_COOKIE);
    std::memcpy(out + 8, id.bytes, STUN_TRANSACTION_ID_LENGTH);
    return length;
}

unsigned long stun_crc32(const unsigned char* data, int length)
{
    // Works bit by bit without a table. 0UL - (crc & 1) is all ones when the low bit is set and 0
    // otherwise, so the polynomial is applied only for a set bit. The nine ASCII digits
    // "123456789" give 0xCBF43926.
    unsigned long crc = 0xffffffffUL;
    for (int i = 0; i < length; ++i) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xedb88320UL & (0UL - (crc & 1)));
    }
    return (crc ^ 0xffffffffUL) & 0xffffffffUL;
}

stun_verdict stun_read_answer(const unsigned char* data, int length, const stun_transaction_id& id,
                              stun_answer& out)
{
    const int type = checked_type(data, length);
    if (type < 0) return stun_not_stun;
    // The id is tested before the type, so a message for another transaction is reported as such
    // whatever its type. tcp_query relies on this to skip it and read on.
    if (!same_id(data, id)) return stun_other_transaction;
    if (type != STUN_BINDING_SUCCESS && type != STUN_BINDING_ERROR) return stun_not_an_answer;

    // Collected in a local and copied out at the end, so `out` is untouched unless the result is
    // stun_taken.
    stun_answer answer;
    std::memset(&answer, 0, sizeof answer);
    answer.success = type == STUN_BINDING_SUCCESS;
    endpoint_record plain_mapped;
    // Held aside until all attributes are read, so that XOR-MAPPED-ADDRESS wins whichever of the
    // two comes first.
    std::memset(&plain_mapped, 0, sizeof plain_mapped);
    bool has_plain_mapped = false;
    bool after_integrity = false;

    int at = STUN_HEADER_LENGTH;
    while (at < length) {
        if (length - at < 4) return stun_malformed;
        const unsigned kind = read_16(data + at);
        const unsigned value_length = read_16(data + at + 2);
        // Values are padded to 4 bytes but declare their unpadded length: 5 takes up 8. The check
        // below then covers the padding too, so neither the value nor the step to the next
        // attribute leaves the buffer.
        const int padded = static_cast<int>((value_length + 3) / 4 * 4);
        if (padded > length - at - 4) return stun_malformed;
        const unsigned char* value = data + at + 4;
        const int next = at + 4 + padded;

        // Tested ahead of after_integrity, so a fingerprint is still verified when it follows
        // MESSAGE-INTEGRITY.
        if (kind == ATTRIBUTE_FINGERPRINT) {
            // The CRC of everything before it, with the header's length as
            // it stands (which already counts the fingerprint); it is last.
            if (value_length != 4 || next != length) return stun_malformed;
            if ((stun_crc32(data, at) ^ FINGERPRINT_XOR) != read_32(value)) return stun_malformed;
            answer.has_fingerprint = true;
        } else if (after_integrity) {
            // Whatever follows MESSAGE-INTEGRITY but the fingerprint is not
            // covered by it and is ignored.
        } else if (kind == ATTRIBUTE_MESSAGE_INTEGRITY) {
            // No credentials are in use here, so it is not checked.
            after_integrity = true;
        } else if (kind == ATTRIBUTE_XOR_MAPPED_ADDRESS || kind == ATTRIBUTE_MAPPED_ADDRESS ||
                   kind == ATTRIBUTE_OTHER_ADDRESS || kind == ATTRIBUTE_CHANGED_ADDRESS ||
                   kind == ATTRIBUTE_RESPONSE_ORIGIN || kind == ATTRIBUTE_SOURCE_ADDRESS) {
            endpoint_record endpoint;
            const address_reading reading =
                read_address(value, value_length, kind == ATTRIBUTE_XOR_MAPPED_ADDRESS, endpoint);
            // Applies to a repeated address too: one that would not be used still spoils the
            // message if it is broken.
            if (reading == address_broken) return stun_malformed;
            if (reading == address_ipv4) {
                if (kind == ATTRIBUTE_XOR_MAPPED_ADDRESS && !answer.has_mapped) {
                    answer.has_mapped = true;
                    answer.mapped_from_xor = true;
                    answer.mapped = endpoint;
                } else if (kind == ATTRIBUTE_MAPPED_ADDRESS && !has_plain_mapped) {
                    has_plain_mapped = true;
                    plain_mapped = endpoint;
                } else if (kind == ATTRIBUTE_OTHER_ADDRESS &&
                           (!answer.has_other || answer.other_is_changed_address)) {
                    // Replaces a CHANGED-ADDRESS seen earlier, while the branch below never
                    // replaces anything, so OTHER-ADDRESS wins in either order.
                    answer.has_other = true;
                    answer.other_is_changed_address = false;
                    answer.other = endpoint;
                } else if (kind == ATTRIBUTE_CHANGED_ADDRESS && !answer.has_other) {
                    answer.has_other = true;
                    answer.other_is_changed_address = true;
                    answer.other = endpoint;
                } else if (kind == ATTRIBUTE_RESPONSE_ORIGIN || kind == ATTRIBUTE_SOURCE_ADDRESS) {
                    if (!answer.has_origin) {
                        answer.has_origin = true;
                        answer.origin = endpoint;
                    }
                }
            }
        } else if (kind == ATTRIBUTE_ERROR_CODE) {
            if (value_length < 4) return stun_malformed;
            // The class is in the low three bits and the number in the next byte: 4 and 20 give
            // 420. Accepted codes run from 300 to 699, so 0 can stand for none yet.
            const int error_class = value[2] & 0x07;
            const int number = value[3];
            if (error_class < 3 || error_class > 6 || number > 99) return stun_malformed;
            if (answer.error_code == 0) answer.error_code = error_class * 100 + number;
        }
        // Any other attribute, known to STUN or not, says nothing that the
        // check uses and is skipped.
        at = next;
    }

    // mapped_from_xor stays false here and so tells where the address came from.
    if (!answer.has_mapped && has_plain_mapped) {
        answer.has_mapped = true;
        answer.mapped = plain_mapped;
    }
    // An IPv6 address was skipped above without setting has_mapped, so a success response with
    // nothing else ends here.
    if (answer.success && !answer.has_mapped) return stun_malformed;
    if (!answer.success && answer.error_code == 0) return stun_malformed;
    out = answer;
    return stun_taken;
}

bool is_binding_request(const unsigned char* data, int length, const stun_transaction_id& id)
{
    return checked_type(data, length) == STUN_BINDING_REQUEST && same_id(data, id);
}

int stun_message_length(const unsigned char (&header)[STUN_HEADER_LENGTH])
{
    // The checks of checked_type without the comparison of lengths, since the body has not been
    // read yet. The result can reach 65532 + 20 = 65552, so the caller must hold it against its
    // buffer.
    if ((header[0] & 0xc0) != 0 || read_32(header + 4) != STUN_MAGIC_COOKIE) return -1;
    const unsigned declared = read_16(header + 2);
    if (declared % 4 != 0) return -1;
    return static_cast<int>(declared) + STUN_HEADER_LENGTH;
}
