// The client's UDP peer lookup against a scripted server and peer on loopback:
// the probes and their pace, which datagrams it takes, drops or fails on, and
// how it ends.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/client_fixture.h"

namespace {

using namespace blackbox;

// The first probe to the peer follows the notice at once; the regular pace
// sends the next probe only after a wait of a full second.
constexpr milliseconds AT_ONCE_WINDOW{900};
// The gap between two probes that a dropped datagram must not shorten, with
// room for a slow machine.
constexpr std::int64_t PROBE_GAP_AT_LEAST_MS = 700;
constexpr int COPIES = 3;
// The longest gap between two probes, a second and room for a slow machine.
constexpr std::int64_t PROBE_GAP_AT_MOST_MS = 1300;
// The longest that the first probe to the peer may follow the notice.
constexpr std::int64_t FIRST_PROBE_TO_PEER_AT_MOST_MS = 500;

// Now on the clock of the kernel's receive time stamps (ns since 1970).
std::int64_t wall_clock_ns()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Who sends a datagram to the client, relative to the scene.
enum class sender {
    server,                     // the scripted server's endpoint: the first target
    peer,                       // the endpoint that the notice names: the second target
    server_other_port,          // the server's address, another port
    server_port_other_address,  // the server's port number, another address
    peer_other_port,            // the peer's address, another port
    stranger,                   // another host
};

struct stray_case {
    const char* name;
    sender from;
    bytes payload;
};

const bytes EMPTY = {};
const bytes FIFTEEN(15, 0x78);
const bytes SEVENTEEN(17, 0x78);
const bytes LONG_DATAGRAM(1000, 0x78);

class UdpLookup : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ("", start_udp_scene(scene));
        server_line = "Sending request to " + endpoint_text(scene.server_endpoint());
        peer_line = "Sending request to " + endpoint_text(scene.peer_endpoint());
    }

    // Sends the notice and waits for the lines of the change of target.
    void change_target()
    {
        ASSERT_TRUE(send_datagram(scene.server.fd, endpoint_record_bytes(scene.peer_endpoint()),
                                  scene.client_endpoint));
        ASSERT_TRUE(wait_for_line(scene.client,
                                  "Got peer info " + endpoint_text(scene.peer_endpoint()),
                                  CLIENT_EVENT_TIMEOUT))
            << describe_recent(scene.client);
        std::string line;
        ASSERT_TRUE(read_line(scene.client, line, CLIENT_EVENT_TIMEOUT));
        EXPECT_EQ(peer_line, line);
    }

    // The socket that sends as `from`, opened on first use.
    const scoped_socket& socket_for(sender from)
    {
        switch (from) {
            case sender::server:
                return scene.server;
            case sender::peer:
                return scene.peer;
            default:
                break;
        }
        scoped_socket& extra = extras[static_cast<int>(from)];
        if (!extra.is_open()) {
            if (from == sender::server_other_port) extra = open_udp_socket(SERVER_HOST, 0);
            if (from == sender::server_port_other_address)
                extra = open_udp_socket("127.0.0.4", port_of(scene.server));
            if (from == sender::peer_other_port) extra = open_udp_socket(PEER_HOST, 0);
            if (from == sender::stranger) extra = open_udp_socket(STRANGER_HOST, 0);
        }
        return extra;
    }

    // Expects each stray to be dropped without a probe in answer: the next
    // probe to `target` comes only once the second after the last one is out.
    void expect_dropped(const std::vector<stray_case>& strays, const scoped_socket& target)
    {
        for (const stray_case& stray : strays) {
            SCOPED_TRACE(stray.name);
            const scoped_socket& from = socket_for(stray.from);
            ASSERT_TRUE(from.is_open());
            datagram probe;
            // Right after a probe the client waits a full second for an answer.
            ASSERT_TRUE(next_probe(scene, target, probe)) << describe_recent(scene.client);
            for (int copy = 0; copy < COPIES; ++copy)
                ASSERT_TRUE(send_datagram(from.fd, stray.payload, scene.client_endpoint));
            datagram next;
            ASSERT_TRUE(next_probe(scene, target, next)) << describe_recent(scene.client);
            EXPECT_GE((next.arrival_ns - probe.arrival_ns) / 1000000, PROBE_GAP_AT_LEAST_MS)
                << "a dropped datagram drew a probe";
        }
        EXPECT_EQ(STILL_RUNNING, wait_for_exit(scene.client, milliseconds(0)))
            << describe_recent(scene.client);
    }

    // Expects every line not yet read to be `wanted`; returns how many there were.
    size_t expect_only(const std::string& wanted)
    {
        const std::vector<std::string> lines = lines_printed_so_far(scene.client);
        for (const std::string& line : lines) EXPECT_EQ(wanted, line);
        return lines.size();
    }

    udp_scene scene;
    scoped_socket extras[6];
    std::string server_line;
    std::string peer_line;
};

