// The rendezvous server run as a black box over loopback: the lines it prints,
// the bytes it sends, when it ends and with which status. 127.0.0.2, .3 and .4
// stand for the clients' hosts; the server is reached at 127.0.0.1:4567.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "support/case_table.h"
#include "support/child_process.h"
#include "support/loopback_sockets.h"
#include "support/server_up.h"
#include "support/socket_table.h"

namespace {

using namespace blackbox;

constexpr milliseconds START_TIMEOUT = SERVER_START_TIMEOUT;
constexpr milliseconds EVENT_TIMEOUT{5000};
// How long a server that must go on waiting is watched before the next step.
constexpr milliseconds STILL_WAITING_WINDOW{300};
// The longest that a run waits for the two TCP releases, from its notices on.
constexpr milliseconds RELEASE_WAIT_BOUND{3000};

// A client's host, by its address.
struct host {
    const char* address;
};

const host HOST_A = {"127.0.0.2"};
const host HOST_B = {"127.0.0.3"};
const host HOST_C = {"127.0.0.4"};

const bytes PROBE = {0x78};
const bytes TWO_PROBE_BYTES = {0x78, 0x78};
const bytes WRONG_BYTE = {0x79};
const bytes ZERO_BYTE = {0x00};
const bytes EMPTY = {};
// Starts with the probe byte: a receive that cut it to one byte would take it for a probe.
const bytes LONG_PROBE_BYTES(1500, 0x78);
const bytes LARGEST_DATAGRAM(65507, 0x78);

// The server's host has many addresses: 127.0.0.0/8 is local. The kernel
// answers from 127.0.0.1 unless told otherwise.
constexpr const char* SERVER_ADDRESS = "127.0.0.1";

sockaddr_in server_endpoint(const char* address = SERVER_ADDRESS)
{
    return make_endpoint(address, SERVER_PORT);
}

// True when the programs under test run under Wine (a command prefix).
bool under_wine() { return runs_under_wine("SERVER_COMMAND"); }

std::string text_of(const host& client, unsigned short port)
{
    return std::string(client.address) + ":" + std::to_string(port);
}

// The 16 bytes of the endpoint record that the server sends for a client.
bytes expected_record(const host& client, unsigned short port)
{
    return endpoint_record_bytes(make_endpoint(client.address, port));
}

std::vector<std::string> pairing_lines(const char* transport, const std::string& client1,
                                       const std::string& client2)
{
    return {
        std::string("Notify client 1 ") + transport + " " + client1 + " (" + client2 + ")",
        std::string("Notify client 2 ") + transport + " " + client2 + " (" + client1 + ")",
    };
}

// The lines of a TCP pairing: the two accepts, client 1 first, then the
// notices.
std::vector<std::string> tcp_pairing_lines(const host& host1, unsigned short port1,
                                           const host& host2, unsigned short port2)
{
    std::vector<std::string> lines = {"Accepted TCP " + text_of(host1, port1),
                                      "Accepted TCP " + text_of(host2, port2)};
    for (const std::string& line :
         pairing_lines("TCP", text_of(host1, port1), text_of(host2, port2)))
        lines.push_back(line);
    return lines;
}

class ServerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        server_command = command_from_environment("SERVER_COMMAND");
        ASSERT_FALSE(server_command.empty()) << "SERVER_COMMAND names the server under test";
        // The sockets of an ended server may outlive its process for a moment
        // (under Wine they belong to the wineserver until it notices).
        ASSERT_TRUE(wait_until([] { return port_is_free(SERVER_PORT); }, START_TIMEOUT))
            << "port 4567 stays taken by a program outside this test";
    }

    void start_server(child_process& started)
    {
        ASSERT_EQ("", start_listening_server(started, server_command));
    }

    // Expects the server to end with `status` soon, having printed exactly
    // `lines` and nothing on standard error.
    void expect_end(child_process& ended, int status, const std::vector<std::string>& lines)
    {
        EXPECT_EQ(status, wait_for_exit(ended, EVENT_TIMEOUT)) << describe_output(ended);
        EXPECT_EQ(lines, ended.lines);
        EXPECT_EQ("", ended.stderr_text);
    }

    // Sends a probe from each of the two clients (HOST_A, then HOST_B) and
    // expects the server to pair them and end with status 0, having printed
    // `lines` first and then the lines of that pairing.
    void pair_udp_probers(child_process& running, const scoped_socket& client1,
                          const scoped_socket& client2, std::vector<std::string> lines)
    {
        ASSERT_TRUE(client1.is_open() && client2.is_open());
        ASSERT_TRUE(send_datagram(client1.fd, PROBE, server_endpoint()));
        lines.push_back("Got UDP from " + text_of(HOST_A, port_of(client1)));
        ASSERT_TRUE(wait_for_line(running, lines.back(), EVENT_TIMEOUT))
            << describe_output(running);
        ASSERT_TRUE(send_datagram(client2.fd, PROBE, server_endpoint()));
        lines.push_back("Got UDP from " + text_of(HOST_B, port_of(client2)));
        for (const std::string& line : pairing_lines("UDP", text_of(HOST_A, port_of(client1)),
                                                     text_of(HOST_B, port_of(client2))))
            lines.push_back(line);
        expect_end(running, 0, lines);
    }

    std::string server_command;
    child_process server;
};

// --- TCP pairing -----------------------------------------------------------

enum class release { nothing, byte, close };

struct release_step {
    int client;  // 1 or 2
    release how;
};

struct tcp_pairing_case {
    const char* name;
    const host* second_host;  // client 1 is always on HOST_A
    release before_pairing;   // what client 1 does before client 2 connects
    // After both notices, in order; the server ends after the last one only.
    std::vector<release_step> releases;
    // The address that both clients connect to.
    const char* reached_at = SERVER_ADDRESS;
};

void release_client(scoped_socket& connection, release how)
{
    if (how == release::byte) {
        EXPECT_TRUE(send_stream(connection.fd, {0x2e}));
    } else if (how == release::close) {
        connection.close();
    }
}

using TcpPairing = case_table<tcp_pairing_case, ServerTest>;

