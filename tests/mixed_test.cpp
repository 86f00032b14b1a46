// The Windows and the Linux builds in one run over loopback: a Windows client
// punching through to a Linux client, and a Windows server pairing two Linux
// clients. What crosses between the builds (the endpoint record of the peer
// notice, the 8-byte time message) must mean the same to both.
//
// The programs come from LINUX_SERVER_COMMAND, LINUX_CLIENT_COMMAND,
// WINDOWS_SERVER_COMMAND and WINDOWS_CLIENT_COMMAND: a command prefix (the
// Wine wrapper for the .exe files) and the program's path.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "support/case_table.h"
#include "support/child_process.h"
#include "support/server_up.h"

namespace {

using namespace blackbox;

constexpr milliseconds START_TIMEOUT = SERVER_START_TIMEOUT;
// The punch takes a probe or a connect each second; a few rounds at most.
constexpr milliseconds PUNCH_TIMEOUT{15000};
// Long enough for two rounds of the time exchange (one each second).
constexpr milliseconds EXCHANGE_TIMEOUT{10000};
constexpr int TIMES_EXPECTED = 2;

enum class build { linux_build, windows_build };

const char* server_variable(build b)
{
    return b == build::linux_build ? "LINUX_SERVER_COMMAND" : "WINDOWS_SERVER_COMMAND";
}

const char* client_variable(build b)
{
    return b == build::linux_build ? "LINUX_CLIENT_COMMAND" : "WINDOWS_CLIENT_COMMAND";
}

struct mixed_case {
    const char* name;
    const char* transport;  // the client's transport word
    build server;
    build client1;  // the client that registers first
    build client2;
};

const mixed_case MIXED_CASES[] = {
    {"udp_windows_client_first", "udp", build::linux_build, build::windows_build,
     build::linux_build},
    {"udp_linux_client_first", "udp", build::linux_build, build::linux_build, build::windows_build},
    {"tcp_windows_client_first", "tcp", build::linux_build, build::windows_build,
     build::linux_build},
    {"tcp_linux_client_first", "tcp", build::linux_build, build::linux_build, build::windows_build},
    {"udp_windows_server", "udp", build::windows_build, build::linux_build, build::linux_build},
    {"tcp_windows_server", "tcp", build::windows_build, build::linux_build, build::linux_build},
};

std::string command_for(const char* variable)
{
    const std::string command = command_from_environment(variable);
    EXPECT_FALSE(command.empty()) << variable << " names a program under test";
    return command;
}

// Returns the port of the registration line that the server prints for a
// client ("Got UDP from a.b.c.d:port" or "Accepted TCP a.b.c.d:port"), or 0
// when none comes within the time-out.
int wait_for_registration(child_process& server, bool tcp)
{
    const std::regex line(tcp ? "Accepted TCP 127\\.0\\.0\\.1:([0-9]+)"
                              : "Got UDP from 127\\.0\\.0\\.1:([0-9]+)");
    std::string matched;
    if (!wait_for_line_matching(server, line, START_TIMEOUT, &matched)) return 0;
    std::smatch parts;
    std::regex_match(matched, parts, line);
    return std::stoi(parts[1]);
}

// Waits for `count` "Got time T" lines from the client and returns their T.
std::vector<std::string> wait_for_times(child_process& client, int count)
{
    const std::regex line("Got time (-?[0-9]+)");
    std::vector<std::string> times;
    std::string matched;
    while (static_cast<int>(times.size()) < count &&
           wait_for_line_matching(client, line, EXCHANGE_TIMEOUT, &matched)) {
        std::smatch parts;
        std::regex_match(matched, parts, line);
        times.push_back(parts[1]);
    }
    return times;
}

// True when the client printed `wanted` at any time, also before what has
// been read of its output so far.
bool printed(child_process& client, const std::string& wanted)
{
    for (const std::string& line : client.lines)
        if (line == wanted) return true;
    return wait_for_line(client, wanted, EXCHANGE_TIMEOUT);
}

using MixedRun = case_table<mixed_case>;

TEST_P(MixedRun, BothClientsPunchThroughAndTradeTimes)
{
    const mixed_case& c = GetParam();
    const bool tcp = std::string(c.transport) == "tcp";
    const std::vector<std::string> client_arguments = {"127.0.0.1", "4567", c.transport};

    child_process server;
    ASSERT_EQ("", start_listening_server(server, command_for(server_variable(c.server))));

    // Client 2 starts only once the server has registered client 1, so that
    // the roles are as the case says.
    child_process client[2];
    ASSERT_TRUE(
        start_process(client[0], command_for(client_variable(c.client1)), client_arguments));
    const int port1 = wait_for_registration(server, tcp);
    ASSERT_NE(0, port1) << describe_output(server) << describe_output(client[0]);
    ASSERT_TRUE(
        start_process(client[1], command_for(client_variable(c.client2)), client_arguments));
    const int port2 = wait_for_registration(server, tcp);
    ASSERT_NE(0, port2) << describe_output(server) << describe_output(client[1]);

    const std::string endpoint1 = "127.0.0.1:" + std::to_string(port1);
    const std::string endpoint2 = "127.0.0.1:" + std::to_string(port2);
    const std::string kind = tcp ? "TCP" : "UDP";
    EXPECT_TRUE(wait_for_line(server,
                              "Notify client 1 " + kind + " " + endpoint1 + " (" + endpoint2 + ")",
                              PUNCH_TIMEOUT))
        << describe_output(server);
    EXPECT_TRUE(wait_for_line(server,
                              "Notify client 2 " + kind + " " + endpoint2 + " (" + endpoint1 + ")",
                              PUNCH_TIMEOUT))
        << describe_output(server);

    // Each client learnt the other's endpoint from the notice, as the server
    // saw it: the record's bytes mean the same to both builds.
    const std::string peer_of[2] = {endpoint2, endpoint1};
    for (int i = 0; i < 2; ++i) {
        const std::string learnt = (tcp ? "Connecting to " : "Got peer info ") + peer_of[i];
        EXPECT_TRUE(wait_for_line(client[i], learnt, PUNCH_TIMEOUT)) << "client " << i + 1 << "\n"
                                                                     << describe_output(client[i]);
    }

    // A TCP server ends once both clients have released it, which each does
    // when its punch has succeeded; a UDP server ends right after the notices.
    EXPECT_EQ(0, wait_for_exit(server, PUNCH_TIMEOUT)) << describe_output(server);

    std::vector<std::string> times[2];
    for (int i = 0; i < 2; ++i) {
        times[i] = wait_for_times(client[i], TIMES_EXPECTED);
        EXPECT_EQ(TIMES_EXPECTED, static_cast<int>(times[i].size())) << "client " << i + 1 << "\n"
                                                                     << describe_output(client[i]);
    }
    // Every time a client got is one its peer sent: the 8 bytes decode to the
    // value the other build encoded.
    for (int i = 0; i < 2; ++i) {
        child_process& sender = client[1 - i];
        for (const std::string& time : times[i])
            EXPECT_TRUE(printed(sender, "Sending current time " + time))
                << "client " << i + 1 << " got " << time << "\n"
                << describe_output(sender);
    }
    for (child_process& each : client) EXPECT_EQ("", each.stderr_text);
}

INSTANTIATE_TEST_SUITE_P(Loopback, MixedRun, every_row(MIXED_CASES), case_name());

}  // namespace
