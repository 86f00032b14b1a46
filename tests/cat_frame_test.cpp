// holepunch-cat's datagram framing: what is taken as the user's data, and
// what from the peer's endpoint never is (the client's probe, its time
// messages, holepunch-cat's own control frames, anything else).
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "cat/udp_frame.h"
#include "common/wire.h"

namespace {

std::string time_message(std::int64_t seconds)
{
    unsigned char message[TIME_MESSAGE_LENGTH];
    encode_time(seconds, message);
    return std::string(reinterpret_cast<const char*>(message), sizeof message);
}

struct frame_case {
    const char* name;
    std::string datagram;
    frame_kind kind;
    std::string payload;  // for data
};

TEST(CatFrame, TellsDataFromEverythingElse)
{
    const frame_case cases[] = {
        {"one byte of data, the letter x", std::string("x\xca\x03", 3), frame_kind::data, "x"},
        {"empty data", std::string("\xca\x03", 2), frame_kind::data, ""},
        {"data that ends like a trailer", std::string("ab\xca\x05\xca\x03", 6), frame_kind::data,
         std::string("ab\xca\x05", 4)},
        {"hello", std::string("\xca\x01", 2), frame_kind::hello, ""},
        {"hello, heard", std::string("\xca\x02", 2), frame_kind::hello_heard, ""},
        {"keep-alive", std::string("\xca\x04", 2), frame_kind::keep_alive, ""},
        {"end", std::string("\xca\x05", 2), frame_kind::end, ""},
        {"the client's probe", std::string(1, PROBE_BYTE), frame_kind::none, ""},
        {"an empty datagram", std::string(), frame_kind::none, ""},
        {"a keep-alive with bytes before it", std::string("z\xca\x04", 3), frame_kind::none, ""},
        {"an unknown kind", std::string("\xca\x06", 2), frame_kind::none, ""},
        {"kind zero", std::string("\xca\x00", 2), frame_kind::none, ""},
        {"no mark", std::string("x\xcb\x03", 3), frame_kind::none, ""},
    };
    for (const frame_case& c : cases) {
        SCOPED_TRACE(c.name);
        int payload_length = -1;
        EXPECT_EQ(
            read_frame(c.datagram.data(), static_cast<int>(c.datagram.size()), payload_length),
            c.kind);
        if (c.kind == frame_kind::data) {
            EXPECT_EQ(std::string(c.datagram.data(), static_cast<size_t>(payload_length)),
                      c.payload);
        } else {
            EXPECT_EQ(payload_length, 0);
        }
    }
}

// A time message's last byte is 0x00 or 0xff for any clock within 2^56 s of
// 1970, whatever its low bytes are at that second.
TEST(CatFrame, NoTimeMessageIsAFrame)
{
    const std::int64_t marked_low_bytes = 0x03ca;  // low bytes as a data trailer's, in order
    const std::int64_t times[] = {0,
                                  1,
                                  -1,
                                  1798761600,  // 2027
                                  static_cast<std::int64_t>(0xca03) << 48,
                                  marked_low_bytes,
                                  -marked_low_bytes,
                                  (static_cast<std::int64_t>(1) << 56) - 1,
                                  -(static_cast<std::int64_t>(1) << 56)};
    for (std::int64_t seconds : times) {
        SCOPED_TRACE(seconds);
        const std::string message = time_message(seconds);
        int payload_length = -1;
        EXPECT_EQ(read_frame(message.data(), static_cast<int>(message.size()), payload_length),
                  frame_kind::none);
    }
    // Every second of the next 136 years from now, sampled.
    for (std::int64_t seconds = 1798761600; seconds < 1798761600 + (std::int64_t{1} << 32);
         seconds += 65521) {
        const std::string message = time_message(seconds);
        int payload_length = -1;
        ASSERT_EQ(read_frame(message.data(), static_cast<int>(message.size()), payload_length),
                  frame_kind::none)
            << seconds;
    }
}

TEST(CatFrame, ATrailerIsReadBackAsWritten)
{
    char datagram[16] = {'a', 'b', 'c'};
    const int length = add_trailer(datagram, 3, frame_kind::data);
    ASSERT_EQ(length, 3 + FRAME_TRAILER_LENGTH);
    int payload_length = 0;
    EXPECT_EQ(read_frame(datagram, length, payload_length), frame_kind::data);
    EXPECT_EQ(payload_length, 3);
    EXPECT_EQ(add_trailer(datagram, 0, frame_kind::keep_alive), FRAME_TRAILER_LENGTH);
    EXPECT_EQ(read_frame(datagram, FRAME_TRAILER_LENGTH, payload_length), frame_kind::keep_alive);
}

}  // namespace