TEST_P(TcpPairing, NotifiesBothAndEndsOnlyAfterBothReleases)
{
    const tcp_pairing_case& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(start_server(server));

    scoped_socket client[3];  // indexed by client number
    client[1] = connect_tcp(HOST_A.address, server_endpoint(c.reached_at), EVENT_TIMEOUT);
    ASSERT_TRUE(client[1].is_open());
    const unsigned short port1 = port_of(client[1]);
    const std::string accepted1 = "Accepted TCP " + text_of(HOST_A, port1);
    ASSERT_TRUE(wait_for_line(server, accepted1, EVENT_TIMEOUT)) << describe_output(server);
    release_client(client[1], c.before_pairing);

    client[2] = connect_tcp(c.second_host->address, server_endpoint(c.reached_at), EVENT_TIMEOUT);
    ASSERT_TRUE(client[2].is_open());
    const unsigned short port2 = port_of(client[2]);

    const std::vector<std::string> lines = tcp_pairing_lines(HOST_A, port1, *c.second_host, port2);
    ASSERT_TRUE(wait_for_line(server, lines.back(), EVENT_TIMEOUT)) << describe_output(server);
    EXPECT_EQ(lines, server.lines);

    bytes notice;
    if (client[1].is_open()) {
        ASSERT_TRUE(receive_stream(client[1].fd, 16, notice, EVENT_TIMEOUT));
        EXPECT_EQ(expected_record(*c.second_host, port2), notice);
    }
    ASSERT_TRUE(receive_stream(client[2].fd, 16, notice, EVENT_TIMEOUT));
    EXPECT_EQ(expected_record(HOST_A, port1), notice);

    for (const release_step& step : c.releases) {
        ASSERT_EQ(STILL_RUNNING, wait_for_exit(server, STILL_WAITING_WINDOW))
            << "ended before client " << step.client << " released it\n"
            << describe_output(server);
        release_client(client[step.client], step.how);
    }
    expect_end(server, 0, lines);

    // The notice was all: what stays open sees only the end of the stream.
    for (int number = 1; number <= 2; ++number) {
        if (!client[number].is_open()) continue;
        bytes more;
        EXPECT_TRUE(wait_for_stream_end(client[number].fd, more, EVENT_TIMEOUT)) << number;
        EXPECT_TRUE(more.empty()) << "client " << number << " got " << more.size() << " more bytes";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Releases, TcpPairing,
    ::testing::Values(
        tcp_pairing_case{"Client1SendsAByteFirst",
                         &HOST_B,
                         release::nothing,
                         {{1, release::byte}, {2, release::byte}}},
        tcp_pairing_case{"Client1ClosesFirst",
                         &HOST_B,
                         release::nothing,
                         {{1, release::close}, {2, release::close}}},
        // The server goes on waiting for client 1; client 2's release is then taken at once.
        tcp_pairing_case{"Client2ClosesFirst",
                         &HOST_B,
                         release::nothing,
                         {{2, release::close}, {1, release::byte}}},
        tcp_pairing_case{
            "ByteSentBeforePairingReleasesClient1", &HOST_B, release::byte, {{2, release::close}}},
        // Connections are never compared: one host fills both slots.
        tcp_pairing_case{"BothFromOneHost",
                         &HOST_A,
                         release::nothing,
                         {{1, release::byte}, {2, release::close}}},
        // The notices come on the accepted connections, whose local end is
        // the address that the clients connected to.
        tcp_pairing_case{"ReachedAtAnotherLocalAddress",
                         &HOST_B,
                         release::nothing,
                         {{1, release::byte}, {2, release::byte}},
                         "127.0.0.7"}),
    case_name());

// --- A client that left while it waited -------------------------------------

// How a registered client leaves before its peer comes.
enum class leaving { closes, resets };

struct leaving_case {
    const char* name;
    leaving how;
};

// Ends the connection: with a FIN, as a client does that is interrupted, or
// with a reset (SO_LINGER of 0), as when its host drops the connection.
void leave(scoped_socket& connection, leaving how)
{
    if (how == leaving::resets) {
        const linger at_once = {1, 0};
        EXPECT_EQ(0, ::setsockopt(connection.fd, SOL_SOCKET, SO_LINGER, &at_once, sizeof at_once));
    }
    connection.close();
}

using ClientThatLeft = case_table<leaving_case, ServerTest>;

// Paired, the client who left would send its peer to an endpoint that no
// longer answers: its slot waits for the next client instead.
TEST_P(ClientThatLeft, IsNeverPairedAndTheNextClientsMeet)
{
    ASSERT_NO_FATAL_FAILURE(start_server(server));
    scoped_socket gone = connect_tcp(HOST_A.address, server_endpoint(), EVENT_TIMEOUT);
    ASSERT_TRUE(gone.is_open());
    std::vector<std::string> lines = {"Accepted TCP " + text_of(HOST_A, port_of(gone))};
    ASSERT_TRUE(wait_for_line(server, lines.back(), EVENT_TIMEOUT)) << describe_output(server);
    leave(gone, GetParam().how);

    scoped_socket client1 = connect_tcp(HOST_B.address, server_endpoint(), EVENT_TIMEOUT);
    ASSERT_TRUE(client1.is_open());
    lines.push_back("Accepted TCP " + text_of(HOST_B, port_of(client1)));
    ASSERT_TRUE(wait_for_line(server, lines.back(), EVENT_TIMEOUT)) << describe_output(server);
    EXPECT_EQ(STILL_RUNNING, wait_for_exit(server, STILL_WAITING_WINDOW))
        << "paired a client that had left\n"
        << describe_output(server);

    scoped_socket client2 = connect_tcp(HOST_C.address, server_endpoint(), EVENT_TIMEOUT);
    ASSERT_TRUE(client2.is_open());
    lines.push_back("Accepted TCP " + text_of(HOST_C, port_of(client2)));
    for (const std::string& line :
         pairing_lines("TCP", text_of(HOST_B, port_of(client1)), text_of(HOST_C, port_of(client2))))
        lines.push_back(line);
    ASSERT_TRUE(wait_for_line(server, lines.back(), EVENT_TIMEOUT)) << describe_output(server);
    bytes notice;
    ASSERT_TRUE(receive_stream(client1.fd, 16, notice, EVENT_TIMEOUT));
    EXPECT_EQ(expected_record(HOST_C, port_of(client2)), notice);
    ASSERT_TRUE(receive_stream(client2.fd, 16, notice, EVENT_TIMEOUT));
    EXPECT_EQ(expected_record(HOST_B, port_of(client1)), notice);
    client1.close();
    client2.close();
    expect_end(server, 0, lines);
}

INSTANTIATE_TEST_SUITE_P(Left, ClientThatLeft,
                         ::testing::Values(leaving_case{"Closes", leaving::closes},
                                           leaving_case{"Resets", leaving::resets}),
                         case_name());

// --- The bound on the release wait -----------------------------------------

struct silent_release_case {
    const char* name;
    // Client 2 closes at once; client 1 stays silent either way, and the
    // server reads client 1's release first.
    bool client2_releases;
};

using SilentRelease = case_table<silent_release_case, ServerTest>;

TEST_P(SilentRelease, EndsTheRunAtTheBoundAsAfterTheReleases)
{
    ASSERT_NO_FATAL_FAILURE(start_server(server));
    scoped_socket client1 = connect_tcp(HOST_A.address, server_endpoint(), EVENT_TIMEOUT);
    ASSERT_TRUE(client1.is_open());
    const std::string accepted1 = "Accepted TCP " + text_of(HOST_A, port_of(client1));
    ASSERT_TRUE(wait_for_line(server, accepted1, EVENT_TIMEOUT)) << describe_output(server);
    scoped_socket client2 = connect_tcp(HOST_B.address, server_endpoint(), EVENT_TIMEOUT);
    ASSERT_TRUE(client2.is_open());
    const std::vector<std::string> lines =
        tcp_pairing_lines(HOST_A, port_of(client1), HOST_B, port_of(client2));

    bytes notice;
    ASSERT_TRUE(receive_stream(client1.fd, 16, notice, EVENT_TIMEOUT)) << describe_output(server);
    ASSERT_TRUE(receive_stream(client2.fd, 16, notice, EVENT_TIMEOUT)) << describe_output(server);
    const auto notified = std::chrono::steady_clock::now();
    if (GetParam().client2_releases) client2.close();

    // Half the bound: far from a punch's milliseconds, far from the end.
    EXPECT_EQ(STILL_RUNNING, wait_for_exit(server, RELEASE_WAIT_BOUND / 2))
        << "ended long before the bound\n"
        << describe_output(server);
    // The whole bound once, not once for each client.
    EXPECT_EQ(0, wait_for_exit(server, RELEASE_WAIT_BOUND)) << describe_output(server);
    const double waited =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - notified).count();
    std::printf("silent release: the run ended %.2f s after the notices\n", waited);
    EXPECT_EQ(lines, server.lines);
    EXPECT_EQ("", server.stderr_text);
    bytes more;
    EXPECT_TRUE(wait_for_stream_end(client1.fd, more, EVENT_TIMEOUT));
    EXPECT_TRUE(more.empty());
}

