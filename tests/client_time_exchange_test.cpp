// The client's time exchange, reached through a punch against a scripted
// server and peer on loopback (UDP and TCP): what it shows, its pace, its miss
// count and its endings.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include "support/client_fixture.h"

namespace {

using namespace blackbox;

// A good exchange is followed by a pause of 1000 ms; a short or long datagram
// by the next time message at once. The bounds leave room for a slow machine.
constexpr std::int64_t PAUSE_AT_LEAST_MS = 900;
constexpr std::int64_t AT_ONCE_AT_MOST_MS = 600;
// Ten silent waits of a second each, and then some.
constexpr milliseconds TEN_WAITS_TIMEOUT{15000};
// Nine of those waits, less a little for the clocks: a noisy machine only
// makes them longer.
constexpr std::int64_t MISSES_TAKE_AT_LEAST_MS = 8500;

const std::regex SENDING("Sending current time -?\\d+");

std::int64_t milliseconds_between(const datagram& earlier, const datagram& later)
{
    return (later.arrival_ns - earlier.arrival_ns) / 1000000;
}

class UdpTimeExchange : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ("", start_udp_scene(scene));
        ASSERT_TRUE(open_udp_path(scene, last)) << describe_recent(scene.client);
    }

    // Waits for the client's next time message at the peer into `last`.
    void next_time_message(milliseconds timeout = CLIENT_EVENT_TIMEOUT)
    {
        datagram message;
        ASSERT_TRUE(receive_datagram_from(scene.peer, scene.client_endpoint, message, timeout))
            << describe_recent(scene.client);
        ASSERT_EQ(8u, message.payload.size());
        last = message;
    }

    void answer(const bytes& payload)
    {
        ASSERT_TRUE(send_datagram(scene.peer.fd, payload, scene.client_endpoint));
    }

    udp_scene scene;
    datagram last;  // the client's latest time message
};

TEST_F(UdpTimeExchange, ShowsEachReceivedValueInFull)
{
    const std::int64_t values[] = {
        -1,  // eight bytes ff
        256,
        (std::int64_t{1} << 40) + 5,  // beyond 32 bits
        -(std::int64_t{1} << 33),
        std::numeric_limits<std::int64_t>::max(),
        std::numeric_limits<std::int64_t>::min(),
    };
    for (const std::int64_t value : values) {
        SCOPED_TRACE(value);
        ASSERT_NO_FATAL_FAILURE(answer(time_message(value)));
        EXPECT_TRUE(
            wait_for_line(scene.client, "Got time " + std::to_string(value), CLIENT_EVENT_TIMEOUT))
            << describe_recent(scene.client);
        ASSERT_NO_FATAL_FAILURE(next_time_message());
    }
}

struct answer_case {
    const char* name;
    bytes payload;
    bool good;  // a time message: shown, then the pause
};

void PrintTo(const answer_case& c, std::ostream* out) { *out << c.name; }

class UdpAnswer : public UdpTimeExchange, public ::testing::WithParamInterface<answer_case> {};

TEST_P(UdpAnswer, PausesOnlyAfterAGoodExchange)
{
    const datagram answered = last;
    ASSERT_NO_FATAL_FAILURE(answer(GetParam().payload));
    ASSERT_NO_FATAL_FAILURE(next_time_message());
    const std::int64_t gap = milliseconds_between(answered, last);
    if (GetParam().good) {
        EXPECT_GE(gap, PAUSE_AT_LEAST_MS);
    } else {
        EXPECT_LE(gap, AT_ONCE_AT_MOST_MS);
    }
    const std::vector<std::string> lines = lines_printed_so_far(scene.client);
    EXPECT_EQ(GetParam().good ? 1u : 0u, count_matching(lines, std::regex("Got time .*")))
        << describe_recent(scene.client);
}

INSTANTIATE_TEST_SUITE_P(Table, UdpAnswer,
                         ::testing::Values(answer_case{"time_message", time_message(1700000000),
                                                       true},
                                           answer_case{"late_probe", PROBE, false},
                                           answer_case{"seven_bytes", bytes(7, 0x01), false},
                                           answer_case{"nine_bytes", bytes(9, 0x01), false},
                                           answer_case{"long", bytes(1000, 0x01), false}),
                         case_name());

TEST_F(UdpTimeExchange, TenSilentWaitsInARowEndItAndAGoodExchangeStartsTheCountAgain)
{
    // The first message's wait is the first silent one; after nine of them
    // the tenth message is answered.
    for (int message = 2; message <= 10; ++message) ASSERT_NO_FATAL_FAILURE(next_time_message());
    ASSERT_NO_FATAL_FAILURE(answer(time_message(42)));
    ASSERT_TRUE(wait_for_line(scene.client, "Got time 42", CLIENT_EVENT_TIMEOUT))
        << describe_recent(scene.client);
    for (int message = 11; message <= 20; ++message) ASSERT_NO_FATAL_FAILURE(next_time_message());

    EXPECT_EQ(0, wait_for_exit(scene.client, TEN_WAITS_TIMEOUT)) << describe_recent(scene.client);
    EXPECT_EQ(20u, count_matching(scene.client.lines, SENDING)) << describe_recent(scene.client);
    // Nothing is printed at the end, and nothing more is sent.
    EXPECT_TRUE(std::regex_match(scene.client.lines.back(), SENDING))
        << describe_recent(scene.client);
    EXPECT_FALSE(data_waiting(scene.peer.fd));
}

