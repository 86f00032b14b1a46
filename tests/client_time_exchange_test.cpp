// The client's time exchange, reached through a punch against a scripted
// server and peer on loopback (UDP and TCP): what it shows, its pace, its miss
// count and its endings.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <regex>
#include <string>
#include <vector>

#include "support/client_fixture.h"

namespace {

using namespace blackbox;

// A good exchange is followed by a pause of 1000 ms; anything else that
// arrives leaves the rest of the cycle's second to wait out. The bound
// leaves room for the clocks.
constexpr std::int64_t PAUSE_AT_LEAST_MS = 900;
// A silent second on top of the pause after a good exchange.
constexpr std::int64_t PAUSE_AND_SILENT_SECOND_AT_LEAST_MS = 1800;
// Ten silent waits of a second each, and then some.
constexpr milliseconds TEN_WAITS_TIMEOUT{15000};
// Nine of those waits, less a little for the clocks: a noisy machine only
// makes them longer.
constexpr std::int64_t MISSES_TAKE_AT_LEAST_MS = 8500;

const std::regex SENDING("Sending current time -?\\d+");
const std::regex GOT_TIME("Got time -?\\d+");

// True when the programs under test run under Wine (a command prefix).
bool under_wine() { return runs_under_wine("CLIENT_COMMAND"); }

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

using UdpAnswer = case_table<answer_case, UdpTimeExchange>;

TEST_P(UdpAnswer, OnlyATimeMessageIsShownAndEachCycleTakesItsSecond)
{
    // A time message is followed by the pause; anything else by the rest of
    // the cycle's second: never by the next time message at once.
    const datagram answered = last;
    ASSERT_NO_FATAL_FAILURE(answer(GetParam().payload));
    ASSERT_NO_FATAL_FAILURE(next_time_message());
    EXPECT_GE(milliseconds_between(answered, last), PAUSE_AT_LEAST_MS);
    const std::vector<std::string> lines = lines_printed_so_far(scene.client);
    EXPECT_EQ(GetParam().good ? 1u : 0u, count_matching(lines, GOT_TIME))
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
    for (size_t i = 0; i + 1 < length; i += 2)
        sum += static_cast<unsigned long>(data[i] << 8 | data[i + 1]);
    if (length % 2 != 0) sum += static_cast<unsigned long>(data[length - 1] << 8);
    while (sum >> 16 != 0) sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<unsigned short>(~sum & 0xffff);
}

// An ICMP error message by its type and code.
struct icmp_message {
    unsigned char type;
    unsigned char code;
};

const icmp_message PORT_UNREACHABLE = {3, 3};
const icmp_message COMMUNICATION_PROHIBITED = {3, 13};

// Sends, from a raw socket on the stranger's host, the ICMP error `message`
// quoting a datagram from `client` to `peer`: the kernel hands it to the
// client's socket connected to the peer. A fragmentation-needed names an
// MTU of 68 bytes. 0 on success, else the errno.
int forge_icmp_error(icmp_message message, const sockaddr_in& client, const sockaddr_in& peer)
{
    const int fd = ::socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
    if (fd < 0) return errno;
    const sockaddr_in stranger = make_endpoint(STRANGER_HOST, 0);
    unsigned char packet[8 + 20 + 8];
    std::memset(packet, 0, sizeof packet);
    packet[0] = message.type;
    packet[1] = message.code;
    if (message.type == 3 && message.code == 4) packet[7] = 68;  // the next hop's MTU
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

// What the peer's endpoint, or a host on its way, does during a few seconds
// of the exchange. None of it is a time message, and none of it may set the
// pace: about one time message a second, one line each, next to no CPU.
enum class junk {
    one_byte_flood,      // 3,000 one-byte datagrams at once
    nine_byte_flood,     // 3,000 nine-byte datagrams at once
    short_answers,       // each time message answered with one byte
    rejecting_firewall,  // each time message answered with an ICMP error, as a firewall that
                         // rejects
    steady_strays,       // a one-byte datagram every 200 ms, and never a time message
};

// How often steady_strays sends: well within the second that the client
// waits for an answer, so that a wait that starts over with each stray
// never ends while they come.
constexpr milliseconds STRAY_INTERVAL{200};

struct pace_case {
    const char* name;
    junk what;
};

using UdpPace = case_table<pace_case, UdpTimeExchange>;

TEST_P(UdpPace, WhatIsNoTimeMessageNeverSetsThePace)
{
    const junk what = GetParam().what;
    if (what == junk::rejecting_firewall) {
        const int error = forge_icmp_error(COMMUNICATION_PROHIBITED, scene.client_endpoint,
                                           scene.peer_endpoint());
        if (error == EPERM || error == EACCES)
            GTEST_SKIP() << "a raw ICMP socket needs root (CAP_NET_RAW)";
        ASSERT_EQ(0, error) << std::strerror(error);
    }
    lines_printed_so_far(scene.client);
    const double cpu_before = process_group_cpu_seconds(scene.client);
    if (what == junk::one_byte_flood || what == junk::nine_byte_flood) {
        const bytes payload(what == junk::one_byte_flood ? 1 : 9, 0x78);
        for (int sent = 0; sent < 3000; ++sent)
            send_datagram(scene.peer.fd, payload, scene.client_endpoint);
    }

    constexpr milliseconds WINDOW{3000};
    const auto window_end = std::chrono::steady_clock::now() + WINDOW;
    auto next_stray = std::chrono::steady_clock::now();
    int time_messages = 0;
    datagram received;
    for (int pass = 0; pass < 100000 && std::chrono::steady_clock::now() < window_end; ++pass) {
        const auto left =
            std::chrono::duration_cast<milliseconds>(window_end - std::chrono::steady_clock::now());
        // Takes what the client printed, so that it never waits on a full pipe.
        take_output(scene.client);
        if (what == junk::steady_strays && std::chrono::steady_clock::now() >= next_stray) {
            send_datagram(scene.peer.fd, {0x01}, scene.client_endpoint);
            next_stray += STRAY_INTERVAL;
        }
        if (!receive_datagram_from(scene.peer, scene.client_endpoint, received,
                                   std::min(left, milliseconds(5))))
            continue;
        ++time_messages;
        if (what == junk::short_answers) send_datagram(scene.peer.fd, PROBE, scene.client_endpoint);
        if (what == junk::rejecting_firewall)
            forge_icmp_error(COMMUNICATION_PROHIBITED, scene.client_endpoint,
                             scene.peer_endpoint());
    }
    const double cpu_seconds = process_group_cpu_seconds(scene.client) - cpu_before;
    const std::vector<std::string> lines = lines_printed_so_far(scene.client);

    EXPECT_EQ(STILL_RUNNING, wait_for_exit(scene.client, milliseconds(0)))
        << describe_recent(scene.client);
    // About one a second in the window; one that answers what it drops sends
    // thousands, and one whose wait starts over with each datagram that is
    // not the answer sends none while they come.
    EXPECT_LE(time_messages, 5) << describe_recent(scene.client);
    EXPECT_GE(time_messages, 2) << describe_recent(scene.client);
    EXPECT_LE(lines.size(), 5u) << describe_recent(scene.client);
    for (const std::string& line : lines) EXPECT_TRUE(std::regex_match(line, SENDING)) << line;
    EXPECT_LT(cpu_seconds, 1.0);
    std::printf("%s: %d time messages, %zu lines and %.3f s of CPU in %lld ms\n", GetParam().name,
                time_messages, lines.size(), cpu_seconds, static_cast<long long>(WINDOW.count()));
}

INSTANTIATE_TEST_SUITE_P(Table, UdpPace,
                         ::testing::Values(pace_case{"one_byte_flood", junk::one_byte_flood},
                                           pace_case{"nine_byte_flood", junk::nine_byte_flood},
                                           pace_case{"short_answers", junk::short_answers},
                                           pace_case{"rejecting_firewall",
                                                     junk::rejecting_firewall},
                                           pace_case{"steady_strays", junk::steady_strays}),
                         case_name());

// A stranger's datagrams that reach the client while it is still in its
// lookup, queued behind the peer's datagram that ends it: the connect that
// follows keeps them queued. They must never be shown, nor end the exchange.
struct stranger_case {
    const char* name;
    std::vector<bytes> datagrams;
    // Another host, or the peer's own host on another port, which is no
    // more the peer than any other endpoint.
    const char* host;
};

using UdpStranger = case_table<stranger_case>;

TEST_P(UdpStranger, QueuedBeforeTheConnectItIsNeverHeard)
{
    udp_scene scene;
    ASSERT_EQ("", start_udp_scene(scene));
    const scoped_socket stranger = open_udp_socket(GetParam().host, 0);
    ASSERT_TRUE(stranger.is_open());
    ASSERT_TRUE(send_datagram(scene.server.fd, endpoint_record_bytes(scene.peer_endpoint()),
                              scene.client_endpoint));
    datagram probe;
    ASSERT_TRUE(next_probe(scene, scene.peer, probe)) << describe_recent(scene.client);

    // Held, the client finds them all queued when it goes on: the peer's
    // probe first, then the stranger's datagrams.
    signal_process(scene.client, SIGSTOP);
    ASSERT_TRUE(
        wait_until([&] { return process_group_stopped(scene.client); }, CLIENT_EVENT_TIMEOUT));
    ASSERT_TRUE(send_datagram(scene.peer.fd, PROBE, scene.client_endpoint));
    for (const bytes& payload : GetParam().datagrams)
        ASSERT_TRUE(send_datagram(stranger.fd, payload, scene.client_endpoint));
    signal_process(scene.client, SIGCONT);

    datagram first;
    for (int pass = 0; pass < 100 && first.payload.size() != 8; ++pass)
        ASSERT_TRUE(
            receive_datagram_from(scene.peer, scene.client_endpoint, first, CLIENT_EVENT_TIMEOUT))
            << describe_recent(scene.client);
    // The exchange goes on and shows the peer's time, and only the peer's.
    // (The answer waits for the next cycle: a flood that fills the socket's
    // queue drops whatever comes behind it, the peer's datagrams too.)
    datagram second;
    ASSERT_TRUE(
        receive_datagram_from(scene.peer, scene.client_endpoint, second, CLIENT_EVENT_TIMEOUT))
        << describe_recent(scene.client);
    ASSERT_TRUE(send_datagram(scene.peer.fd, time_message(77), scene.client_endpoint));
    EXPECT_TRUE(wait_for_line(scene.client, "Got time 77", CLIENT_EVENT_TIMEOUT))
        << describe_recent(scene.client);
    EXPECT_EQ(1u, count_matching(scene.client.lines, GOT_TIME)) << describe_recent(scene.client);
    EXPECT_EQ(STILL_RUNNING, wait_for_exit(scene.client, milliseconds(0)))
        << describe_recent(scene.client);
    for (const std::string& line : scene.client.lines) EXPECT_NE("Failed to receive time", line);
}

std::vector<bytes> mixed_flood()
{
    std::vector<bytes> flood;
    for (int sent = 0; sent < 1000; ++sent)
        flood.push_back(sent % 2 == 0 ? bytes{} : time_message(4242424242));
    return flood;
}

INSTANTIATE_TEST_SUITE_P(
    Table, UdpStranger,
    ::testing::Values(
        stranger_case{"time_message", {time_message(4242424242)}, STRANGER_HOST},
        stranger_case{"empty", {bytes{}}, STRANGER_HOST},
        stranger_case{"flood_of_empty_and_time_messages", mixed_flood(), STRANGER_HOST},
        stranger_case{"time_message_from_the_peers_host", {time_message(4242424242)}, PEER_HOST},
        stranger_case{"empty_from_the_peers_host", {bytes{}}, PEER_HOST}),
    case_name());

// An ICMP error that names the client's flow to its peer, from any host on
// the way or forged by a stranger, during a live UDP exchange.
struct icmp_case {
    const char* name;
    icmp_message message;
};

using ForgedIcmp = case_table<icmp_case, UdpTimeExchange>;

TEST_P(ForgedIcmp, IsASilentSecondNotTheEnd)
{
    // Forged during the pause after a good exchange, the error waits for the
    // next send, which reports it.
    ASSERT_NO_FATAL_FAILURE(answer(time_message(111)));
    const datagram answered = last;
    ASSERT_TRUE(wait_for_line(scene.client, "Got time 111", CLIENT_EVENT_TIMEOUT))
        << describe_recent(scene.client);
    const int error =
        forge_icmp_error(GetParam().message, scene.client_endpoint, scene.peer_endpoint());
    if (error == EPERM || error == EACCES)
        GTEST_SKIP() << "a raw ICMP socket needs root (CAP_NET_RAW)";
    ASSERT_EQ(0, error) << std::strerror(error);

    // The exchange goes on: the next time message after the pause and a
    // silent second, and the next answer is shown. Under Wine the next send
    // does not report the error (docs/windows.md); whatever the receive then
    // reports, that cycle still lasts its second.
    ASSERT_NO_FATAL_FAILURE(next_time_message());
    if (under_wine()) {
        const datagram after_pause = last;
        ASSERT_NO_FATAL_FAILURE(next_time_message());
        EXPECT_GE(milliseconds_between(after_pause, last), PAUSE_AT_LEAST_MS)
            << "the error started the next cycle at once";
    } else {
        EXPECT_GE(milliseconds_between(answered, last), PAUSE_AND_SILENT_SECOND_AT_LEAST_MS)
            << "the error took no second of its own";
    }
    ASSERT_NO_FATAL_FAILURE(answer(time_message(222)));
    EXPECT_TRUE(wait_for_line(scene.client, "Got time 222", CLIENT_EVENT_TIMEOUT))
        << describe_recent(scene.client);
    EXPECT_EQ(STILL_RUNNING, wait_for_exit(scene.client, milliseconds(0)))
        << describe_recent(scene.client);
    for (const std::string& line : scene.client.lines) EXPECT_NE("Failed to send time", line);
}

// Each of these leaves an error on Linux (tests/robustness/icmp_errors.py):
// net unknown ENETUNREACH, host unknown EHOSTDOWN, host isolated ENONET.
INSTANTIATE_TEST_SUITE_P(
    Table, ForgedIcmp,
    ::testing::Values(icmp_case{"port_unreachable", PORT_UNREACHABLE},
                      icmp_case{"protocol_unreachable", {3, 2}},
                      icmp_case{"fragmentation_needed", {3, 4}}, icmp_case{"net_unknown", {3, 6}},
                      icmp_case{"host_unknown", {3, 7}}, icmp_case{"host_isolated", {3, 8}},
                      icmp_case{"host_prohibited", {3, 10}},
                      icmp_case{"communication_prohibited", COMMUNICATION_PROHIBITED},
                      icmp_case{"parameter_problem", {12, 0}}),
    case_name());

// strace attached to the running client, failing its sends from the
// `first`-th on (counted from the attach) with "connection refused", as a
// port-unreachable reported by the send does. Returns "" once attached, or
// why not.
std::string refuse_sends(child_process& tracer, const child_process& client, int first,
                         bool from_then_on)
{
    const std::string when = std::to_string(first) + (from_then_on ? "+" : "");
    if (!start_process(tracer, "strace",
                       {"-p", std::to_string(client.pid), "-o", "/dev/null", "-e", "trace=sendto",
                        "-e", "inject=sendto:error=ECONNREFUSED:when=" + when}))
        return "strace could not be started";
    const bool attached = wait_until(
        [&] {
            take_output(tracer);
            return tracer.stderr_text.find("attached") != std::string::npos ||
                   wait_for_exit(tracer, milliseconds(0)) != STILL_RUNNING;
        },
        CLIENT_EVENT_TIMEOUT);
    if (!attached || tracer.stderr_text.find("attached") == std::string::npos)
        return "strace did not attach: " + tracer.stderr_text;
    return "";
}

// LeakSanitizer cannot look at a program that is traced when it ends: a
// client that strace will trace runs without it.
constexpr const char* TRACEABLE = "exec env ASAN_OPTIONS=detect_leaks=0 \"$@\"";

TEST(UdpRefusedSends, EachTakesASecondAndTenEndTheExchange)
{
    if (under_wine()) GTEST_SKIP() << "strace fault injection reaches only a native client";
    udp_scene scene;
    scene.shell_line = TRACEABLE;
    ASSERT_EQ("", start_udp_scene(scene));
    datagram first;
    ASSERT_TRUE(open_udp_path(scene, first)) << describe_recent(scene.client);
    child_process tracer;
    const std::string attached = refuse_sends(tracer, scene.client, 1, true);
    if (!attached.empty()) GTEST_SKIP() << attached;
    take_output(scene.client);
    const size_t lines_before = scene.client.lines.size();
    const auto refused_from = std::chrono::steady_clock::now();

    EXPECT_EQ(0, wait_for_exit(scene.client, TEN_WAITS_TIMEOUT)) << describe_recent(scene.client);
    const auto took =
        std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - refused_from);
    // Each refusal is a miss that takes its second: nine of them and the
    // wait under way at the attach.
    EXPECT_GE(took.count(), MISSES_TAKE_AT_LEAST_MS - 1000) << describe_recent(scene.client);
    EXPECT_LE(count_matching(scene.client.lines, SENDING, lines_before), 11u)
        << describe_recent(scene.client);
    for (const std::string& line : scene.client.lines) EXPECT_NE("Failed to send time", line);
}

TEST(UdpEarlyTimeMessage, ARefusedFirstSendStillLeavesTenWaitsAfterIt)
{
    if (under_wine()) GTEST_SKIP() << "strace fault injection reaches only a native client";
    udp_scene scene;
    scene.shell_line = TRACEABLE;
    ASSERT_EQ("", start_udp_scene(scene));
    ASSERT_TRUE(send_datagram(scene.server.fd, endpoint_record_bytes(scene.peer_endpoint()),
                              scene.client_endpoint));
    datagram probe;
    ASSERT_TRUE(next_probe(scene, scene.peer, probe)) << describe_recent(scene.client);
    // Held in its lookup's wait; its next send is the exchange's first.
    signal_process(scene.client, SIGSTOP);
    ASSERT_TRUE(
        wait_until([&] { return process_group_stopped(scene.client); }, CLIENT_EVENT_TIMEOUT));
    child_process tracer;
    const std::string attached = refuse_sends(tracer, scene.client, 1, false);
    if (!attached.empty()) {
        signal_process(scene.client, SIGCONT);
        GTEST_SKIP() << attached;
    }
    // The peer's time message ends the lookup and is kept for the exchange.
    ASSERT_TRUE(send_datagram(scene.peer.fd, time_message(1234567890), scene.client_endpoint));
    signal_process(scene.client, SIGCONT);

    // The refused send is a miss; the next cycle shows the kept message,
    // which starts the count again: ten silent waits follow it.
    EXPECT_EQ(0, wait_for_exit(scene.client, milliseconds(20000))) << describe_recent(scene.client);
    EXPECT_EQ(1u, count_matching(scene.client.lines, std::regex("Got time 1234567890")))
        << describe_recent(scene.client);
    EXPECT_EQ(12u, count_matching(scene.client.lines, SENDING)) << describe_recent(scene.client);
}

// Standard streams that the client may be started with. Whatever they are,
// only probes and time messages reach the peer, and the client goes on.
struct streams_case {
    const char* name;
    const char* shell_line;  // "$@" is the client and its arguments
};

using UdpStandardStreams = case_table<streams_case>;

TEST_P(UdpStandardStreams, NeverSendLogLinesToThePeerNorEndTheClient)
{
    if (under_wine() && std::string(GetParam().shell_line).find("<&- >&-") != std::string::npos)
        GTEST_SKIP() << "under Wine a program started with both standard input and output "
                        "closed does not run; a Windows program's sockets are handles, never a "
                        "standard stream's number";
    udp_scene scene;
    scene.shell_line = GetParam().shell_line;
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

INSTANTIATE_TEST_SUITE_P(
    Table, UdpStandardStreams,
    ::testing::Values(streams_case{"output_closed", "exec \"$@\" >&-"},
                      // The closed standard input is the lowest free number.
                      streams_case{"input_and_output_closed", "exec \"$@\" <&- >&-"},
                      streams_case{"all_three_closed", "exec \"$@\" <&- >&- 2>&-"},
                      // Each line then fails to be written, and must not end the client.
                      streams_case{"output_reader_gone", "\"$@\" | :"}),
    case_name());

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
        last_message_at = std::chrono::steady_clock::now();
    }