INSTANTIATE_TEST_SUITE_P(Bound, SilentRelease,
                         ::testing::Values(silent_release_case{"BothStaySilent", false},
                                           // The release of client 2 does not end the
                                           // wait for client 1, which comes first.
                                           silent_release_case{"OnlyClient1StaysSilent", true}),
                         case_name());

// --- UDP pairing -----------------------------------------------------------

struct datagram_step {
    int sender;  // client 1, client 2, or 3: a bystander on HOST_C
    bytes payload;
};

struct udp_pairing_case {
    const char* name;
    const host* second_host;  // client 1 is always on HOST_A
    // Client 2's first probe is the last step: it completes the pair.
    std::vector<datagram_step> steps;
    // The addresses that client 1 and client 2 send their probes to (the
    // bystander's go to the first one).
    const char* client1_reaches = SERVER_ADDRESS;
    const char* client2_reaches = SERVER_ADDRESS;
    // The server is stopped while the steps are sent, so that it finds them
    // all queued and takes them in one batch.
    bool held = false;
};

using UdpPairing = case_table<udp_pairing_case, ServerTest>;

TEST_P(UdpPairing, ProbesPrintAndTheSecondClientCompletesThePair)
{
    const udp_pairing_case& c = GetParam();
    if (under_wine() && (std::string(c.client1_reaches) != SERVER_ADDRESS ||
                         std::string(c.client2_reaches) != SERVER_ADDRESS))
        GTEST_SKIP() << "Wine's WSASendMsg does not pass on the source address: every answer "
                        "leaves from 127.0.0.1";
    ASSERT_NO_FATAL_FAILURE(start_server(server));
    const host* hosts[4] = {nullptr, &HOST_A, c.second_host, &HOST_C};
    const char* reaches[4] = {nullptr, c.client1_reaches, c.client2_reaches, c.client1_reaches};
    scoped_socket client[4];
    unsigned short port[4] = {};
    for (int number = 1; number <= 3; ++number) {
        client[number] = open_udp_socket(hosts[number]->address, 0);
        ASSERT_TRUE(client[number].is_open());
        port[number] = port_of(client[number]);
    }

    if (c.held) {
        signal_process(server, SIGSTOP);
        ASSERT_TRUE(wait_until([&] { return process_group_stopped(server); }, EVENT_TIMEOUT));
    }
    std::vector<std::string> lines;
    for (const datagram_step& step : c.steps) {
        ASSERT_TRUE(send_datagram(client[step.sender].fd, step.payload,
                                  server_endpoint(reaches[step.sender])));
        if (step.payload != PROBE) continue;
        lines.push_back("Got UDP from " + text_of(*hosts[step.sender], port[step.sender]));
        // Wait for each probe's line, so that every datagram before it has been taken.
        if (!c.held) {
            ASSERT_TRUE(wait_for_line(server, lines.back(), EVENT_TIMEOUT))
                << describe_output(server);
        }
    }
    if (c.held) signal_process(server, SIGCONT);
    for (const std::string& line :
         pairing_lines("UDP", text_of(HOST_A, port[1]), text_of(*c.second_host, port[2])))
        lines.push_back(line);
    expect_end(server, 0, lines);

    // Everything the server sent is queued now that it has ended: one notice
    // each, from the endpoint that its probes went to, client 2's sent first.
    datagram notice1;
    datagram notice2;
    ASSERT_TRUE(receive_datagram(client[2].fd, notice2, EVENT_TIMEOUT));
    ASSERT_TRUE(receive_datagram(client[1].fd, notice1, EVENT_TIMEOUT));
    EXPECT_EQ(expected_record(HOST_A, port[1]), notice2.payload);
    EXPECT_EQ(expected_record(*c.second_host, port[2]), notice1.payload);
    EXPECT_EQ(endpoint_text(server_endpoint(c.client1_reaches)), endpoint_text(notice1.from));
    EXPECT_EQ(endpoint_text(server_endpoint(c.client2_reaches)), endpoint_text(notice2.from));
    EXPECT_LT(notice2.arrival_ns, notice1.arrival_ns) << "client 1 was notified first";
    EXPECT_FALSE(data_waiting(client[1].fd)) << "a probe was answered";
    EXPECT_FALSE(data_waiting(client[2].fd));
    EXPECT_FALSE(data_waiting(client[3].fd)) << "a bystander heard from the server";
}

INSTANTIATE_TEST_SUITE_P(
    Probes, UdpPairing,
    ::testing::Values(udp_pairing_case{"RepeatsFromClient1RegisterNothing",
                                       &HOST_B,
                                       {{1, PROBE}, {1, PROBE}, {1, PROBE}, {2, PROBE}}},
                      // Two clients behind one address translator pair with each other.
                      udp_pairing_case{"SameAddressOtherPort", &HOST_A, {{1, PROBE}, {2, PROBE}}},
                      udp_pairing_case{"DatagramsThatAreNoProbePrintAndRegisterNothing",
                                       &HOST_B,
                                       {{2, TWO_PROBE_BYTES},
                                        {2, WRONG_BYTE},
                                        {2, EMPTY},
                                        {2, LONG_PROBE_BYTES},
                                        {1, TWO_PROBE_BYTES},
                                        {1, PROBE},
                                        {2, TWO_PROBE_BYTES},
                                        {3, WRONG_BYTE},
                                        {2, EMPTY},
                                        {2, ZERO_BYTE},
                                        {2, LARGEST_DATAGRAM},
                                        {1, PROBE},
                                        {2, PROBE}}},
                      // A client drops what comes from another address than
                      // the one it probed.
                      udp_pairing_case{"NoticesLeaveFromTheAddressEachClientProbed",
                                       &HOST_B,
                                       {{1, PROBE}, {1, PROBE}, {2, PROBE}},
                                       "127.0.0.5",
                                       "127.0.0.6"},
                      // Each datagram of a batch keeps the address it was sent to.
                      udp_pairing_case{"OneBatchKeepsTheAddressEachClientProbed",
                                       &HOST_B,
                                       {{3, TWO_PROBE_BYTES}, {1, PROBE}, {2, PROBE}},
                                       "127.0.0.5",
                                       "127.0.0.6",
                                       true}),
    case_name());

TEST_F(ServerTest, ProbeToABroadcastAddressRegistersNothing)
{
    if (under_wine())
        GTEST_SKIP() << "Winsock reports the destination alone, and 127.255.255.255 is not "
                        "told from a unicast address by its value";
    ASSERT_NO_FATAL_FAILURE(start_server(server));
    // 127.255.255.255 is loopback's broadcast address: the datagram reaches
    // every socket bound to the port, and an answer would leave from
    // 127.0.0.1, which its sender drops.
    scoped_socket broadcaster = open_udp_socket(HOST_C.address, 0);
    ASSERT_TRUE(broadcaster.is_open());
    const int on = 1;
    ASSERT_EQ(0, ::setsockopt(broadcaster.fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on));
    ASSERT_TRUE(send_datagram(broadcaster.fd, PROBE, server_endpoint("127.255.255.255")));

    scoped_socket client1 = open_udp_socket(HOST_A.address, 0);
    scoped_socket client2 = open_udp_socket(HOST_B.address, 0);
    ASSERT_NO_FATAL_FAILURE(pair_udp_probers(server, client1, client2, {}));
    EXPECT_FALSE(data_waiting(broadcaster.fd));
}