TEST_F(UdpLookup, ProbesTheWaitingServerAboutOnceASecondAndPrintsNothingElse)
{
    std::int64_t last_arrival = 0;
    for (int probe_number = 0; probe_number < 3; ++probe_number) {
        datagram probe;
        ASSERT_TRUE(next_probe(scene, scene.server, probe)) << describe_recent(scene.client);
        if (last_arrival != 0) {
            const std::int64_t gap_ms = (probe.arrival_ns - last_arrival) / 1000000;
            EXPECT_GE(gap_ms, 700) << "probes must wait for an answer";
            EXPECT_LE(gap_ms, 3000) << "at least one probe a second";
        }
        last_arrival = probe.arrival_ns;
    }
    // The first probe came before SetUp returned: one line per probe, at least.
    EXPECT_GE(expect_only(server_line), 4u);
}

TEST_F(UdpLookup, TakesOnlyASixteenByteDatagramFromTheServerEndpointAsTheNotice)
{
    // A stranger's notice-sized datagram would redirect the client if taken.
    const bytes strangers_notice = endpoint_record_bytes(make_endpoint(STRANGER_HOST, 9));
    expect_dropped(
        {
            {"server_one_byte", sender::server, PROBE},
            {"server_fifteen_bytes", sender::server, FIFTEEN},
            {"other_port_notice", sender::server_other_port, strangers_notice},
            {"other_address_notice", sender::server_port_other_address, strangers_notice},
            {"stranger_notice", sender::stranger, strangers_notice},
            {"peer_probe_before_notice", sender::peer, PROBE},
            // A stranger cannot end the lookup with an empty or too-long datagram.
            {"stranger_empty", sender::stranger, EMPTY},
            {"stranger_seventeen_bytes", sender::stranger, SEVENTEEN},
        },
        scene.server);
    expect_only(server_line);

    const std::int64_t notice_sent_ns = wall_clock_ns();
    ASSERT_NO_FATAL_FAILURE(change_target());
    datagram probe;
    ASSERT_TRUE(next_probe(scene, scene.peer, probe, AT_ONCE_WINDOW))
        << describe_recent(scene.client);
    EXPECT_LE((probe.arrival_ns - notice_sent_ns) / 1000000, FIRST_PROBE_TO_PEER_AT_MOST_MS)
        << "the first probe to the peer follows the notice without a wait";
}

TEST_F(UdpLookup, AStrangersDatagramInAWaitLeavesTheProbesASecondApart)
{
    // The wait after a dropped datagram is the time left until the next
    // probe is due: a whole second again would put the probes 1.5 s apart,
    // and a clock that counts whole seconds would put some 0.5 s apart.
    const scoped_socket& stranger = socket_for(sender::stranger);
    ASSERT_TRUE(stranger.is_open());
    datagram probe;
    ASSERT_TRUE(next_probe(scene, scene.server, probe)) << describe_recent(scene.client);
    const long wakes_before = voluntary_context_switches(scene.client.pid);
    std::vector<std::int64_t> gaps;
    for (int wait = 0; wait < 4; ++wait) {
        // Halfway through the wait.
        std::this_thread::sleep_for(milliseconds(500));
        ASSERT_TRUE(send_datagram(stranger.fd, PROBE, scene.client_endpoint));
        datagram next;
        ASSERT_TRUE(next_probe(scene, scene.server, next)) << describe_recent(scene.client);
        gaps.push_back((next.arrival_ns - probe.arrival_ns) / 1000000);
        probe = next;
    }
    const long wakes = voluntary_context_switches(scene.client.pid) - wakes_before;
    for (const std::int64_t gap : gaps) {
        EXPECT_GE(gap, PROBE_GAP_AT_LEAST_MS) << "a dropped datagram drew a probe";
        EXPECT_LE(gap, PROBE_GAP_AT_MOST_MS) << "a dropped datagram put off the next probe";
    }
    // About two wakes a second, for the probe and the stranger's datagram.
    // Under Wine the process has threads of its own that wake meanwhile.
    if (!runs_under_wine("CLIENT_COMMAND")) {
        EXPECT_LE(wakes, 100) << "the client woke " << wakes << " times in four waits";
    }
    std::printf("probe gaps with a stranger's datagram in each wait: %lld %lld %lld %lld ms\n",
                static_cast<long long>(gaps[0]), static_cast<long long>(gaps[1]),
                static_cast<long long>(gaps[2]), static_cast<long long>(gaps[3]));
}

