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

// One attribute as it stands in a message.
struct attribute {
    unsigned kind;
    unsigned length;  // of its value, without the padding
    const unsigned char* value;
    int at;    // where its header starts
    int next;  // where the next attribute starts
};

// Frames the attribute whose header starts at `at`. Returns false when its
// header or its padded value runs past the message's `length`.
bool frame_attribute(const unsigned char* data, int length, int at, attribute& found)
{
    if (length - at < 4) return false;
    found.kind = read_16(data + at);
    found.length = read_16(data + at + 2);
    const int padded = static_cast<int>((found.length + 3) / 4 * 4);
    if (padded > length - at - 4) return false;
    found.value = data + at + 4;
    found.at = at;
    found.next = at + 4 + padded;
    return true;
}

// FINGERPRINT: the CRC of everything before it, with the header's length as
// it stands (which already counts the fingerprint); it is the last attribute.
bool fingerprint_holds(const unsigned char* data, int length, const attribute& found)
{
    return found.length == 4 && found.next == length &&
           (stun_crc32(data, found.at) ^ FINGERPRINT_XOR) == read_32(found.value);
}

// The address attributes that an answer may carry, each kept where the
// reading holds the first IPv4 one of its kind. RESPONSE-ORIGIN and
// SOURCE-ADDRESS share one place: the first of either.
enum address_slot { slot_xor_mapped, slot_mapped, slot_other, slot_changed, slot_origin, SLOTS };

// What the attributes read so far say.
struct answer_reading {
    bool has[SLOTS];
    endpoint_record address[SLOTS];
    int error_code;
    bool has_fingerprint;
};

// Reads an address attribute into its slot, unless the slot holds one
// already or the address is IPv6. Returns false when it is malformed.
bool read_address_into(const attribute& found, address_slot slot, answer_reading& reading)
{
    endpoint_record endpoint;
    const address_reading result = read_address(
        found.value, found.length, found.kind == ATTRIBUTE_XOR_MAPPED_ADDRESS, endpoint);
    if (result == address_broken) return false;
    if (result == address_ipv4 && !reading.has[slot]) {
        reading.has[slot] = true;
        reading.address[slot] = endpoint;
    }
    return true;
}

// ERROR-CODE: class 3 to 6 and number 0 to 99; the first one counts.
bool read_error_code(const attribute& found, answer_reading& reading)
{
    if (found.length < 4) return false;
    const int error_class = found.value[2] & 0x07;
    const int number = found.value[3];
    if (error_class < 3 || error_class > 6 || number > 99) return false;
    if (reading.error_code == 0) reading.error_code = error_class * 100 + number;
    return true;
}

// Reads one attribute with the reader of its kind. Returns false when it is
// malformed.
bool read_attribute(const attribute& found, answer_reading& reading)
{
    switch (found.kind) {
        case ATTRIBUTE_XOR_MAPPED_ADDRESS:
            return read_address_into(found, slot_xor_mapped, reading);
        case ATTRIBUTE_MAPPED_ADDRESS:
            return read_address_into(found, slot_mapped, reading);
        case ATTRIBUTE_OTHER_ADDRESS:
            return read_address_into(found, slot_other, reading);
        case ATTRIBUTE_CHANGED_ADDRESS:
            return read_address_into(found, slot_changed, reading);
        case ATTRIBUTE_RESPONSE_ORIGIN:
        case ATTRIBUTE_SOURCE_ADDRESS:
            return read_address_into(found, slot_origin, reading);
        case ATTRIBUTE_ERROR_CODE:
            return read_error_code(found, reading);
        default:
            // Any other attribute, known to STUN or not, says nothing that
            // the check uses.
            return true;
    }
}

// The answer that the attributes make: XOR-MAPPED-ADDRESS before
// MAPPED-ADDRESS, OTHER-ADDRESS before CHANGED-ADDRESS. A success must carry
// a mapped address and an error its code; else it is malformed.
stun_verdict answer_of(const answer_reading& reading, bool success, stun_answer& out)
{
    stun_answer answer;
    std::memset(&answer, 0, sizeof answer);
    answer.success = success;
    answer.error_code = reading.error_code;
    answer.has_fingerprint = reading.has_fingerprint;
    const address_slot mapped = reading.has[slot_xor_mapped] ? slot_xor_mapped : slot_mapped;
    answer.has_mapped = reading.has[mapped];
    answer.mapped_from_xor = mapped == slot_xor_mapped && answer.has_mapped;
    answer.mapped = reading.address[mapped];
    const address_slot other = reading.has[slot_other] ? slot_other : slot_changed;
    answer.has_other = reading.has[other];
    answer.other_is_changed_address = other == slot_changed && answer.has_other;
    answer.other = reading.address[other];
    answer.has_origin = reading.has[slot_origin];
    answer.origin = reading.address[slot_origin];
    if (success && !answer.has_mapped) return stun_malformed;
    if (!success && answer.error_code == 0) return stun_malformed;
    out = answer;
    return stun_taken;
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
    if (!same_id(data, id)) return stun_other_transaction;
    if (type != STUN_BINDING_SUCCESS && type != STUN_BINDING_ERROR) return stun_not_an_answer;

    answer_reading reading;
    std::memset(&reading, 0, sizeof reading);
    bool after_integrity = false;
    for (int at = STUN_HEADER_LENGTH; at < length;) {
        attribute found;
        if (!frame_attribute(data, length, at, found)) return stun_malformed;
        if (found.kind == ATTRIBUTE_FINGERPRINT) {
            if (!fingerprint_holds(data, length, found)) return stun_malformed;
            reading.has_fingerprint = true;
        } else if (!after_integrity) {
            // Whatever follows MESSAGE-INTEGRITY but the fingerprint is not
            // covered by it and is ignored. No credentials are in use here,
            // so the integrity itself is not checked.
            after_integrity = found.kind == ATTRIBUTE_MESSAGE_INTEGRITY;
            if (!read_attribute(found, reading)) return stun_malformed;
        }
        at = found.next;
    }
    return answer_of(reading, type == STUN_BINDING_SUCCESS, out);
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