// The recvmmsg calls of a server run under strace, as strace shows them.
std::vector<int> batch_sizes(const std::string& trace_file)
{
    std::vector<int> sizes;
    std::ifstream trace(trace_file);
    const std::regex call(".*recvmmsg\\(.*\\) = ([0-9]+).*");
    std::smatch found;
    for (std::string line; std::getline(trace, line);)
        if (std::regex_match(line, found, call)) sizes.push_back(std::stoi(found[1].str()));
    return sizes;
}

TEST_F(ServerTest, TakesEveryQueuedDatagramInOneBatch)
{
    if (under_wine()) GTEST_SKIP() << "strace shows the receive calls of a native server only";
    char trace_file[] = "/tmp/server_batches_XXXXXX";
    const int trace_fd = ::mkstemp(trace_file);
    ASSERT_GE(trace_fd, 0);
    ::close(trace_fd);
    // LeakSanitizer cannot look at a program that is traced when it ends.
    ASSERT_EQ("", start_listening_server(
                      server, "strace -f -qq -e trace=recvmmsg -o " + std::string(trace_file) +
                                  " env ASAN_OPTIONS=detect_leaks=0 " + server_command));
    // Held, the server finds twenty datagrams queued when it goes on.
    signal_process(server, SIGSTOP);
    ASSERT_TRUE(wait_until([&] { return process_group_stopped(server); }, EVENT_TIMEOUT));
    scoped_socket junk = open_udp_socket(HOST_C.address, 0);
    ASSERT_TRUE(junk.is_open());
    for (int sent = 0; sent < 20; ++sent)
        ASSERT_TRUE(send_datagram(junk.fd, WRONG_BYTE, server_endpoint()));
    signal_process(server, SIGCONT);
    scoped_socket client1 = open_udp_socket(HOST_A.address, 0);
    scoped_socket client2 = open_udp_socket(HOST_B.address, 0);
    ASSERT_NO_FATAL_FAILURE(pair_udp_probers(server, client1, client2, {}));
    end_process(server);

    const std::vector<int> sizes = batch_sizes(trace_file);
    ::unlink(trace_file);
    ASSERT_FALSE(sizes.empty()) << "strace showed no recvmmsg call";
    EXPECT_GE(*std::max_element(sizes.begin(), sizes.end()), 20)
        << "the queued datagrams were taken one wake each";
}

TEST_F(ServerTest, PairingStillWorksAfterAFloodOfDatagramsThatAreNoProbe)
{
    ASSERT_NO_FATAL_FAILURE(start_server(server));
    scoped_socket flood = open_udp_socket(HOST_C.address, 0);
    scoped_socket client1 = open_udp_socket(HOST_A.address, 0);
    scoped_socket client2 = open_udp_socket(HOST_B.address, 0);
    ASSERT_TRUE(flood.is_open() && client1.is_open() && client2.is_open());

    const bytes* junk[] = {&TWO_PROBE_BYTES, &WRONG_BYTE, &EMPTY, &ZERO_BYTE, &LONG_PROBE_BYTES};
    for (int sent = 0; sent < 20000; ++sent)
        ASSERT_TRUE(send_datagram(flood.fd, *junk[sent % 5], server_endpoint()));

    const std::string got1 = "Got UDP from " + text_of(HOST_A, port_of(client1));
    const std::string got2 = "Got UDP from " + text_of(HOST_B, port_of(client2));
    const std::vector<std::string> paired =
        pairing_lines("UDP", text_of(HOST_A, port_of(client1)), text_of(HOST_B, port_of(client2)));
    // Twice a real client's pace, for ten seconds at the most.
    ASSERT_NE(0, probe_until_line(server, client1, got1, milliseconds(500), 20))
        << describe_output(server);
    ASSERT_NE(0, probe_until_line(server, client2, paired[1], milliseconds(500), 20))
        << describe_output(server);
    ASSERT_NE(STILL_RUNNING, wait_for_exit(server, EVENT_TIMEOUT));

    // Client 1 may have been heard more than once; nothing else prints.
    std::vector<std::string> lines;
    for (size_t i = 0; i < server.lines.size() && server.lines[i] == got1; ++i)
        lines.push_back(got1);
    ASSERT_FALSE(lines.empty());
    lines.push_back(got2);
    lines.insert(lines.end(), paired.begin(), paired.end());
    expect_end(server, 0, lines);

    datagram notice;
    ASSERT_TRUE(receive_datagram(client1.fd, notice, EVENT_TIMEOUT));
    EXPECT_EQ(expected_record(HOST_B, port_of(client2)), notice.payload);
    ASSERT_TRUE(receive_datagram(client2.fd, notice, EVENT_TIMEOUT));
    EXPECT_EQ(expected_record(HOST_A, port_of(client1)), notice.payload);
    EXPECT_FALSE(data_waiting(flood.fd));
}

// --- Both transports -------------------------------------------------------

TEST_F(ServerTest, UdpPairEndsTheRunOfAWaitingTcpClient)
{
    ASSERT_NO_FATAL_FAILURE(start_server(server));
    scoped_socket waiting = connect_tcp(HOST_C.address, server_endpoint(), EVENT_TIMEOUT);
    ASSERT_TRUE(waiting.is_open());
    std::vector<std::string> lines = {"Accepted TCP " + text_of(HOST_C, port_of(waiting))};
    ASSERT_TRUE(wait_for_line(server, lines.back(), EVENT_TIMEOUT)) << describe_output(server);

    scoped_socket client1 = open_udp_socket(HOST_A.address, 0);
    scoped_socket client2 = open_udp_socket(HOST_B.address, 0);
    ASSERT_NO_FATAL_FAILURE(pair_udp_probers(server, client1, client2, lines));

    // No notice for the TCP client: its connection just goes away with the server.
    bytes received;
    EXPECT_TRUE(wait_for_stream_end(waiting.fd, received, EVENT_TIMEOUT));
    EXPECT_TRUE(received.empty());
    EXPECT_TRUE(data_waiting(client1.fd));
    EXPECT_TRUE(data_waiting(client2.fd));
}

TEST_F(ServerTest, SecondTcpClientAndAProbeInOneWakeUpPairOverTcp)
{
    ASSERT_NO_FATAL_FAILURE(start_server(server));
    scoped_socket client1 = connect_tcp(HOST_A.address, server_endpoint(), EVENT_TIMEOUT);
    ASSERT_TRUE(client1.is_open());
    const std::string accepted1 = "Accepted TCP " + text_of(HOST_A, port_of(client1));
    ASSERT_TRUE(wait_for_line(server, accepted1, EVENT_TIMEOUT)) << describe_output(server);

    // With the server stopped, the kernel completes the connection and queues
    // the probe; both are ready at its next wait.
    signal_process(server, SIGSTOP);
    ASSERT_TRUE(wait_until([&] { return process_group_stopped(server); }, EVENT_TIMEOUT));
    scoped_socket client2 = connect_tcp(HOST_B.address, server_endpoint(), EVENT_TIMEOUT);
    scoped_socket prober = open_udp_socket(HOST_C.address, 0);
    ASSERT_TRUE(client2.is_open() && prober.is_open());
    ASSERT_TRUE(send_datagram(prober.fd, PROBE, server_endpoint()));
    signal_process(server, SIGCONT);

    const std::vector<std::string> lines =
        tcp_pairing_lines(HOST_A, port_of(client1), HOST_B, port_of(client2));
    ASSERT_TRUE(wait_for_line(server, lines.back(), EVENT_TIMEOUT)) << describe_output(server);
    client1.close();
    client2.close();
    expect_end(server, 0, lines);
    EXPECT_FALSE(data_waiting(prober.fd));
}

