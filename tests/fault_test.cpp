// Faults on loopback, with the real server and real clients: a peer killed in
// the middle of the time exchange, and the server killed while clients wait
// for their peer. The same faults behind NAT routers are in lab/natlab_lib/faults.py (lab/natlab
// fault).
//
// As root the suite runs in a network namespace of its own, so that nothing
// else on this machine can hold port 4567; otherwise it uses the machine's
// loopback, where CTest's port4567 lock keeps the other suites off the port.
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "support/case_table.h"
#include "support/child_process.h"
#include "support/client_fixture.h"
#include "support/loopback_sockets.h"
#include "support/server_up.h"

namespace {

using namespace blackbox;
using std::chrono::steady_clock;

constexpr milliseconds START_TIMEOUT = SERVER_START_TIMEOUT;
// The exchange ends after ten missed seconds at the latest; 15 s leaves room
// for a busy machine.
constexpr milliseconds EXCHANGE_END_TIMEOUT{15000};
// Ten misses, and one more line for a cycle under way when the peer died.
constexpr size_t MAX_SENDS_AFTER_FAULT = 11;

const std::regex GOT_TIME{"Got time -?[0-9]+"};
const std::regex SENDING_TIME{"Sending current time -?[0-9]+"};

std::string server_command() { return command_from_environment("SERVER_COMMAND"); }
std::string client_command() { return command_from_environment("CLIENT_COMMAND"); }

// The lines from `from` on, for messages; a long run is cut in the middle.
std::string lines_text(const std::vector<std::string>& lines, size_t from = 0)
{
    constexpr size_t HEAD = 20, TAIL = 5;
    std::string text;
    for (size_t i = from; i < lines.size(); ++i) {
        if (i == from + HEAD && lines.size() - i > TAIL + 1) {
            text += "  ... " + std::to_string(lines.size() - i - TAIL) + " more lines ...\n";
            i = lines.size() - TAIL;
        }
        text += "  " + lines[i] + "\n";
    }
    return text;
}

bool start_client(child_process& client, const char* transport)
{
    return start_client(client, {SERVER_HOST, "4567", transport});
}

// ---------------------------------------------------------------- a peer killed

struct transport_case {
    const char* name;
    const char* transport;
    // The last line of the survivor: what ended its exchange.
    const char* last_line;
};

using PeerKilled = case_table<transport_case>;

// Once both clients trade times, one of them is killed. The other one must
// see its peer gone and end with status 0: over UDP after ten misses (here
// loopback answers every time message with a port-unreachable at once, the
// case that once kept the exchange cycling thousands of times a second),
// over TCP at the closed connection.
TEST_P(PeerKilled, TheOtherClientEndsWithStatusZeroWithoutCyclingFast)
{
    const transport_case& run = GetParam();
    child_process server, survivor, victim;
    ASSERT_EQ("", start_listening_server(server, server_command()));
    ASSERT_TRUE(start_client(survivor, run.transport));
    ASSERT_TRUE(start_client(victim, run.transport));
    ASSERT_TRUE(wait_for_line_matching(survivor, GOT_TIME, START_TIMEOUT))
        << describe_output(survivor) << describe_output(server);
    ASSERT_TRUE(wait_for_line_matching(victim, GOT_TIME, START_TIMEOUT)) << describe_output(victim);

    signal_process(victim, SIGKILL);
    const auto killed = steady_clock::now();
    wait_for_exit(survivor, milliseconds(1));
    const size_t lines_before_kill = survivor.lines.size();
    EXPECT_EQ(wait_for_exit(victim, milliseconds(5000)), 128 + SIGKILL);

    const int status = wait_for_exit(survivor, EXCHANGE_END_TIMEOUT);
    const double seconds = std::chrono::duration<double>(steady_clock::now() - killed).count();
    const std::string after_kill = lines_text(survivor.lines, lines_before_kill);
    ASSERT_EQ(status, 0) << "the survivor still ran " << seconds << " s after the kill\n"
                         << after_kill;
    EXPECT_LE(count_matching(survivor.lines, SENDING_TIME, lines_before_kill),
              MAX_SENDS_AFTER_FAULT)
        << after_kill;
    ASSERT_FALSE(survivor.lines.empty());
    EXPECT_TRUE(std::regex_match(survivor.lines.back(), std::regex(run.last_line))) << after_kill;
    std::printf("%s: the survivor ended %.3f s after the kill; its lines since:\n%s", run.name,
                seconds, after_kill.c_str());
}

INSTANTIATE_TEST_SUITE_P(
    Transports, PeerKilled,
    ::testing::Values(transport_case{"udp", "udp", "Sending current time -?[0-9]+"},
                      transport_case{"tcp", "tcp", "Failed to (receive|send) time"}),
    case_name());

// ---------------------------------------------------------------- the server killed

// A UDP client in its lookup and a TCP client waiting for its peer notice,
// at one server (they never pair with each other), which is then killed.
// The TCP client learns of it from the closed control connection; the UDP
// client hears nothing and must go on probing once a second, neither ending
// nor spinning.
TEST(ServerKilled, WaitingClientsProbeOnOrGiveUpCleanly)
{
    child_process server, udp_client, tcp_client;
    ASSERT_EQ("", start_listening_server(server, server_command()));
    ASSERT_TRUE(start_client(tcp_client, "tcp"));
    ASSERT_TRUE(wait_for_line_matching(server, std::regex("Accepted TCP 127\\.0\\.0\\.1:[0-9]+"),
                                       START_TIMEOUT))
        << describe_output(server);
    ASSERT_TRUE(start_client(udp_client, "udp"));
    ASSERT_TRUE(wait_for_line_matching(server, std::regex("Got UDP from 127\\.0\\.0\\.1:[0-9]+"),
                                       START_TIMEOUT))
        << describe_output(server);

    signal_process(server, SIGKILL);
    ASSERT_EQ(wait_for_exit(server, milliseconds(5000)), 128 + SIGKILL);
    end_process(server);

    // The TCP client: the notice never comes, the connection has ended.
    EXPECT_EQ(wait_for_exit(tcp_client, milliseconds(5000)), 0) << describe_output(tcp_client);
    ASSERT_FALSE(tcp_client.lines.empty());
    EXPECT_TRUE(std::regex_match(tcp_client.lines.back(),
                                 std::regex("Failed to receive peer address -?[0-9]+")))
        << lines_text(tcp_client.lines);

    // The UDP client: its probes now reach a socket of ours on the port.
    scoped_socket port = open_udp_socket("127.0.0.1", SERVER_PORT);
    ASSERT_TRUE(port.is_open());
    wait_for_exit(udp_client, milliseconds(1));
    const size_t lines_before = udp_client.lines.size();
    const double cpu_before = process_group_cpu_seconds(udp_client);
    constexpr auto WINDOW = std::chrono::seconds(5);
    const auto window_end = steady_clock::now() + WINDOW;
    int probes = 0, other_datagrams = 0;
    datagram received;
    while (steady_clock::now() < window_end) {
        const auto left =
            std::chrono::duration_cast<milliseconds>(window_end - steady_clock::now());
        if (!receive_datagram(port.fd, received, left)) continue;
        if (received.payload == bytes{0x78})
            ++probes;
        else
            ++other_datagrams;
    }
    const double cpu_seconds = process_group_cpu_seconds(udp_client) - cpu_before;
    EXPECT_EQ(wait_for_exit(udp_client, milliseconds(1)), STILL_RUNNING)
        << describe_output(udp_client);
    const std::string window_lines = lines_text(udp_client.lines, lines_before);
    // About one probe a second: a silent wait never returns early.
    EXPECT_GE(probes, 3) << window_lines;
    EXPECT_LE(probes, 7) << window_lines;
    EXPECT_EQ(other_datagrams, 0);
    EXPECT_EQ(count_matching(udp_client.lines,
                             std::regex("Sending request to 127\\.0\\.0\\.1:4567"), lines_before),
              udp_client.lines.size() - lines_before)
        << window_lines;
    // A client that spins uses a whole core; one that waits, next to nothing.
    EXPECT_LT(cpu_seconds, 1.0);
    std::printf("udp client: %d probes and %.3f s of CPU in %lld s after the server was killed\n",
                probes, cpu_seconds, static_cast<long long>(WINDOW.count()));
}

// Moves this process into a network namespace of its own, with loopback up,
// when it may (as root). False, and nothing changed, otherwise.
bool enter_private_network()
{
    if (::unshare(CLONE_NEWNET) != 0) return false;
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    ifreq request;
    std::memset(&request, 0, sizeof request);
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = fd >= 0 && ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    if (up) {
        request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
        up = ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    }
    if (fd >= 0) ::close(fd);
    if (!up) {
        std::fprintf(stderr, "a new network namespace without loopback: %s\n",
                     std::strerror(errno));
        std::exit(1);
    }
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    // Wine makes a program's sockets in its wineserver process, which lives in
    // the namespace it was started in: a command with a prefix (the Wine
    // wrapper) stays on the loopback that the test was started on (as root,
    // that of the namespace that wine-apart made for the suite).
    const bool native =
        split_command(server_command()).size() == 1 && split_command(client_command()).size() == 1;
    std::printf("network: %s\n", native && enter_private_network()
                                     ? "a namespace of this test's own"
                                     : "the loopback it was started on");
    return RUN_ALL_TESTS();
}