    tcp_scene scene;
    scoped_socket connection;  // the peer's end of the punched connection
    // When the client's latest time message had reached the peer: a little
    // after the client sent it.
    std::chrono::steady_clock::time_point last_message_at;
};

TEST_F(TcpTimeExchange, MessageInPiecesIsShownOnceWhole)
{
    const std::int64_t value = 0x0102030405060708;
    const bytes message = time_message(value);
    ASSERT_TRUE(send_stream(connection.fd, bytes(message.begin(), message.begin() + 3)));
    // A piece leaves the rest of the cycle's second to wait out: the next
    // time message comes after it, and the client has taken the piece.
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

TEST_F(TcpTimeExchange, StrayBytesNeverSetThePace)
{
    // One stray byte for each time message: a piece of a message each time,
    // and a whole one of stray bytes every eighth. About one time message a
    // second either way; one that answers each piece at once sends many.
    constexpr milliseconds WINDOW{4000};
    const auto window_end = std::chrono::steady_clock::now() + WINDOW;
    int time_messages = 0;
    size_t received = 0;
    ASSERT_TRUE(send_stream(connection.fd, {0x01}));
    for (int pass = 0; pass < 1000000 && std::chrono::steady_clock::now() < window_end; ++pass) {
        take_output(scene.client);
        bytes one;
        if (!receive_stream(connection.fd, 1, one, milliseconds(5))) continue;
        if (++received % 8 != 0) continue;
        ++time_messages;
        ASSERT_TRUE(send_stream(connection.fd, {0x01}));
    }
    EXPECT_LE(time_messages, 6) << describe_recent(scene.client);
    EXPECT_GE(time_messages, 2) << describe_recent(scene.client);
    EXPECT_EQ(STILL_RUNNING, wait_for_exit(scene.client, milliseconds(0)))
        << describe_recent(scene.client);
    std::printf("one stray byte per time message: %d time messages in %lld ms\n", time_messages,
                static_cast<long long>(WINDOW.count()));
}

// How the peer's end of the punched connection goes away while the client
// waits for its answer.
enum class peer_end { close, reset };

struct tcp_end_case {
    const char* name;
    peer_end how;
    const char* last_line;  // a pattern: what the client prints before it ends with status 0
};

using TcpEnding = case_table<tcp_end_case, TcpTimeExchange>;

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
    const auto ended_after = std::chrono::duration_cast<milliseconds>(
        std::chrono::steady_clock::now() - last_message_at);
    ASSERT_FALSE(scene.client.lines.empty());
    const std::string& last_line = scene.client.lines.back();
    EXPECT_TRUE(std::regex_match(last_line, std::regex(GetParam().last_line)))
        << describe_recent(scene.client);
    if (GetParam().how == peer_end::reset && !under_wine()) {
        EXPECT_EQ("Failed to send time", last_line);
    }
    if (last_line == "Failed to send time") {
        // The receive failed first, and the connection may stay readable:
        // the rest of the cycle's second passes before the send that fails.
        // Without that wait the client sends again at once.
        EXPECT_GE(ended_after.count(), 500) << describe_recent(scene.client);
    }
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
