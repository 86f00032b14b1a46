// The client's entry run as a black box: argument counts, host resolution,
// the port fallback and the transport word, seen in its first lines, its
// first datagram or connection, and its exit status.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "support/client_fixture.h"

namespace {

using namespace blackbox;

const char USAGE[] = "Usage: client.exe [server ip] [server port] [tcp/udp]";

// Name lookups may wait on a resolver that cannot be reached.
constexpr milliseconds LOOKUP_TIMEOUT{60000};

struct arguments_case {
    const char* name;
    std::vector<std::string> arguments;
};

using WrongArgumentCount = case_table<arguments_case>;

TEST_P(WrongArgumentCount, PrintsOnlyTheUsageLineAndEndsWithStatus1)
{
    child_process client;
    ASSERT_TRUE(start_client(client, GetParam().arguments)) << "CLIENT_COMMAND names the client";
    EXPECT_EQ(1, wait_for_exit(client, CLIENT_START_TIMEOUT)) << describe_recent(client);
    EXPECT_EQ(std::vector<std::string>{USAGE}, client.lines);
    EXPECT_EQ("", client.stderr_text);
}

// The arguments are never looked at: a bad host or port prints nothing else.
INSTANTIATE_TEST_SUITE_P(
    Table, WrongArgumentCount,
    ::testing::Values(arguments_case{"none", {}}, arguments_case{"host_only", {"127.0.0.1"}},
                      arguments_case{"four", {"127.0.0.1", "4567", "udp", "extra"}},
                      arguments_case{"five", {"a", "b", "c", "d", "e"}},
                      arguments_case{"bad_host_alone", {"no-such-host.invalid"}}),
    case_name());

TEST(HostResolution, UnresolvableHostReportsOnlyThatEvenWithABadPort)
{
    // .invalid is reserved: no name under it resolves anywhere.
    for (const char* transport : {"udp", "tcp"}) {
        SCOPED_TRACE(transport);
        child_process client;
        ASSERT_TRUE(start_client(client, {"no-such-host.invalid", "abc", transport}));
        EXPECT_EQ(1, wait_for_exit(client, LOOKUP_TIMEOUT)) << describe_recent(client);
        EXPECT_EQ(std::vector<std::string>{"Failed to resolve host no-such-host.invalid"},
                  client.lines);
        EXPECT_EQ("", client.stderr_text);
    }
}

// The server's notice comes from one host's address, and the client takes it
// only from the address it probed: an address that names no single host
// would lose the pairing, so it counts as a host that does not resolve.
struct not_a_host_case {
    const char* name;
    const char* address;
};

using NotAHost = case_table<not_a_host_case>;

TEST_P(NotAHost, IsRefusedAsAHostThatDoesNotResolve)
{
    for (const char* transport : {"udp", "tcp"}) {
        SCOPED_TRACE(transport);
        child_process client;
        ASSERT_TRUE(start_client(client, {GetParam().address, "4567", transport}));
        EXPECT_EQ(1, wait_for_exit(client, CLIENT_START_TIMEOUT)) << describe_recent(client);
        EXPECT_EQ(
            std::vector<std::string>{std::string("Failed to resolve host ") + GetParam().address},
            client.lines);
        EXPECT_EQ("", client.stderr_text);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, NotAHost,
                         ::testing::Values(not_a_host_case{"any_address", "0.0.0.0"},
                                           not_a_host_case{"this_network", "0.1.2.3"},
                                           not_a_host_case{"multicast_all_hosts", "224.0.0.1"},
                                           not_a_host_case{"multicast_last", "239.255.255.255"},
                                           not_a_host_case{"limited_broadcast", "255.255.255.255"}),
                         case_name());

TEST(HostResolution, HostNameIsLookedUp)
{
    scoped_socket server = open_udp_socket(SERVER_HOST, 0);
    ASSERT_TRUE(server.is_open());
    const std::string port = std::to_string(port_of(server));
    child_process client;
    ASSERT_TRUE(start_client(client, {"localhost", port}));
    std::string line;
    ASSERT_TRUE(read_line(client, line, LOOKUP_TIMEOUT)) << describe_recent(client);
    EXPECT_EQ("Sending request to 127.0.0.1:" + port, line);
    datagram probe;
    ASSERT_TRUE(receive_datagram(server.fd, probe, CLIENT_EVENT_TIMEOUT));
    EXPECT_EQ(PROBE, probe.payload);
}

TEST(HostResolution, ShorterAddressFormsAreAddresses)
{
    scoped_socket server = open_udp_socket(SERVER_HOST, 0);
    ASSERT_TRUE(server.is_open());
    const std::string port = std::to_string(port_of(server));
    // inet_addr reads "127.1" as 127.0.0.1 and "0x7f000001" as the same.
    for (const char* host : {"127.1", "0x7f000001"}) {
        SCOPED_TRACE(host);
        child_process client;
        ASSERT_TRUE(start_client(client, {host, port, "udp"}));
        std::string line;
        ASSERT_TRUE(read_line(client, line, CLIENT_START_TIMEOUT)) << describe_recent(client);
        EXPECT_EQ("Sending request to 127.0.0.1:" + port, line);
        datagram probe;
        EXPECT_TRUE(receive_datagram(server.fd, probe, CLIENT_EVENT_TIMEOUT));
    }
}

struct fallback_case {
    const char* name;
    const char* port_text;
};

using PortFallback = case_table<fallback_case>;

// The fallback sends to the well-known port, which this test holds.
TEST_P(PortFallback, NamesTheArgumentAsPassedAndProbesPort4567)
{
    // A server of another test may still hold the port for a moment.
    scoped_socket server;
    ASSERT_TRUE(wait_until(
        [&] {
            server = open_udp_socket(SERVER_HOST, 4567);
            return server.is_open();
        },
        CLIENT_START_TIMEOUT))
        << "port 4567 stays taken by a program outside this test";
    child_process client;
    ASSERT_TRUE(start_client(client, {SERVER_HOST, GetParam().port_text}));
    std::string line;
    ASSERT_TRUE(read_line(client, line, CLIENT_START_TIMEOUT)) << describe_recent(client);
    EXPECT_EQ(std::string("Failed to parse port number ") + GetParam().port_text +
                  ". Using 4567 by default",
              line);
    ASSERT_TRUE(read_line(client, line, CLIENT_EVENT_TIMEOUT)) << describe_recent(client);
    EXPECT_EQ("Sending request to 127.0.0.1:4567", line);
    datagram probe;
    ASSERT_TRUE(receive_datagram(server.fd, probe, CLIENT_EVENT_TIMEOUT));
    EXPECT_EQ(PROBE, probe.payload);
}

INSTANTIATE_TEST_SUITE_P(Table, PortFallback,
                         ::testing::Values(fallback_case{"zero", "0"},
                                           fallback_case{"letters", "abc"},
                                           fallback_case{"empty", ""},
                                           fallback_case{"multiple_of_65536", "65536"},
                                           fallback_case{"below_32_bits", "-3000000000"},
                                           fallback_case{"hexadecimal_zero", " 0x50"}),
                         case_name());

TEST(PortText, UsableValueGivesItsLowSixteenBitsWithoutMessage)
{
    scoped_socket server = open_udp_socket(SERVER_HOST, 0);
    ASSERT_TRUE(server.is_open());
    const unsigned short port = port_of(server);
    // 65536 + port and a leading space with a trailing word both name the port.
    for (const std::string& text :
         {std::to_string(65536 + port), " " + std::to_string(port) + "x"}) {
        SCOPED_TRACE(text);
        child_process client;
        ASSERT_TRUE(start_client(client, {SERVER_HOST, text, "udp"}));
        std::string line;
        ASSERT_TRUE(read_line(client, line, CLIENT_START_TIMEOUT)) << describe_recent(client);
        EXPECT_EQ("Sending request to 127.0.0.1:" + std::to_string(port), line);
        datagram probe;
        EXPECT_TRUE(receive_datagram(server.fd, probe, CLIENT_EVENT_TIMEOUT));
    }
}

struct transport_case {
    const char* name;
    std::vector<std::string> word;  // empty: no transport word
    bool tcp;
};

using TransportWord = case_table<transport_case>;

TEST_P(TransportWord, SelectsTheFirstStepWithoutMessage)
{
    // Bound but not listening: a TCP client is refused, a UDP one probes into
    // it. The kernel chooses the TCP port; another suite may hold the same
    // number for UDP, so a few are tried.
    scoped_socket tcp_port;
    scoped_socket udp_port;
    for (int attempt = 0; attempt < 100 && !udp_port.is_open(); ++attempt) {
        tcp_port = open_tcp_socket(SERVER_HOST, 0, false);
        ASSERT_TRUE(tcp_port.is_open());
        udp_port = open_udp_socket(SERVER_HOST, port_of(tcp_port));
    }
    ASSERT_TRUE(udp_port.is_open()) << "no port number free for both TCP and UDP";
    const std::string port = std::to_string(port_of(tcp_port));

    std::vector<std::string> arguments = {SERVER_HOST, port};
    arguments.insert(arguments.end(), GetParam().word.begin(), GetParam().word.end());
    child_process client;
    ASSERT_TRUE(start_client(client, arguments));
    std::string line;
    ASSERT_TRUE(read_line(client, line, CLIENT_START_TIMEOUT)) << describe_recent(client);
    if (GetParam().tcp) {
        EXPECT_EQ("Connecting to server 127.0.0.1:" + port, line);
        EXPECT_TRUE(wait_for_line_matching(client, std::regex("Connection to server failed -?\\d+"),
                                           CLIENT_EVENT_TIMEOUT))
            << describe_recent(client);
        EXPECT_EQ(0, wait_for_exit(client, CLIENT_EVENT_TIMEOUT)) << describe_recent(client);
    } else {
        EXPECT_EQ("Sending request to 127.0.0.1:" + port, line);
        datagram probe;
        EXPECT_TRUE(receive_datagram(udp_port.fd, probe, CLIENT_EVENT_TIMEOUT));
    }
}

INSTANTIATE_TEST_SUITE_P(Table, TransportWord,
                         ::testing::Values(transport_case{"none", {}, false},
                                           transport_case{"tcp", {"tcp"}, true},
                                           transport_case{"TCP", {"TCP"}, true},
                                           transport_case{"tCp", {"tCp"}, true},
                                           transport_case{"udp", {"udp"}, false},
                                           transport_case{"other_word", {"sctp"}, false},
                                           transport_case{"tcp_and_space", {"TCP "}, false},
                                           transport_case{"tc", {"TC"}, false}),
                         case_name());

}  // namespace

namespace {

TEST(InheritedDescriptors, ASocketThatFitsNoSocketSetIsAFailureToOpenIt)
{
    if (runs_under_wine("CLIENT_COMMAND"))
        GTEST_SKIP() << "a Windows program's sockets are handles, which any socket set holds";
    scoped_socket server = open_udp_socket(SERVER_HOST, 0);
    ASSERT_TRUE(server.is_open());
    const std::string port = std::to_string(port_of(server));
    // Every number below the socket sets' 1024, so that the first socket is
    // 1024 itself; and some above it as well.
    for (const int highest_taken : {1023, 1099}) {
        for (const char* transport : {"udp", "tcp"}) {
            SCOPED_TRACE(std::string(transport) + ", 3 to " + std::to_string(highest_taken) +
                         " taken");
            child_process client;
            ASSERT_TRUE(start_process_with_descriptors_taken(
                client, command_from_environment("CLIENT_COMMAND"), {SERVER_HOST, port, transport},
                highest_taken));
            EXPECT_EQ(1, wait_for_exit(client, CLIENT_START_TIMEOUT)) << describe_recent(client);
            EXPECT_EQ(std::vector<std::string>{"Failed to open socket"}, client.lines);
            EXPECT_EQ("", client.stderr_text);
        }
    }
}

}  // namespace
