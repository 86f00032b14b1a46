// The client's TCP hole punch against a scripted server and peer on loopback:
// the control connection and its notice, the connector and the listener on
// the endpoint that the server saw, the release, and the failures.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/client_fixture.h"

namespace {

using namespace blackbox;

const std::regex ANY_NUMBER_FAILURE("Connection failed -?\\d+");

// True when the programs under test run under Wine (a command prefix).
bool under_wine() { return runs_under_wine("CLIENT_COMMAND"); }

// Lets the client open `room` more descriptors from now on. False when its
// limit cannot be changed.
bool limit_descriptors(const child_process& client, int room, rlimit& original)
{
    const int lowest_free = lowest_free_descriptor(client.pid);
    if (lowest_free < 0 || ::prlimit(client.pid, RLIMIT_NOFILE, nullptr, &original) != 0)
        return false;
    rlimit tight = original;
    tight.rlim_cur = static_cast<rlim_t>(lowest_free + room);
    return ::prlimit(client.pid, RLIMIT_NOFILE, &tight, nullptr) == 0;
}

class TcpPunch : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ("", start_tcp_scene(scene));
        server_line = "Connecting to server " + endpoint_text(scene.server_endpoint());
    }

    // Reads the next line and expects it to be `wanted`.
    void expect_line(const std::string& wanted)
    {
        std::string line;
        ASSERT_TRUE(read_line(scene.client, line, CLIENT_EVENT_TIMEOUT))
            << "waiting for \"" << wanted << "\"\n"
            << describe_recent(scene.client);
        EXPECT_EQ(wanted, line);
    }

    // Expects the control connection to end without a byte from the client:
    // closing it is the release.
    void expect_release()
    {
        bytes received;
        EXPECT_TRUE(wait_for_stream_end(scene.control.fd, received, CLIENT_EVENT_TIMEOUT));
        EXPECT_TRUE(received.empty());
    }

    // Expects the client's first time message on its end of the punched connection.
    void expect_time_message(const scoped_socket& connection)
    {
        bytes message;
        EXPECT_TRUE(receive_stream(connection.fd, 8, message, CLIENT_EVENT_TIMEOUT))
            << describe_recent(scene.client);
        EXPECT_TRUE(wait_for_line_matching(scene.client, std::regex("Sending current time -?\\d+"),
                                           CLIENT_EVENT_TIMEOUT))
            << describe_recent(scene.client);
    }

    tcp_scene scene;
    std::string server_line;
};

TEST(TcpControlConnect, RefusedConnectReportsTheErrorAndEndsWithStatus0)
{
    // Bound but not listening: the connect is refused.
    scoped_socket reserved = open_tcp_socket(SERVER_HOST, 0, false);
    ASSERT_TRUE(reserved.is_open());
    const std::string port = std::to_string(port_of(reserved));
    child_process client;
    ASSERT_TRUE(start_client(client, {SERVER_HOST, port, "TCP"}))
        << "CLIENT_COMMAND names the client";
    EXPECT_EQ(0, wait_for_exit(client, CLIENT_START_TIMEOUT)) << describe_recent(client);
    ASSERT_EQ(2u, client.lines.size()) << describe_recent(client);
    EXPECT_EQ("Connecting to server 127.0.0.1:" + port, client.lines[0]);
    EXPECT_TRUE(std::regex_match(client.lines[1], std::regex("Connection to server failed -?\\d+")))
        << client.lines[1];
    EXPECT_EQ("", client.stderr_text);
}

struct early_close_case {
    const char* name;
    size_t notice_bytes;  // sent before the server closes
};

using TcpEarlyClose = case_table<early_close_case, TcpPunch>;

TEST_P(TcpEarlyClose, ServerClosingBeforeTheWholeNoticeEndsIt)
{
    const bytes notice = endpoint_record_bytes(make_endpoint(PEER_HOST, 9));
    ASSERT_TRUE(send_stream(
        scene.control.fd,
        bytes(notice.begin(), notice.begin() + static_cast<long>(GetParam().notice_bytes))));
    scene.control.close();
    EXPECT_EQ(0, wait_for_exit(scene.client, CLIENT_EVENT_TIMEOUT))
        << describe_recent(scene.client);
    ASSERT_EQ(2u, scene.client.lines.size()) << describe_recent(scene.client);
    EXPECT_EQ(server_line, scene.client.lines[0]);
    EXPECT_TRUE(std::regex_match(scene.client.lines[1],
                                 std::regex("Failed to receive peer address -?\\d+")))
        << scene.client.lines[1];
}