TEST_F(ServerTest, ExhaustedDescriptorsNeitherSpinNorLoseThePairing)
{
    if (under_wine())
        GTEST_SKIP() << "a Windows program's sockets are descriptors of the wineserver, which "
                        "a limit on the program's own process does not reach";
    ASSERT_NO_FATAL_FAILURE(start_server(server));
    // Room for one more descriptor: client 1's connection. Client 2's then
    // waits in the listen queue, and every accept fails while it is there.
    const int lowest_free = lowest_free_descriptor(server.pid);
    ASSERT_GT(lowest_free, 2);
    rlimit original;
    ASSERT_EQ(0, ::prlimit(server.pid, RLIMIT_NOFILE, nullptr, &original));
    rlimit tight = original;
    tight.rlim_cur = static_cast<rlim_t>(lowest_free + 1);
    ASSERT_EQ(0, ::prlimit(server.pid, RLIMIT_NOFILE, &tight, nullptr));

    scoped_socket client1 = connect_tcp(HOST_A.address, server_endpoint(), EVENT_TIMEOUT);
    ASSERT_TRUE(client1.is_open());
    std::vector<std::string> lines = {"Accepted TCP " + text_of(HOST_A, port_of(client1))};
    ASSERT_TRUE(wait_for_line(server, lines.back(), EVENT_TIMEOUT)) << describe_output(server);
    scoped_socket client2 = connect_tcp(HOST_B.address, server_endpoint(), EVENT_TIMEOUT);
    ASSERT_TRUE(client2.is_open());

    const double cpu_before = process_group_cpu_seconds(server);
    const auto window_start = std::chrono::steady_clock::now();
    // Still serving meanwhile: a probe is heard.
    scoped_socket prober = open_udp_socket(HOST_C.address, 0);
    ASSERT_TRUE(prober.is_open());
    ASSERT_TRUE(send_datagram(prober.fd, PROBE, server_endpoint()));
    lines.push_back("Got UDP from " + text_of(HOST_C, port_of(prober)));
    EXPECT_TRUE(wait_for_line(server, lines.back(), EVENT_TIMEOUT)) << describe_output(server);
    EXPECT_EQ(STILL_RUNNING, wait_for_exit(server, milliseconds(3000)));
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - window_start).count();
    const double cpu_seconds = process_group_cpu_seconds(server) - cpu_before;
    // A server that retries the accept at once uses a whole core; one that
    // pauses a tenth of a second after each, next to nothing.
    EXPECT_LT(cpu_seconds, 0.05) << "in " << seconds << " s";
    std::printf("descriptors exhausted: %.3f s of CPU in %.1f s\n", cpu_seconds, seconds);
    EXPECT_EQ(lines, server.lines);

    // Descriptors free again: the queued connection is taken and paired.
    ASSERT_EQ(0, ::prlimit(server.pid, RLIMIT_NOFILE, &original, nullptr));
    lines.push_back("Accepted TCP " + text_of(HOST_B, port_of(client2)));
    for (const std::string& line :
         pairing_lines("TCP", text_of(HOST_A, port_of(client1)), text_of(HOST_B, port_of(client2))))
        lines.push_back(line);
    ASSERT_TRUE(wait_for_line(server, lines.back(), EVENT_TIMEOUT)) << describe_output(server);
    bytes notice;
    ASSERT_TRUE(receive_stream(client2.fd, 16, notice, EVENT_TIMEOUT));
    EXPECT_EQ(expected_record(HOST_A, port_of(client1)), notice);
    client1.close();
    client2.close();
    expect_end(server, 0, lines);
}

// --- Sockets passed by a service manager -----------------------------------