// libfaketime's preload library, or "" when it is not installed.
std::string faketime_library()
{
    for (const char* path : {"/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1",
                             "/usr/lib/faketime/libfaketime.so.1"})
        if (::access(path, R_OK) == 0) return path;
    return "";
}

TEST(UdpLookupClock, AWallClockSteppedBackLeavesTheProbesAtTheirPace)
{
    // The waits are timed on a clock that only moves forward: the wall
    // clock, stepped back an hour by libfaketime, would hold the next probe
    // back for that hour.
    if (runs_under_wine("CLIENT_COMMAND"))
        GTEST_SKIP() << "libfaketime reaches only a native client";
    const std::string library = faketime_library();
    if (library.empty()) GTEST_SKIP() << "libfaketime is not installed";
    char offset_file[] = "/tmp/client_faketime_XXXXXX";
    const int offset_fd = ::mkstemp(offset_file);
    ASSERT_GE(offset_fd, 0);
    ASSERT_EQ(2, ::write(offset_fd, "+0", 2));
    ::close(offset_fd);
    // The sanitizer's run-time must otherwise come first among the libraries.
    const std::string shell_line = std::string("exec env LD_PRELOAD=") + library +
                                   " FAKETIME_TIMESTAMP_FILE=" + offset_file +
                                   " FAKETIME_NO_CACHE=1 FAKETIME_DONT_FAKE_MONOTONIC=1"
                                   " ASAN_OPTIONS=verify_asan_link_order=0 \"$@\"";
    udp_scene scene;
    scene.shell_line = shell_line.c_str();
    ASSERT_EQ("", start_udp_scene(scene));
    datagram probe;
    ASSERT_TRUE(next_probe(scene, scene.server, probe)) << describe_recent(scene.client);

    std::ofstream(offset_file) << "-3600";
    int probes = 0;
    const auto window_end = std::chrono::steady_clock::now() + milliseconds(3500);
    for (int pass = 0; pass < 100 && std::chrono::steady_clock::now() < window_end; ++pass) {
        const auto left =
            std::chrono::duration_cast<milliseconds>(window_end - std::chrono::steady_clock::now());
        if (next_probe(scene, scene.server, probe, left)) ++probes;
    }
    ::unlink(offset_file);
    EXPECT_GE(probes, 3) << describe_recent(scene.client);
    EXPECT_LE(probes, 5) << describe_recent(scene.client);
}

TEST_F(UdpLookup, AfterTheNoticeProbesThePeerFromTheSamePortAndDropsAllOthers)
{
    ASSERT_NO_FATAL_FAILURE(change_target());
    // next_probe only takes probes from client_endpoint, where the probes to
    // the server came from.
    datagram probe;
    ASSERT_TRUE(next_probe(scene, scene.peer, probe)) << describe_recent(scene.client);
    // Probes to the server sent before the notice came are all there by now.
    for (int pass = 0; pass < 100 && data_waiting(scene.server.fd); ++pass)
        ASSERT_TRUE(receive_datagram(scene.server.fd, probe, CLIENT_EVENT_TIMEOUT));

    const bytes second_notice = endpoint_record_bytes(make_endpoint(STRANGER_HOST, 9));
    expect_dropped(
        {
            {"second_notice", sender::server, second_notice},
            {"server_probe", sender::server, PROBE},
            {"peer_other_port", sender::peer_other_port, PROBE},
            {"stranger_probe", sender::stranger, PROBE},
            {"stranger_empty", sender::stranger, EMPTY},
            {"stranger_long", sender::stranger, LONG_DATAGRAM},
        },
        scene.peer);
    expect_only(peer_line);
    // Nothing went back to the server once the target changed.
    EXPECT_FALSE(data_waiting(scene.server.fd));
}

// Datagrams that the lookup drops, from a careless or hostile network, must
// not set its pace: over a few seconds it sends about one probe a second,
// prints one line for each, and uses next to no CPU.
enum class notice_names {
    scripted_peer,           // the scene's peer
    own_port_any_address,    // 0.0.0.0 and the client's own port: it probes itself
    own_port_other_address,  // another local address and the client's own port
};

enum class disturbance {
    none,
    stranger_flood,       // a stranger sends 20,000 datagrams
    peer_answers_astray,  // each probe is answered from another address than the peer's
};

struct hostile_case {
    const char* name;
    notice_names notice;
    disturbance disturb;
};

using UdpLookupPace = case_table<hostile_case, UdpLookup>;

