// The client's time exchange, reached through a punch against a scripted
// server and peer on loopback (UDP and TCP): what it shows, its pace, its miss
// count and its endings.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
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

// The Internet checksum of `data`.
unsigned short internet_checksum(const unsigned char* data, size_t length)
{
    unsigned long sum = 0;
    for (size_t i = 0; i + 1 < length; i += 2) sum += static_cast<unsigned long>(data[i] << 8 | data[i + 1]);
    if (length % 2 != 0) sum += static_cast<unsigned long>(data[length - 1] << 8);
    while (sum >> 16 != 0) sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<unsigned short>(~sum & 0xffff);
}

// Sends, from a raw socket on the stranger's host, an ICMP port-unreachable
// that quotes a datagram from `client` to `peer`: the kernel hands it to the
// client's socket connected to the peer. 0 on success, else the errno.
int forge_port_unreachable(const sockaddr_in& client, const sockaddr_in& peer)
{
    const int fd = ::socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
    if (fd < 0) return errno;
    const sockaddr_in stranger = make_endpoint(STRANGER_HOST, 0);
    unsigned char packet[8 + 20 + 8];
    std::memset(packet, 0, sizeof packet);
    packet[0] = 3;  // destination unreachable
    packet[1] = 3;  // port unreachable
    unsigned char* quoted_ip = packet + 8;
    quoted_ip[0] = 0x45;  // version 4, 20-byte header
    quoted_ip[3] = 28;    // total length: the header and 8 bytes
    quoted_ip[8] = 64;    // time to live
    quoted_ip[9] = IPPROTO_UDP;
    std::memcpy(quoted_ip + 12, &client.sin_addr, 4);
    std::memcpy(quoted_ip + 16, &peer.sin_addr, 4);
    const unsigned short ip_checksum = internet_checksum(quoted_ip, 20);
    quoted_ip[10] = static_cast<unsigned char>(ip_checksum >> 8);
    quoted_ip[11] = static_cast<unsigned char>(ip_checksum & 0xff);
    unsigned char* quoted_udp = quoted_ip + 20;
    std::memcpy(quoted_udp, &client.sin_port, 2);
    std::memcpy(quoted_udp + 2, &peer.sin_port, 2);
    quoted_udp[5] = 16;  // length: the header and an 8-byte time message
    const unsigned short icmp_checksum = internet_checksum(packet, sizeof packet);
    packet[2] = static_cast<unsigned char>(icmp_checksum >> 8);
    packet[3] = static_cast<unsigned char>(icmp_checksum & 0xff);
    sockaddr_in to = client;
    to.sin_port = 0;
    int error = 0;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&stranger), sizeof stranger) != 0 ||
        ::sendto(fd, packet, sizeof packet, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) !=
            static_cast<ssize_t>(sizeof packet))
        error = errno;
    ::close(fd);
    return error;
}

TEST_F(UdpTimeExchange, ForgedPortUnreachableIsASilentWaitNotTheEnd)
{
    // Forged during the pause after a good exchange, the report waits for
    // the next send, which takes it.
    ASSERT_NO_FATAL_FAILURE(answer(time_message(111)));
    ASSERT_TRUE(wait_for_line(scene.client, "Got time 111", CLIENT_EVENT_TIMEOUT))
        << describe_recent(scene.client);
    const int error = forge_port_unreachable(scene.client_endpoint, scene.peer_endpoint());
    if (error == EPERM || error == EACCES)
        GTEST_SKIP() << "a raw ICMP socket needs root (CAP_NET_RAW)";
    ASSERT_EQ(0, error) << std::strerror(error);

    // The exchange goes on: a time message after the pause and a silent
    // second, and the next answer is shown.
    ASSERT_NO_FATAL_FAILURE(next_time_message());
    ASSERT_NO_FATAL_FAILURE(answer(time_message(222)));
    EXPECT_TRUE(wait_for_line(scene.client, "Got time 222", CLIENT_EVENT_TIMEOUT))
        << describe_recent(scene.client);
    EXPECT_EQ(STILL_RUNNING, wait_for_exit(scene.client, milliseconds(0)))
        << describe_recent(scene.client);
    for (const std::string& line : scene.client.lines) EXPECT_NE("Failed to send time", line);
}

TEST(UdpStandardOutput, ClosedItNeverSendsLogLinesToThePeer)
{
    udp_scene scene;
    scene.output_closed = true;
    ASSERT_EQ("", start_udp_scene(scene));
    datagram probe;
    ASSERT_TRUE(send_datagram(scene.server.fd, endpoint_record_bytes(scene.peer_endpoint()),
                              scene.client_endpoint));
    ASSERT_TRUE(next_probe(scene, scene.peer, probe)) << describe_recent(scene.client);
    ASSERT_TRUE(send_datagram(scene.peer.fd, PROBE, scene.client_endpoint));

    // Two cycles of the exchange, each answered: only probes and time
    // messages come from the client.
    const auto end = std::chrono::steady_clock::now() + milliseconds(2500);
    int time_messages = 0;
    std::vector<std::string> others;
    datagram received;
    for (int pass = 0; pass < 1000 && std::chrono::steady_clock::now() < end; ++pass) {
        const auto left =
            std::chrono::duration_cast<milliseconds>(end - std::chrono::steady_clock::now());
        if (!receive_datagram_from(scene.peer, scene.client_endpoint, received, left)) continue;
        if (received.payload.size() == 8) {
            ++time_messages;
            ASSERT_TRUE(send_datagram(scene.peer.fd, time_message(7), scene.client_endpoint));
        } else if (received.payload != PROBE) {
            others.emplace_back(received.payload.begin(), received.payload.end());
        }
    }
    EXPECT_GE(time_messages, 2);
    EXPECT_TRUE(others.empty()) << "the first of " << others.size() << ": " << others.front();
    EXPECT_EQ(STILL_RUNNING, wait_for_exit(scene.client, milliseconds(0)))
        << describe_recent(scene.client);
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