// A socket that a socket unit holds on port 4567 of every local address, as
// the service manager makes it (with SO_REUSEADDR): a TCP listener, or a
// bound UDP socket that tells each datagram's local address (the unit's
// PassPacketInfo=yes): Linux records that address only for datagrams that
// arrive once the option is set. Closed on failure.
scoped_socket held_socket(int type, const char* address = "0.0.0.0",
                          unsigned short port = SERVER_PORT)
{
    scoped_socket held(::socket(AF_INET, type, 0));
    const int on = 1;
    const sockaddr_in endpoint = make_endpoint(address, port);
    if (!held.is_open() || ::setsockopt(held.fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        ::bind(held.fd, reinterpret_cast<const sockaddr*>(&endpoint), sizeof endpoint) != 0 ||
        (type == SOCK_STREAM && ::listen(held.fd, 10) != 0) ||
        (type == SOCK_DGRAM && ::setsockopt(held.fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on) != 0))
        held.close();
    return held;
}

// The names that the service manager gives the socket unit's sockets.
const std::string HELD_NAMES = "holepunch-server.socket:holepunch-server.socket";

class PassedSockets : public ServerTest {
protected:
    void SetUp() override
    {
        ServerTest::SetUp();
        if (under_wine())
            GTEST_SKIP() << "a Windows program takes no descriptors from its parent: the "
                            "Windows build always binds its own sockets";
    }

    // Starts the server with `passed` and waits until port 4567 listens on
    // TCP and is bound on UDP, by the server or by the sockets passed, or
    // until the server has ended (queued clients may end a run at once).
    void start_with(child_process& started, const passed_sockets& passed)
    {
        ASSERT_TRUE(start_process_with_sockets(started, server_command, passed));
        ASSERT_TRUE(wait_until(
            [&] {
                return (count_tcp_sockets(SERVER_PORT, TCP_STATE_LISTEN) > 0 &&
                        find_udp_socket(SERVER_PORT).found) ||
                       wait_for_exit(started, milliseconds(0)) != STILL_RUNNING;
            },
            START_TIMEOUT))
            << describe_output(started);
    }

    // Expects the server to pair two connected TCP clients, client 1 first,
    // and to end once both close; `lines` are the lines printed before.
    void pair_connected(child_process& running, scoped_socket& client1, const host& host1,
                        scoped_socket& client2, const host& host2,
                        std::vector<std::string> lines = {})
    {
        for (const std::string& line :
             tcp_pairing_lines(host1, port_of(client1), host2, port_of(client2)))
            lines.push_back(line);
        ASSERT_TRUE(wait_for_line(running, lines.back(), EVENT_TIMEOUT))
            << describe_output(running);
        bytes notice;
        ASSERT_TRUE(receive_stream(client1.fd, 16, notice, EVENT_TIMEOUT));
        EXPECT_EQ(expected_record(host2, port_of(client2)), notice);
        ASSERT_TRUE(receive_stream(client2.fd, 16, notice, EVENT_TIMEOUT));
        EXPECT_EQ(expected_record(host1, port_of(client1)), notice);
        client1.close();
        client2.close();
        expect_end(running, 0, lines);
    }
};

TEST_F(PassedSockets, APassedListenerKeepsClientsWhoComeBetweenRuns)
{
    scoped_socket listener = held_socket(SOCK_STREAM);
    ASSERT_TRUE(listener.is_open());
    // Both come before the first run: they wait in the listen queue.
    scoped_socket client1 = connect_tcp(HOST_A.address, server_endpoint(), EVENT_TIMEOUT);
    scoped_socket client2 = connect_tcp(HOST_B.address, server_endpoint(), EVENT_TIMEOUT);
    ASSERT_TRUE(client1.is_open() && client2.is_open());
    ASSERT_NO_FATAL_FAILURE(start_with(server, {{listener.fd}, "1"}));
    ASSERT_NO_FATAL_FAILURE(pair_connected(server, client1, HOST_A, client2, HOST_B));
    end_process(server);

    // Between two runs: connected, not refused.
    scoped_socket waiting = connect_tcp(HOST_C.address, server_endpoint(), EVENT_TIMEOUT);
    ASSERT_TRUE(waiting.is_open());

    // The next run takes it, and binds a UDP socket of its own, on which a
    // UDP pair ends the run.
    child_process next;
    ASSERT_NO_FATAL_FAILURE(start_with(next, {{listener.fd}, "1"}));
    const std::vector<std::string> lines = {"Accepted TCP " + text_of(HOST_C, port_of(waiting))};
    ASSERT_TRUE(wait_for_line(next, lines.back(), EVENT_TIMEOUT)) << describe_output(next);
    scoped_socket prober1 = open_udp_socket(HOST_A.address, 0);
    scoped_socket prober2 = open_udp_socket(HOST_B.address, 0);
    ASSERT_NO_FATAL_FAILURE(pair_udp_probers(next, prober1, prober2, lines));
}

TEST_F(PassedSockets, AProbeQueuedBeforeTheRunRegistersNobody)
{
    scoped_socket udp = held_socket(SOCK_DGRAM);
    scoped_socket listener = held_socket(SOCK_STREAM);
    ASSERT_TRUE(udp.is_open() && listener.is_open());
    // The last probes of two clients that an earlier run may have paired
    // already: the held socket keeps them for the next run.
    scoped_socket client1 = open_udp_socket(HOST_A.address, 0);
    scoped_socket stale = open_udp_socket(HOST_B.address, 0);
    scoped_socket client2 = open_udp_socket(HOST_C.address, 0);
    ASSERT_TRUE(client1.is_open() && stale.is_open() && client2.is_open());
    ASSERT_TRUE(send_datagram(client1.fd, PROBE, server_endpoint()));
    ASSERT_TRUE(send_datagram(stale.fd, PROBE, server_endpoint()));
    ASSERT_TRUE(
        wait_until([] { return find_udp_socket(SERVER_PORT).receive_queue > 0; }, EVENT_TIMEOUT));

    // In either order: each is known by its kind.
    ASSERT_NO_FATAL_FAILURE(start_with(server, {{udp.fd, listener.fd}, "2", true, HELD_NAMES}));
    // Taken without a line once the run has begun.
    ASSERT_TRUE(
        wait_until([] { return find_udp_socket(SERVER_PORT).receive_queue == 0; }, EVENT_TIMEOUT))
        << describe_output(server);
    EXPECT_EQ(STILL_RUNNING, wait_for_exit(server, STILL_WAITING_WINDOW))
        << describe_output(server);
    EXPECT_TRUE(server.lines.empty()) << describe_output(server);

    // A client that still waits probes again, and is paired with one who
    // comes now; the stale prober is not.
    ASSERT_TRUE(send_datagram(client2.fd, PROBE, server_endpoint()));
    std::vector<std::string> lines = {"Got UDP from " + text_of(HOST_C, port_of(client2))};
    ASSERT_TRUE(wait_for_line(server, lines.back(), EVENT_TIMEOUT)) << describe_output(server);
    ASSERT_TRUE(send_datagram(client1.fd, PROBE, server_endpoint()));
    lines.push_back("Got UDP from " + text_of(HOST_A, port_of(client1)));
    for (const std::string& line :
         pairing_lines("UDP", text_of(HOST_C, port_of(client2)), text_of(HOST_A, port_of(client1))))
        lines.push_back(line);
    expect_end(server, 0, lines);
    datagram notice;
    ASSERT_TRUE(receive_datagram(client1.fd, notice, EVENT_TIMEOUT));
    EXPECT_EQ(expected_record(HOST_C, port_of(client2)), notice.payload);
    EXPECT_EQ(endpoint_text(server_endpoint()), endpoint_text(notice.from));
    EXPECT_FALSE(data_waiting(stale.fd));

    // The listener passed second is the one that takes connections.
    scoped_socket tcp1 = connect_tcp(HOST_A.address, server_endpoint(), EVENT_TIMEOUT);
    scoped_socket tcp2 = connect_tcp(HOST_B.address, server_endpoint(), EVENT_TIMEOUT);
    ASSERT_TRUE(tcp1.is_open() && tcp2.is_open());
    child_process next;
    ASSERT_NO_FATAL_FAILURE(start_with(next, {{listener.fd, udp.fd}, "2", true, HELD_NAMES}));
    ASSERT_NO_FATAL_FAILURE(pair_connected(next, tcp1, HOST_A, tcp2, HOST_B));
}

// True when a UDP socket with SO_REUSEADDR can bind port 4567 of every
// local address now, as a careless program beside the server would.
bool udp_port_shared_now()
{
    scoped_socket beside(::socket(AF_INET, SOCK_DGRAM, 0));
    const int on = 1;
    const sockaddr_in any = make_endpoint("0.0.0.0", SERVER_PORT);
    return beside.is_open() &&
           ::setsockopt(beside.fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0 &&
           ::bind(beside.fd, reinterpret_cast<const sockaddr*>(&any), sizeof any) == 0;
}

TEST_F(PassedSockets, NoOtherProgramCanBindThePassedUdpPort)
{
    scoped_socket udp = held_socket(SOCK_DGRAM);
    scoped_socket listener = held_socket(SOCK_STREAM);
    ASSERT_TRUE(udp.is_open() && listener.is_open());
    // The manager's socket has SO_REUSEADDR, which lets another share it.
    ASSERT_TRUE(udp_port_shared_now());
    ASSERT_NO_FATAL_FAILURE(start_with(server, {{udp.fd, listener.fd}, "2", true, HELD_NAMES}));
    EXPECT_TRUE(wait_until([] { return !udp_port_shared_now(); }, EVENT_TIMEOUT));
    // And it stays so when the run has ended: the manager holds that socket.
    end_process(server);
    EXPECT_FALSE(udp_port_shared_now());
}

// --- A client handed to the next run --------------------------------------

// The notification socket of a service manager, played by the test: an
// abstract unix datagram socket, named for NOTIFY_SOCKET with a leading "@".
struct manager_socket {
    scoped_socket socket;
    std::string name;
};

manager_socket open_manager_socket()
{
    static int made = 0;
    manager_socket manager;
    manager.name =
        "@holepunch-server-test-" + std::to_string(::getpid()) + "-" + std::to_string(++made);
    manager.socket = scoped_socket(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path + 1, manager.name.data() + 1, manager.name.size() - 1);
    const socklen_t length =
        static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + manager.name.size());
    if (manager.socket.is_open() &&
        ::bind(manager.socket.fd, reinterpret_cast<const sockaddr*>(&address), length) != 0)
        manager.socket.close();
    return manager;
}

// One message that a program told the manager, with the descriptors that
// came with it.
struct manager_message {
    std::string text;
    std::vector<scoped_socket> fds;
};

// Reads the next message within the time-out. False when none came.
bool receive_message(const manager_socket& manager, manager_message& message, milliseconds timeout)
{
    pollfd ready = {manager.socket.fd, POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(timeout.count())) <= 0) return false;
    char text[4096];
    iovec data = {text, sizeof text};
    alignas(cmsghdr) char control[CMSG_SPACE(16 * sizeof(int))];
    msghdr header{};
    header.msg_iov = &data;
    header.msg_iovlen = 1;
    header.msg_control = control;
    header.msg_controllen = sizeof control;
    const ssize_t length = ::recvmsg(manager.socket.fd, &header, MSG_CMSG_CLOEXEC);
    if (length < 0) return false;
    message.text.assign(text, static_cast<size_t>(length));
    message.fds.clear();
    for (cmsghdr* part = CMSG_FIRSTHDR(&header); part != nullptr;
         part = CMSG_NXTHDR(&header, part)) {
        if (part->cmsg_level != SOL_SOCKET || part->cmsg_type != SCM_RIGHTS) continue;
        const size_t count = (part->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < count; ++i) {
            int fd = -1;
            std::memcpy(&fd, CMSG_DATA(part) + i * sizeof(int), sizeof fd);
            message.fds.emplace_back(fd);
        }
    }
    return true;
}

