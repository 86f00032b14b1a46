// The 8-byte time message from the peer: read as a little-endian signed
// 64-bit number, and written back to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "common/wire.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < TIME_MESSAGE_LENGTH) return 0;
    unsigned char message[TIME_MESSAGE_LENGTH];
    std::memcpy(message, data, sizeof message);

    std::uint64_t expected = 0;
    for (int i = TIME_MESSAGE_LENGTH - 1; i >= 0; --i) expected = expected * 256 + message[i];
    const std::int64_t value = decode_time(message);
    if (static_cast<std::uint64_t>(value) != expected) std::abort();

    unsigned char again[TIME_MESSAGE_LENGTH];
    encode_time(value, again);
    if (std::memcmp(again, message, sizeof message) != 0) std::abort();
    return 0;
}