TEST_F(UdpTimeExchange, EmptyDatagramEndsIt)
{
    ASSERT_NO_FATAL_FAILURE(answer({}));
    EXPECT_EQ(0, wait_for_exit(scene.client, CLIENT_EVENT_TIMEOUT))
        << describe_recent(scene.client);
    EXPECT_EQ("Failed to receive time", scene.client.lines.back());
    EXPECT_EQ(1u, count_matching(scene.client.lines, SENDING));
}

TEST_F(UdpTimeExchange, VanishedPeerEndsItWithinAboutTenSeconds)
{
    // On loopback the closed port answers every time message at once. Each
    // answer counts as a miss and takes the second of a silent wait, so the
    // end comes after nine full seconds at the least (the wait under way at
    // the close may be cut short) and after ten on a machine without
    // port-unreachable reports. Without that second it comes within one.
    const auto closed = std::chrono::steady_clock::now();
    scene.peer.close();
    EXPECT_EQ(0, wait_for_exit(scene.client, TEN_WAITS_TIMEOUT)) << describe_recent(scene.client);
    const auto ended_after =
        std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - closed);
    EXPECT_GE(ended_after.count(), MISSES_TAKE_AT_LEAST_MS) << describe_recent(scene.client);
    const size_t sent = count_matching(scene.client.lines, SENDING);
    EXPECT_LE(sent, 20u) << "a vanished peer must not keep the exchange cycling";
    EXPECT_EQ(0u, count_matching(scene.client.lines, std::regex("Got time .*")));
}

class TcpTimeExchange : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ("", start_tcp_scene(scene));
        ASSERT_TRUE(open_tcp_path(scene, connection)) << describe_recent(scene.client);
        ASSERT_NO_FATAL_FAILURE(next_time_message());
    }

    void next_time_message()
    {
        bytes message;
        ASSERT_TRUE(receive_stream(connection.fd, 8, message, CLIENT_EVENT_TIMEOUT))
            << describe_recent(scene.client);
    }

    tcp_scene scene;
    scoped_socket connection;  // the peer's end of the punched connection
};

TEST_F(TcpTimeExchange, MessageInPiecesIsShownOnceWhole)
{
    const std::int64_t value = 0x0102030405060708;
    const bytes message = time_message(value);
    ASSERT_TRUE(send_stream(connection.fd, bytes(message.begin(), message.begin() + 3)));
    // A piece starts the next cycle at once: its time message shows that the
    // client has taken the piece.
    ASSERT_NO_FATAL_FAILURE(next_time_message());
    ASSERT_TRUE(send_stream(connection.fd, bytes(message.begin() + 3, message.end())));
    ASSERT_TRUE(
        wait_for_line(scene.client, "Got time " + std::to_string(value), CLIENT_EVENT_TIMEOUT))
        << describe_recent(scene.client);
    EXPECT_EQ(1u, count_matching(scene.client.lines, std::regex("Got time .*")))
        << describe_recent(scene.client);

    // The stream stays in step: the next message is read whole as well.
    ASSERT_NO_FATAL_FAILURE(next_time_message());
    ASSERT_TRUE(send_stream(connection.fd, time_message(-1)));
    EXPECT_TRUE(wait_for_line(scene.client, "Got time -1", CLIENT_EVENT_TIMEOUT))
        << describe_recent(scene.client);
}

// How the peer's end of the punched connection goes away while the client
// waits for its answer.
enum class peer_end { close, reset };

struct tcp_end_case {
    const char* name;
    peer_end how;
    const char* last_line;  // a pattern: what the client prints before it ends with status 0
};

void PrintTo(const tcp_end_case& c, std::ostream* out) { *out << c.name; }

class TcpEnding : public TcpTimeExchange, public ::testing::WithParamInterface<tcp_end_case> {};

TEST_P(TcpEnding, EndsItWithItsLineAndStatus0)
{
    if (GetParam().how == peer_end::reset) {
        // A zero linger time makes the close a reset: the client's next send
        // meets a connection that no longer exists, which on POSIX raises
        // SIGPIPE unless the send asks it not to.
        const linger abort_at_close = {1, 0};
        ASSERT_EQ(0, ::setsockopt(connection.fd, SOL_SOCKET, SO_LINGER, &abort_at_close,
                                  sizeof abort_at_close));
    }
    connection.close();
    EXPECT_EQ(0, wait_for_exit(scene.client, CLIENT_EVENT_TIMEOUT))
        << describe_recent(scene.client);
    ASSERT_FALSE(scene.client.lines.empty());
    EXPECT_TRUE(std::regex_match(scene.client.lines.back(), std::regex(GetParam().last_line)))
        << describe_recent(scene.client);
    EXPECT_EQ(0u, count_matching(scene.client.lines, std::regex("Got time .*")));
    EXPECT_EQ("", scene.client.stderr_text);
}

INSTANTIATE_TEST_SUITE_P(
    Table, TcpEnding,
    ::testing::Values(tcp_end_case{"closed", peer_end::close, "Failed to receive time"},
                      // Linux reports the reset to the receive as an error, and
                      // the next send fails; Wine reads it as the stream's end.
                      tcp_end_case{"reset", peer_end::reset, "Failed to (send|receive) time"}),
    case_name());

}  // namespace