// The endpoint that a connection's peer has, as text ("" when it has none).
std::string peer_text(int fd)
{
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0) return "";
    return endpoint_text(peer);
}

struct handed_on_case {
    const char* name;
    // The client leaves while the manager holds its connection.
    bool leaves_meanwhile;
};

using HandedOnClient = case_table<handed_on_case, PassedSockets>;

TEST_P(HandedOnClient, AUdpPairLeavesTheWaitingTcpClientToTheNextRun)
{
    const handed_on_case& c = GetParam();
    scoped_socket udp = held_socket(SOCK_DGRAM);
    scoped_socket listener = held_socket(SOCK_STREAM);
    const manager_socket manager = open_manager_socket();
    ASSERT_TRUE(udp.is_open() && listener.is_open() && manager.socket.is_open());
    ASSERT_NO_FATAL_FAILURE(
        start_with(server, {{listener.fd, udp.fd}, "2", true, HELD_NAMES, manager.name}));

    scoped_socket waiting = connect_tcp(HOST_C.address, server_endpoint(), EVENT_TIMEOUT);
    ASSERT_TRUE(waiting.is_open());
    std::vector<std::string> lines = {"Accepted TCP " + text_of(HOST_C, port_of(waiting))};
    ASSERT_TRUE(wait_for_line(server, lines.back(), EVENT_TIMEOUT)) << describe_output(server);
    scoped_socket prober1 = open_udp_socket(HOST_A.address, 0);
    scoped_socket prober2 = open_udp_socket(HOST_B.address, 0);
    ASSERT_TRUE(prober1.is_open() && prober2.is_open());
    ASSERT_TRUE(send_datagram(prober1.fd, PROBE, server_endpoint()));
    lines.push_back("Got UDP from " + text_of(HOST_A, port_of(prober1)));
    ASSERT_TRUE(wait_for_line(server, lines.back(), EVENT_TIMEOUT)) << describe_output(server);
    ASSERT_TRUE(send_datagram(prober2.fd, PROBE, server_endpoint()));
    lines.push_back("Got UDP from " + text_of(HOST_B, port_of(prober2)));
    for (const std::string& line :
         pairing_lines("UDP", text_of(HOST_A, port_of(prober1)), text_of(HOST_B, port_of(prober2))))
        lines.push_back(line);

    // The waiting client's connection, to keep; then a barrier, whose pipe
    // the manager closes once it has read all before it.
    manager_message kept;
    ASSERT_TRUE(receive_message(manager, kept, EVENT_TIMEOUT)) << describe_output(server);
    EXPECT_EQ("FDSTORE=1\nFDNAME=registered-client", kept.text);
    ASSERT_EQ(1u, kept.fds.size());
    EXPECT_EQ(text_of(HOST_C, port_of(waiting)), peer_text(kept.fds[0].fd));
    manager_message barrier;
    ASSERT_TRUE(receive_message(manager, barrier, EVENT_TIMEOUT)) << describe_output(server);
    EXPECT_EQ("BARRIER=1", barrier.text);
    EXPECT_EQ(1u, barrier.fds.size());
    barrier.fds.clear();
    expect_end(server, 0, lines);
    // Still connected, sent nothing: the manager holds the connection.
    EXPECT_FALSE(data_waiting(waiting.fd));
    end_process(server);
    if (c.leaves_meanwhile) waiting.close();

    // The next run is passed the connection among the held sockets, tells
    // the manager to let it go, and holds it as client 1.
    child_process next;
    ASSERT_NO_FATAL_FAILURE(start_with(next, {{listener.fd, udp.fd, kept.fds[0].fd},
                                              "3",
                                              true,
                                              HELD_NAMES + ":registered-client",
                                              manager.name}));
    manager_message let_go;
    ASSERT_TRUE(receive_message(manager, let_go, EVENT_TIMEOUT)) << describe_output(next);
    EXPECT_EQ("FDSTOREREMOVE=1\nFDNAME=registered-client", let_go.text);
    EXPECT_TRUE(let_go.fds.empty());
    kept.fds.clear();

    scoped_socket client = connect_tcp(HOST_A.address, server_endpoint(), EVENT_TIMEOUT);
    ASSERT_TRUE(client.is_open());
    if (!c.leaves_meanwhile) {
        lines = {"Accepted TCP " + text_of(HOST_A, port_of(client))};
        for (const std::string& line : pairing_lines("TCP", text_of(HOST_C, port_of(waiting)),
                                                     text_of(HOST_A, port_of(client))))
            lines.push_back(line);
        ASSERT_TRUE(wait_for_line(next, lines.back(), EVENT_TIMEOUT)) << describe_output(next);
        bytes notice;
        ASSERT_TRUE(receive_stream(waiting.fd, 16, notice, EVENT_TIMEOUT));
        EXPECT_EQ(expected_record(HOST_A, port_of(client)), notice);
        ASSERT_TRUE(receive_stream(client.fd, 16, notice, EVENT_TIMEOUT));
        EXPECT_EQ(expected_record(HOST_C, port_of(waiting)), notice);
        waiting.close();
        client.close();
        expect_end(next, 0, lines);
        return;
    }
    // Gone: never paired, and the next two clients meet.
    const std::string accepted = "Accepted TCP " + text_of(HOST_A, port_of(client));
    ASSERT_TRUE(wait_for_line(next, accepted, EVENT_TIMEOUT)) << describe_output(next);
    EXPECT_EQ(STILL_RUNNING, wait_for_exit(next, STILL_WAITING_WINDOW)) << describe_output(next);
    scoped_socket client2 = connect_tcp(HOST_B.address, server_endpoint(), EVENT_TIMEOUT);
    ASSERT_TRUE(client2.is_open());
    ASSERT_NO_FATAL_FAILURE(pair_connected(next, client, HOST_A, client2, HOST_B, {}));
}

INSTANTIATE_TEST_SUITE_P(Kept, HandedOnClient,
                         ::testing::Values(handed_on_case{"StillWaits", false},
                                           handed_on_case{"LeavesMeanwhile", true}),
                         case_name());

// A plain run, or one without a manager to keep descriptors, lets the
// waiting client go with it: UdpPairEndsTheRunOfAWaitingTcpClient.

// Descriptors that the server must leave alone: it then binds port 4567
// itself, and serves there as a plain run does.
enum class passed_thing { listener_elsewhere, ipv6_listener, tcp_not_listening, file };

struct ignored_case {
    const char* name;
    passed_thing what;
    const char* listen_fds;
    bool for_this_program;
};

using IgnoredDescriptors = case_table<ignored_case, PassedSockets>;