TEST_P(UdpLookupPace, DroppedDatagramsDrawNoProbes)
{
    const hostile_case& c = GetParam();
    const unsigned short own_port = ntohs(scene.client_endpoint.sin_port);
    const sockaddr_in target = c.notice == notice_names::scripted_peer ? scene.peer_endpoint()
                               : c.notice == notice_names::own_port_any_address
                                   ? make_endpoint("0.0.0.0", own_port)
                                   : make_endpoint(PEER_HOST, own_port);
    ASSERT_TRUE(
        send_datagram(scene.server.fd, endpoint_record_bytes(target), scene.client_endpoint));
    ASSERT_TRUE(
        wait_for_line(scene.client, "Got peer info " + endpoint_text(target), CLIENT_EVENT_TIMEOUT))
        << describe_recent(scene.client);
    const double cpu_before = process_group_cpu_seconds(scene.client);

    // From the peer's address, its port: only the address is wrong.
    const scoped_socket astray = open_udp_socket("127.0.0.4", port_of(scene.peer));
    const scoped_socket stranger = open_udp_socket(STRANGER_HOST, 0);
    ASSERT_TRUE(astray.is_open() && stranger.is_open());
    if (c.disturb == disturbance::stranger_flood) {
        for (int sent = 0; sent < 20000; ++sent)
            send_datagram(stranger.fd, sent % 2 == 0 ? PROBE : time_message(sent),
                          scene.client_endpoint);
    }

    constexpr milliseconds WINDOW{3000};
    const auto window_end = std::chrono::steady_clock::now() + WINDOW;
    int probes = 0;
    int other_datagrams = 0;
    datagram received;
    for (int pass = 0; pass < 100000 && std::chrono::steady_clock::now() < window_end; ++pass) {
        const auto left =
            std::chrono::duration_cast<milliseconds>(window_end - std::chrono::steady_clock::now());
        // Takes what the client printed, so that it never waits on a full pipe.
        wait_for_exit(scene.client, milliseconds(1));
        if (!receive_datagram_from(scene.peer, scene.client_endpoint, received,
                                   std::min(left, milliseconds(5))))
            continue;
        if (received.payload != PROBE) {
            ++other_datagrams;
            continue;
        }
        ++probes;
        if (c.disturb == disturbance::peer_answers_astray)
            send_datagram(astray.fd, PROBE, scene.client_endpoint);
    }
    const double cpu_seconds = process_group_cpu_seconds(scene.client) - cpu_before;

    EXPECT_EQ(STILL_RUNNING, wait_for_exit(scene.client, milliseconds(0)))
        << describe_recent(scene.client);
    // The first probe to the new target, and about one a second after it.
    const size_t lines = expect_only("Sending request to " + endpoint_text(target));
    EXPECT_GE(lines, 2u) << describe_recent(scene.client);
    EXPECT_LE(lines, 8u) << describe_recent(scene.client);
    if (c.notice == notice_names::scripted_peer) {
        EXPECT_GE(probes, 2);
        EXPECT_LE(probes, 8);
    }
    EXPECT_EQ(0, other_datagrams);
    // A client that answers what it drops uses a whole core.
    EXPECT_LT(cpu_seconds, 1.0) << describe_recent(scene.client);
    std::printf("%s: %zu probes and %.3f s of CPU in %lld ms\n", c.name, lines, cpu_seconds,
                static_cast<long long>(WINDOW.count()));
}

INSTANTIATE_TEST_SUITE_P(
    Table, UdpLookupPace,
    ::testing::Values(hostile_case{"notice_names_own_port_on_any_address",
                                   notice_names::own_port_any_address, disturbance::none},
                      hostile_case{"notice_names_own_port_on_another_address",
                                   notice_names::own_port_other_address, disturbance::none},
                      hostile_case{"stranger_floods_it", notice_names::scripted_peer,
                                   disturbance::stranger_flood},
                      hostile_case{"peer_answers_from_another_address", notice_names::scripted_peer,
                                   disturbance::peer_answers_astray}),
    case_name());

struct ending_case {
    const char* name;
    bytes payload;
    // A time message is the answer of the exchange's first cycle.
    const char* shown_as;
};

using UdpLookupEnding = case_table<ending_case, UdpLookup>;

bytes twelve_bytes()
{
    bytes payload = time_message(1234567890);
    payload.insert(payload.end(), 4, 0x00);
    return payload;
}