// A part of a notice is no endpoint: the client must not connect to it.
INSTANTIATE_TEST_SUITE_P(Table, TcpEarlyClose,
                         ::testing::Values(early_close_case{"nothing", 0},
                                           early_close_case{"ten_bytes", 10}),
                         case_name());

struct notice_case {
    const char* name;
    size_t first_piece;  // bytes of the notice sent before a pause; 16: all at once
};

using TcpConnector = case_table<notice_case, TcpPunch>;

TEST_P(TcpConnector, ReachesTheListeningPeerFromTheEndpointTheServerSaw)
{
    scene.peer = open_tcp_socket(PEER_HOST, 0, true);
    ASSERT_TRUE(scene.peer.is_open());
    const bytes notice = endpoint_record_bytes(scene.peer_endpoint());
    const auto split = notice.begin() + static_cast<long>(GetParam().first_piece);
    ASSERT_TRUE(send_stream(scene.control.fd, bytes(notice.begin(), split)));
    if (split != notice.end()) {
        // Long enough for the client's first receive to return the first piece alone.
        std::this_thread::sleep_for(milliseconds(200));
        ASSERT_TRUE(send_stream(scene.control.fd, bytes(split, notice.end())));
    }

    sockaddr_in from;
    const scoped_socket connection = accept_connection(scene.peer, from, CLIENT_EVENT_TIMEOUT);
    ASSERT_TRUE(connection.is_open()) << describe_recent(scene.client);
    EXPECT_EQ(endpoint_text(scene.client_endpoint), endpoint_text(from))
        << "the connector shares the control connection's endpoint";

    expect_line(server_line);
    expect_line("Connecting to " + endpoint_text(scene.peer_endpoint()));
    expect_line("Connection succeeded");
    expect_release();
    expect_time_message(connection);
}

INSTANTIATE_TEST_SUITE_P(Table, TcpConnector,
                         ::testing::Values(notice_case{"whole_notice", 16},
                                           notice_case{"notice_in_two_pieces", 7}),
                         case_name());

// How the client is held while the peer and a stranger connect to it.
enum class hold {
    // Stopped by a signal: it may go on at its wait or at its next connect.
    stopped,
    // Blocked writing "Connecting to", the line right before a connect, to
    // its full output pipe. That connect fails at once (the peer's connection
    // holds the address pair), and the client must then look at the listener.
    blocked_on_output,
};

// Fills the client's output pipe while it waits after a refused connect, so
// that its next line is "Connecting to": its last line was "Connection
// failed" and the pipe was empty when the filler went in. False when that
// moment is not caught within a few refusals.
bool fill_output_after_a_refusal(child_process& client)
{
    for (int refusal = 0; refusal < 5; ++refusal) {
        if (!wait_for_line(client, "Connection failed", CLIENT_EVENT_TIMEOUT)) return false;
        if (unread_lines(client).empty() && client.stdout_partial.empty() &&
            fill_empty_output(client))
            return true;
    }
    return false;
}

struct listener_case {
    const char* name;
    hold how;
    // Where the stranger connects from: another host, or the peer's own host
    // on another port, which is no more the peer than any other endpoint.
    const char* stranger_host;
};

using TcpListener = case_table<listener_case, TcpPunch>;