TEST_P(IgnoredDescriptors, TheServerBindsItsOwnSockets)
{
    const ignored_case& c = GetParam();
    scoped_socket passed;
    if (c.what == passed_thing::listener_elsewhere) {
        passed = held_socket(SOCK_STREAM, "127.0.0.9", SERVER_PORT + 1);
    } else if (c.what == passed_thing::ipv6_listener) {
        passed = scoped_socket(::socket(AF_INET6, SOCK_STREAM, 0));
        sockaddr_in6 any{};
        any.sin6_family = AF_INET6;
        any.sin6_addr = in6addr_loopback;
        any.sin6_port = htons(SERVER_PORT + 1);
        if (::bind(passed.fd, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0 ||
            ::listen(passed.fd, 10) != 0)
            GTEST_SKIP() << "no IPv6 loopback here";
    } else if (c.what == passed_thing::tcp_not_listening) {
        passed = scoped_socket(::socket(AF_INET, SOCK_STREAM, 0));
        const sockaddr_in endpoint = make_endpoint("127.0.0.9", SERVER_PORT + 1);
        if (::bind(passed.fd, reinterpret_cast<const sockaddr*>(&endpoint), sizeof endpoint) != 0)
            passed.close();
    } else {
        passed = scoped_socket(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    }
    ASSERT_TRUE(passed.is_open());

    ASSERT_NO_FATAL_FAILURE(start_with(server, {{passed.fd}, c.listen_fds, c.for_this_program}));
    scoped_socket client1 = connect_tcp(HOST_A.address, server_endpoint(), EVENT_TIMEOUT);
    ASSERT_TRUE(client1.is_open()) << "nothing listens on port 4567";
    ASSERT_TRUE(
        wait_for_line(server, "Accepted TCP " + text_of(HOST_A, port_of(client1)), EVENT_TIMEOUT))
        << describe_output(server);
    scoped_socket client2 = connect_tcp(HOST_B.address, server_endpoint(), EVENT_TIMEOUT);
    ASSERT_TRUE(client2.is_open());
    ASSERT_NO_FATAL_FAILURE(pair_connected(server, client1, HOST_A, client2, HOST_B));
}

INSTANTIATE_TEST_SUITE_P(
    NotForThisServer, IgnoredDescriptors,
    ::testing::Values(
        // The variables were meant for its parent, which did not clear them.
        ignored_case{"MeantForAnotherProcess", passed_thing::listener_elsewhere, "1", false},
        ignored_case{"CountZero", passed_thing::listener_elsewhere, "0", true},
        ignored_case{"CountNotANumber", passed_thing::listener_elsewhere, "1x", true},
        // The server speaks IPv4 only.
        ignored_case{"AnIpv6Listener", passed_thing::ipv6_listener, "1", true},
        // Bound, but never listening: accepting on it would refuse every client.
        ignored_case{"ATcpSocketThatDoesNotListen", passed_thing::tcp_not_listening, "1", true},
        ignored_case{"NoSocket", passed_thing::file, "1", true}),
    case_name());

// --- Start-up --------------------------------------------------------------

TEST_F(ServerTest, InheritedDescriptorsLeaveNoSocketThatFitsASocketSet)
{
    if (under_wine())
        GTEST_SKIP() << "a Windows program's sockets are handles, which any socket set holds";
    // Every number below the socket sets' 1024 and some above it.
    ASSERT_TRUE(start_process_with_descriptors_taken(server, server_command, {}, 1099));
    expect_end(server, 1, {"Failed to bind UDP socket"});
}

struct blocker_case {
    const char* name;
    int type;  // SOCK_DGRAM or SOCK_STREAM
    bool listening;
};

using PortTaken = case_table<blocker_case, ServerTest>;

TEST_P(PortTaken, FailsToBindWithStatus1)
{
    const blocker_case& c = GetParam();
    // On an address that no earlier connection used, so that no TIME_WAIT
    // entry keeps the blocker itself from binding; the server binds every
    // local address and so collides with it.
    const char* const blocker_address = "127.0.0.5";
    scoped_socket blocker = c.type == SOCK_DGRAM
                                ? open_udp_socket(blocker_address, SERVER_PORT)
                                : open_tcp_socket(blocker_address, SERVER_PORT, c.listening);
    ASSERT_TRUE(blocker.is_open());

    ASSERT_TRUE(start_process(server, server_command, {}));
    EXPECT_EQ(1, wait_for_exit(server, START_TIMEOUT)) << describe_output(server);
    EXPECT_EQ(std::vector<std::string>{"Failed to bind UDP socket"}, server.lines);
    EXPECT_EQ("", server.stderr_text);
}

// One text serves both binds.
INSTANTIATE_TEST_SUITE_P(Blockers, PortTaken,
                         ::testing::Values(blocker_case{"UdpOnly", SOCK_DGRAM, false},
                                           blocker_case{"TcpListening", SOCK_STREAM, true},
                                           blocker_case{"TcpBoundOnly", SOCK_STREAM, false}),
                         case_name());

TEST_F(ServerTest, SecondServerFailsAndTheFirstKeepsServing)
{
    ASSERT_NO_FATAL_FAILURE(start_server(server));
    child_process second;
    ASSERT_TRUE(start_process(second, server_command, {}));
    expect_end(second, 1, {"Failed to bind UDP socket"});

    scoped_socket client1 = open_udp_socket(HOST_A.address, 0);
    scoped_socket client2 = open_udp_socket(HOST_B.address, 0);
    ASSERT_NO_FATAL_FAILURE(pair_udp_probers(server, client1, client2, {}));
}

TEST_F(ServerTest, RestartsAtOnceAfterAnInterruptedTcpRun)
{
    ASSERT_NO_FATAL_FAILURE(start_server(server));
    scoped_socket client1 = connect_tcp(HOST_A.address, server_endpoint(), EVENT_TIMEOUT);
    scoped_socket client2 = connect_tcp(HOST_B.address, server_endpoint(), EVENT_TIMEOUT);
    ASSERT_TRUE(client1.is_open() && client2.is_open());
    bytes notice;
    ASSERT_TRUE(receive_stream(client1.fd, 16, notice, EVENT_TIMEOUT)) << describe_output(server);
    ASSERT_TRUE(receive_stream(client2.fd, 16, notice, EVENT_TIMEOUT)) << describe_output(server);

    // Interrupted in its release wait, the server closes its side first, so
    // its connections on port 4567 linger in TIME_WAIT once the clients close.
    signal_process(server, SIGINT);
    ASSERT_NE(STILL_RUNNING, wait_for_exit(server, EVENT_TIMEOUT));
    EXPECT_EQ("", server.stderr_text);
    end_process(server);
    client1.close();
    client2.close();
    ASSERT_TRUE(wait_until([] { return count_tcp_sockets(SERVER_PORT, TCP_STATE_TIME_WAIT) > 0; },
                           EVENT_TIMEOUT));
    ASSERT_TRUE(wait_until([] { return port_is_free(SERVER_PORT); }, START_TIMEOUT));

    child_process restarted;
    ASSERT_NO_FATAL_FAILURE(start_server(restarted));
    scoped_socket client3 = connect_tcp(HOST_C.address, server_endpoint(), EVENT_TIMEOUT);
    ASSERT_TRUE(client3.is_open());
    EXPECT_TRUE(wait_for_line(restarted, "Accepted TCP " + text_of(HOST_C, port_of(client3)),
                              EVENT_TIMEOUT))
        << describe_output(restarted);
    EXPECT_EQ("", restarted.stderr_text);
}

}  // namespace