TEST_P(UdpLookupEnding, FirstDatagramFromThePeerEndsItAndOnlyATimeMessageIsShown)
{
    ASSERT_NO_FATAL_FAILURE(change_target());
    datagram probe;
    ASSERT_TRUE(next_probe(scene, scene.peer, probe)) << describe_recent(scene.client);
    ASSERT_TRUE(send_datagram(scene.peer.fd, GetParam().payload, scene.client_endpoint));

    // The time exchange begins on the same port, now connected to the peer.
    std::string line;
    std::smatch value;
    const std::regex sending("Sending current time (-?\\d+)");
    ASSERT_TRUE(wait_for_line_matching(scene.client, sending, CLIENT_EVENT_TIMEOUT, &line))
        << describe_recent(scene.client);
    datagram first;
    for (int pass = 0; pass < 100 && first.payload.size() != 8; ++pass)
        ASSERT_TRUE(
            receive_datagram_from(scene.peer, scene.client_endpoint, first, CLIENT_EVENT_TIMEOUT));
    std::int64_t sent = 0;
    ASSERT_TRUE(read_time_message(first.payload, sent));
    ASSERT_TRUE(std::regex_match(line, value, sending));
    EXPECT_EQ(std::to_string(sent), value[1].str());
    EXPECT_NEAR(static_cast<double>(std::time(nullptr)), static_cast<double>(sent), 60.0)
        << "seconds since 1970";

    // A time message is shown as the first cycle's answer and followed by
    // the pause; a probe is no answer, and the first wait passes in silence.
    if (GetParam().shown_as != nullptr) {
        ASSERT_TRUE(read_line(scene.client, line, CLIENT_EVENT_TIMEOUT))
            << describe_recent(scene.client);
        EXPECT_EQ(GetParam().shown_as, line);
    }
    ASSERT_TRUE(read_line(scene.client, line, CLIENT_EVENT_TIMEOUT))
        << describe_recent(scene.client);
    EXPECT_TRUE(std::regex_match(line, sending)) << line;
    datagram second;
    ASSERT_TRUE(
        receive_datagram_from(scene.peer, scene.client_endpoint, second, CLIENT_EVENT_TIMEOUT));
    EXPECT_GE((second.arrival_ns - first.arrival_ns) / 1000000, PROBE_GAP_AT_LEAST_MS)
        << "a second passes between the first two time messages";
    size_t shown = 0;
    for (const std::string& earlier : scene.client.lines)
        shown += earlier.find("Got time") != std::string::npos ? 1 : 0;
    EXPECT_EQ(GetParam().shown_as != nullptr ? 1u : 0u, shown) << describe_recent(scene.client);
}

INSTANTIATE_TEST_SUITE_P(Table, UdpLookupEnding,
                         ::testing::Values(ending_case{"probe", PROBE, nullptr},
                                           ending_case{"time_message", time_message(1234567890),
                                                       "Got time 1234567890"},
                                           // Its first 8 bytes are no time message.
                                           ending_case{"twelve_bytes", twelve_bytes(), nullptr}),
                         case_name());

struct failure_case {
    const char* name;
    bool after_notice;  // sent by the peer after the notice, else by the server before it
    bytes payload;
};

using UdpLookupFailure = case_table<failure_case, UdpLookup>;

TEST_P(UdpLookupFailure, EmptyOrTooLongDatagramFromTheTargetEndsIt)
{
    const failure_case& c = GetParam();
    if (c.after_notice) {
        ASSERT_NO_FATAL_FAILURE(change_target());
    }
    const scoped_socket& target = c.after_notice ? scene.peer : scene.server;
    datagram probe;
    ASSERT_TRUE(next_probe(scene, target, probe)) << describe_recent(scene.client);
    lines_printed_so_far(scene.client);

    ASSERT_TRUE(send_datagram(target.fd, c.payload, scene.client_endpoint));
    EXPECT_EQ(0, wait_for_exit(scene.client, CLIENT_EVENT_TIMEOUT))
        << describe_recent(scene.client);
    // Lines of probes sent before the datagram arrived may come first.
    std::vector<std::string> lines = unread_lines(scene.client);
    ASSERT_FALSE(lines.empty()) << describe_recent(scene.client);
    EXPECT_EQ("Failed to receive a response", lines.back());
    lines.pop_back();
    for (const std::string& line : lines) EXPECT_EQ(c.after_notice ? peer_line : server_line, line);
    EXPECT_EQ("", scene.client.stderr_text);
}

INSTANTIATE_TEST_SUITE_P(Table, UdpLookupFailure,
                         ::testing::Values(failure_case{"server_empty", false, EMPTY},
                                           failure_case{"server_seventeen_bytes", false, SEVENTEEN},
                                           failure_case{"server_long", false, LONG_DATAGRAM},
                                           failure_case{"peer_empty", true, EMPTY},
                                           failure_case{"peer_seventeen_bytes", true, SEVENTEEN}),
                         case_name());

}  // namespace