TEST_P(TcpListener, TakesThePeersConnectionAndClosesAStrangersSilently)
{
    // Bound but not listening: every connect of the client is refused, so
    // its connector is not half-open toward the peer while it is held, and
    // the peer's connection reaches the listener.
    scene.peer = open_tcp_socket(PEER_HOST, 0, false);
    ASSERT_TRUE(scene.peer.is_open());
    const std::string peer_text = endpoint_text(scene.peer_endpoint());
    ASSERT_TRUE(send_stream(scene.control.fd, endpoint_record_bytes(scene.peer_endpoint())));
    expect_line(server_line);
    expect_line("Connecting to " + peer_text);

    if (GetParam().how == hold::stopped) {
        signal_process(scene.client, SIGSTOP);
        ASSERT_TRUE(
            wait_until([&] { return process_group_stopped(scene.client); }, CLIENT_EVENT_TIMEOUT));
    } else {
        // Nothing reads the client's output until the connections are made.
        ASSERT_TRUE(fill_output_after_a_refusal(scene.client)) << describe_recent(scene.client);
        ASSERT_TRUE(
            wait_until([&] { return blocked_on_full_output(scene.client); }, CLIENT_EVENT_TIMEOUT))
            << "the client waits at most a second before its next connect\n"
            << describe_recent(scene.client);
    }
    // The kernel completes both connections and queues them for accept.
    const scoped_socket stranger =
        connect_tcp(GetParam().stranger_host, scene.client_endpoint, CLIENT_EVENT_TIMEOUT);
    const bool peer_connected =
        connect_bound(scene.peer, scene.client_endpoint, CLIENT_EVENT_TIMEOUT);
    if (GetParam().how == hold::stopped) signal_process(scene.client, SIGCONT);
    ASSERT_TRUE(stranger.is_open());
    ASSERT_TRUE(peer_connected);

    ASSERT_TRUE(
        wait_for_line(scene.client, "Accepted connection from " + peer_text, CLIENT_EVENT_TIMEOUT))
        << describe_recent(scene.client);
    bytes from_client;
    EXPECT_TRUE(wait_for_stream_end(stranger.fd, from_client, CLIENT_EVENT_TIMEOUT));
    EXPECT_TRUE(from_client.empty());
    expect_release();
    expect_time_message(scene.peer);

    // Between the first connect and the accepted peer: only the connector's
    // own lines, nothing about the stranger.
    const std::vector<std::string>& lines = scene.client.lines;
    const std::regex connector_line("Connecting to " + peer_text +
                                    "|Connection failed|Connection failed -?\\d+");
    const auto accepted =
        std::find(lines.begin(), lines.end(), "Accepted connection from " + peer_text);
    auto after_filler = lines.begin() + 2;
    for (auto line = lines.begin() + 2; line != accepted; ++line) {
        if (is_output_filler(*line)) {
            after_filler = line + 1;
            continue;
        }
        ASSERT_TRUE(std::regex_match(*line, connector_line)) << *line;
    }

    if (GetParam().how == hold::blocked_on_output) {
        // The held line, then connects that fail at once, each followed by a
        // look at the listener, until the peer's connection is taken.
        ASSERT_GE(accepted - after_filler, 2) << describe_recent(scene.client);
        EXPECT_EQ(0, (accepted - after_filler) % 2) << describe_recent(scene.client);
        EXPECT_EQ("Connecting to " + peer_text, *after_filler);
        for (auto line = after_filler + 1; line < accepted; line += 2)
            EXPECT_TRUE(std::regex_match(*line, ANY_NUMBER_FAILURE)) << *line;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, TcpListener,
    ::testing::Values(listener_case{"stopped", hold::stopped, STRANGER_HOST},
                      listener_case{"blocked_on_output", hold::blocked_on_output, STRANGER_HOST},
                      listener_case{"stranger_on_the_peers_host", hold::stopped, PEER_HOST}),
    case_name());

TEST(TcpInheritedDescriptors, AConnectionThatFitsNoSocketSetIsClosedAndThePunchGoesOn)
{
    if (under_wine())
        GTEST_SKIP() << "a Windows program's sockets are handles, which any socket set holds";
    // The control connection, the listener and the connector take 1021 to
    // 1023, the last numbers that a socket set holds; the next connection
    // that the listener takes would be 1024.
    tcp_scene scene;
    scene.descriptors_taken_up_to = 1020;
    ASSERT_EQ("", start_tcp_scene(scene));
    // Bound but not listening: every connect of the client is refused, so
    // the peer's own connection reaches the listener.
    scene.peer = open_tcp_socket(PEER_HOST, 0, false);
    ASSERT_TRUE(scene.peer.is_open());
    const std::string connecting = "Connecting to " + endpoint_text(scene.peer_endpoint());
    ASSERT_TRUE(send_stream(scene.control.fd, endpoint_record_bytes(scene.peer_endpoint())));
    ASSERT_TRUE(wait_for_line(scene.client, connecting, CLIENT_EVENT_TIMEOUT))
        << describe_recent(scene.client);
    ASSERT_EQ(1024, lowest_free_descriptor(scene.client.pid)) << describe_recent(scene.client);

    // Held, so that its connector is not half-open toward the peer: the
    // kernel completes the peer's connection and queues it for accept.
    signal_process(scene.client, SIGSTOP);
    ASSERT_TRUE(
        wait_until([&] { return process_group_stopped(scene.client); }, CLIENT_EVENT_TIMEOUT));
    const bool peer_connected =
        connect_bound(scene.peer, scene.client_endpoint, CLIENT_EVENT_TIMEOUT);
    signal_process(scene.client, SIGCONT);
    ASSERT_TRUE(peer_connected);

    // Taken as 1024, it is closed unanswered, even though it is the peer's,
    // and the punch goes on.
    bytes from_client;
    EXPECT_TRUE(wait_for_stream_end(scene.peer.fd, from_client, CLIENT_EVENT_TIMEOUT))
        << describe_recent(scene.client);
    EXPECT_TRUE(from_client.empty());
    EXPECT_TRUE(wait_for_line(scene.client, connecting, CLIENT_EVENT_TIMEOUT))
        << describe_recent(scene.client);
    EXPECT_EQ(STILL_RUNNING, wait_for_exit(scene.client, milliseconds(0)))
        << describe_recent(scene.client);
    for (const std::string& line : scene.client.lines)
        EXPECT_EQ(std::string::npos, line.find("Accepted connection")) << line;
}

struct refusal_case {
    const char* name;
    // A stranger connects to the client's listener again and again meanwhile:
    // its connections are closed, and must not cut the pause short.
    bool stranger_keeps_connecting;
};

using TcpRefusals = case_table<refusal_case, TcpPunch>;

TEST_P(TcpRefusals, ConnectsRefusedInTheBackgroundArePacedAndGoOnWithoutEnd)
{
    // Bound but not listening: every connect is answered with a reset.
    scene.peer = open_tcp_socket(PEER_HOST, 0, false);
    ASSERT_TRUE(scene.peer.is_open());
    const std::string connecting = "Connecting to " + endpoint_text(scene.peer_endpoint());
    ASSERT_TRUE(send_stream(scene.control.fd, endpoint_record_bytes(scene.peer_endpoint())));
    expect_line(server_line);
    expect_line(connecting);

    // Connecting again at once after each reset makes tens of thousands of
    // connects in this time; a tenth of a second on the listener in between,
    // about thirty-five.
    const auto end = std::chrono::steady_clock::now() + milliseconds(3500);
    int connects = 1;
    int strangers = 0;
    for (int pass = 0; pass < 100000 && std::chrono::steady_clock::now() < end; ++pass) {
        if (GetParam().stranger_keeps_connecting) {
            // The kernel completes the connection; the client's accept takes it.
            const scoped_socket stranger =
                connect_tcp(STRANGER_HOST, scene.client_endpoint, CLIENT_EVENT_TIMEOUT);
            if (stranger.is_open()) ++strangers;
        }
        // Takes what the client printed meanwhile, so that it never waits on
        // a full pipe.
        wait_for_exit(scene.client, milliseconds(GetParam().stranger_keeps_connecting ? 2 : 20));
        for (const std::string& line : unread_lines(scene.client)) {
            if (line == connecting) {
                ++connects;
            } else {
                ASSERT_EQ("Connection failed", line) << describe_recent(scene.client);
            }
        }
    }
    EXPECT_LE(connects, 100) << describe_recent(scene.client);
    EXPECT_GE(connects, 2) << "a refused connect is followed by a new one\n"
                           << describe_recent(scene.client);
    if (GetParam().stranger_keeps_connecting) {
        EXPECT_GE(strangers, connects) << "the stranger connected less often than the client";
    }
    ASSERT_EQ(STILL_RUNNING, wait_for_exit(scene.client, milliseconds(0)))
        << "refusals in the background do not count toward the limit\n"
        << describe_recent(scene.client);

    // Still connecting: once the peer listens, the next attempt reaches it.
    ASSERT_EQ(0, ::listen(scene.peer.fd, 1));
    sockaddr_in from;
    const scoped_socket connection = accept_connection(scene.peer, from, CLIENT_EVENT_TIMEOUT);
    ASSERT_TRUE(connection.is_open()) << describe_recent(scene.client);
    EXPECT_EQ(endpoint_text(scene.client_endpoint), endpoint_text(from));
    EXPECT_TRUE(wait_for_line(scene.client, "Connection succeeded", CLIENT_EVENT_TIMEOUT))
        << describe_recent(scene.client);
    expect_release();
    expect_time_message(connection);
}

INSTANTIATE_TEST_SUITE_P(Table, TcpRefusals,
                         ::testing::Values(refusal_case{"alone", false},
                                           refusal_case{"stranger_keeps_connecting", true}),
                         case_name());

struct no_room_case {
    const char* name;
    int room;  // descriptors left once the notice has come
};

using TcpNoDescriptors = case_table<no_room_case, TcpPunch>;

TEST_P(TcpNoDescriptors, ASocketThatCannotBeMadeIsReportedAndEndsIt)
{
    if (under_wine())
        GTEST_SKIP() << "a Windows program's sockets are descriptors of the wineserver, which "
                        "a limit on the program's own process does not reach";
    rlimit original;
    ASSERT_TRUE(limit_descriptors(scene.client, GetParam().room, original));
    ASSERT_TRUE(send_stream(scene.control.fd, endpoint_record_bytes(make_endpoint(PEER_HOST, 9))));

    EXPECT_EQ(0, wait_for_exit(scene.client, CLIENT_EVENT_TIMEOUT))
        << describe_recent(scene.client);
    const std::vector<std::string> expected = {server_line,
                                               "Failed to bind socket " + std::to_string(EMFILE)};
    EXPECT_EQ(expected, scene.client.lines) << describe_recent(scene.client);
    expect_release();
}

INSTANTIATE_TEST_SUITE_P(Table, TcpNoDescriptors,
                         ::testing::Values(no_room_case{"no_room_for_the_listener", 0},
                                           no_room_case{"no_room_for_the_connector", 1}),
                         case_name());

TEST_F(TcpPunch, FailingAcceptsNeitherSpinNorEndIt)
{
    if (under_wine())
        GTEST_SKIP() << "a Windows program's sockets are descriptors of the wineserver, which "
                        "a limit on the program's own process does not reach";
    // Bound but not listening: every connect is refused in the background.
    scene.peer = open_tcp_socket(PEER_HOST, 0, false);
    ASSERT_TRUE(scene.peer.is_open());
    ASSERT_TRUE(send_stream(scene.control.fd, endpoint_record_bytes(scene.peer_endpoint())));
    expect_line(server_line);
    expect_line("Connecting to " + endpoint_text(scene.peer_endpoint()));

    // No room for one more descriptor: a stranger's connection waits on the
    // listener, and every accept fails while it is there.
    rlimit original;
    ASSERT_TRUE(limit_descriptors(scene.client, 0, original));
    const scoped_socket stranger =
        connect_tcp(STRANGER_HOST, scene.client_endpoint, CLIENT_EVENT_TIMEOUT);
    ASSERT_TRUE(stranger.is_open());
    const double cpu_before = process_group_cpu_seconds(scene.client);
    const auto window_end = std::chrono::steady_clock::now() + milliseconds(3000);
    for (int pass = 0; pass < 1000 && std::chrono::steady_clock::now() < window_end; ++pass) {
        wait_for_exit(scene.client, milliseconds(20));
        unread_lines(scene.client);
    }
    const double cpu_seconds = process_group_cpu_seconds(scene.client) - cpu_before;
    ASSERT_EQ(STILL_RUNNING, wait_for_exit(scene.client, milliseconds(0)))
        << describe_recent(scene.client);
    // A punch that retries the accept at once uses a whole core; one that
    // pauses a tenth of a second after each, next to nothing.
    EXPECT_LT(cpu_seconds, 0.05);
    std::printf("descriptors exhausted: %.3f s of CPU in 3 s\n", cpu_seconds);

    // Descriptors free again: the stranger is closed, and the punch goes on.
    ASSERT_EQ(0, ::prlimit(scene.client.pid, RLIMIT_NOFILE, &original, nullptr));
    bytes from_client;
    EXPECT_TRUE(wait_for_stream_end(stranger.fd, from_client, CLIENT_EVENT_TIMEOUT));
    ASSERT_EQ(0, ::listen(scene.peer.fd, 1));
    sockaddr_in from;
    const scoped_socket connection = accept_connection(scene.peer, from, CLIENT_EVENT_TIMEOUT);
    ASSERT_TRUE(connection.is_open()) << describe_recent(scene.client);
    EXPECT_TRUE(wait_for_line(scene.client, "Connection succeeded", CLIENT_EVENT_TIMEOUT))
        << describe_recent(scene.client);
    expect_release();
    expect_time_message(connection);
}

TEST_F(TcpPunch, TenImmediateConnectFailuresEndItAndTheEntryClosesTheControlConnection)
{
    // A notice whose family is not IPv4: every connect fails at once, and
    // nothing leaves the machine.
    sockaddr_in unusable = make_endpoint(PEER_HOST, 9);
    unusable.sin_family = 0xffff;
    ASSERT_TRUE(send_stream(scene.control.fd, endpoint_record_bytes(unusable)));

    EXPECT_EQ(0, wait_for_exit(scene.client, CLIENT_EVENT_TIMEOUT))
        << describe_recent(scene.client);
    const std::vector<std::string>& lines = scene.client.lines;
    ASSERT_EQ(21u, lines.size()) << describe_recent(scene.client);
    EXPECT_EQ(server_line, lines[0]);
    for (size_t attempt = 0; attempt < 10; ++attempt) {
        EXPECT_EQ("Connecting to 127.0.0.2:9", lines[1 + 2 * attempt]);
        EXPECT_TRUE(std::regex_match(lines[2 + 2 * attempt], ANY_NUMBER_FAILURE))
            << lines[2 + 2 * attempt];
    }
    expect_release();
}

}  // namespace
