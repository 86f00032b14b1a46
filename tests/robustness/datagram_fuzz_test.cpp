// Random datagrams from random loopback hosts at the real programs while they
// wait for datagrams of their own: the server waiting for probes, a client in
// its peer lookup and a client in its time exchange. Each datagram is random
// in length (0 to 2000 bytes) and content; afterwards the real exchange must
// still work and the program must end cleanly.
//
// CTest runs a short pass. A longer one by hand (the server case binds port
// 4567, so nothing else may hold it):
//   build/linux/tests/robustness/datagram_fuzz_test --server build/linux/server
//       --client build/linux/client/client --count 1000000 --seconds 600
//       [--seed N] [--gtest_filter=DatagramFuzz.ClientLookup*]
// (one command line).
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "stranger_pool.h"
#include "support/child_process.h"
#include "support/loopback_sockets.h"
#include "support/server_up.h"
#include "support/socket_table.h"

namespace {

using namespace blackbox;
using namespace robustness;
using clock_type = std::chrono::steady_clock;

struct fuzz_settings {
    std::string server;
    std::string client;
    long count = 20000;  // datagrams per case
    int seconds = 30;    // the longest that the datagrams of one case may take
    std::uint64_t seed = 0;
};
fuzz_settings settings;

constexpr unsigned char PROBE_BYTE = 0x78;
constexpr size_t LONGEST_DATAGRAM = 2000;
constexpr size_t STRANGER_SOURCES = 64;
// Datagrams sent before waiting for the program to take them all: few enough
// that the socket's receive queue never overflows.
constexpr long BATCH = 32;
const milliseconds QUEUE_LIMIT{5000};
const milliseconds LINE_LIMIT{5000};

// One datagram to send: from which socket, and how long.
struct shot {
    int fd;
    size_t length;
};
using shot_chooser = std::function<shot(std::mt19937_64&)>;

size_t random_length(std::mt19937_64& random, size_t shortest, size_t longest)
{
    return std::uniform_int_distribution<size_t>(shortest, longest)(random);
}

bool one_in(std::mt19937_64& random, int n)
{
    return std::uniform_int_distribution<int>(1, n)(random) == 1;
}

// Returns the first line that does not start with `prefix`, or "" when all do.
std::string first_line_without(const std::vector<std::string>& lines, const std::string& prefix)
{
    for (const std::string& line : lines)
        if (line.compare(0, prefix.size(), prefix) != 0)
            return line.empty() ? "(empty line)" : line;
    return "";
}

// True while the program runs. Takes in what it has printed meanwhile: a
// program that prints a line for every datagram must not block on its pipe.
bool is_running(child_process& run)
{
    take_output(run);
    return wait_for_exit(run, milliseconds(0)) == STILL_RUNNING;
}

// Reads lines until one starts with `prefix` and returns it in `line`; the
// lines before it go to `skipped`. False when none comes within LINE_LIMIT.
bool wait_for_line_starting(child_process& run, const std::string& prefix, std::string& line,
                            std::vector<std::string>& skipped)
{
    const auto deadline = clock_type::now() + LINE_LIMIT;
    const auto left = [&] {
        return std::chrono::duration_cast<milliseconds>(deadline - clock_type::now());
    };
    while (left().count() > 0 && read_line(run, line, left())) {
        if (line.compare(0, prefix.size(), prefix) == 0) return true;
        skipped.push_back(line);
    }
    return false;
}

// The lines that the program has printed since they were last taken.
std::vector<std::string> next_lines(child_process& run)
{
    take_output(run);
    return unread_lines(run);
}

// Finds the program's UDP socket, once bound to `port` (0: to any port).
bool find_program_udp_socket(child_process& run, unsigned short port, unsigned long& inode)
{
    const auto deadline = clock_type::now() + QUEUE_LIMIT;
    while (clock_type::now() < deadline && is_running(run)) {
        for (unsigned long candidate : socket_inodes(run.pid)) {
            const udp_socket_state row = find_udp_socket_by_inode(candidate);
            if (row.found && row.local_port != 0 && (port == 0 || row.local_port == port)) {
                inode = candidate;
                return true;
            }
        }
        std::this_thread::sleep_for(milliseconds(5));
    }
    return false;
}

struct fuzz_result {
    long sent = 0;
    double seconds = 0;
    unsigned long dropped = 0;  // by the program's full receive queue
    std::string failure;        // empty when the program took every datagram
};

// Sends up to settings.count random datagrams to `target`, each from the
// socket and of the length that `choose` gives, for at most settings.seconds.
// After every batch it waits until the program has taken everything waiting
// on its socket (`inode`), so that each datagram is really read. `adjust` may
// change a payload before it is sent.
fuzz_result fuzz_socket(child_process& run, unsigned long inode, const sockaddr_in& target,
                        const shot_chooser& choose, std::mt19937_64& random,
                        const std::function<void(bytes&)>& adjust = nullptr)
{
    fuzz_result result;
    const auto start = clock_type::now();
    const auto deadline = start + std::chrono::seconds(settings.seconds);
    const unsigned long drops_before = find_udp_socket_by_inode(inode).drops;
    bytes payload;

    while (result.sent < settings.count && clock_type::now() < deadline) {
        for (long i = 0; i < BATCH && result.sent < settings.count; ++i) {
            const shot next = choose(random);
            payload.resize(next.length);
            std::uint64_t bits = 0;
            for (size_t b = 0; b < payload.size(); ++b) {
                if (b % 8 == 0) bits = random();
                payload[b] = static_cast<unsigned char>(bits >> (8 * (b % 8)));
            }
            if (adjust) adjust(payload);
            send_datagram(next.fd, payload, target);
            ++result.sent;
        }
        const auto queue_deadline = clock_type::now() + QUEUE_LIMIT;
        for (;;) {
            if (!is_running(run)) {
                result.failure =
                    "the program ended after " + std::to_string(result.sent) + " datagrams";
                return result;
            }
            const udp_socket_state row = find_udp_socket_by_inode(inode);
            if (row.found && row.receive_queue == 0) break;
            if (clock_type::now() >= queue_deadline) {
                result.failure = "the program stopped reading its socket after " +
                                 std::to_string(result.sent) + " datagrams";
                return result;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
    }
    result.seconds = std::chrono::duration<double>(clock_type::now() - start).count();
    result.dropped = find_udp_socket_by_inode(inode).drops - drops_before;
    std::printf("%ld datagrams in %.2f s, %lu dropped by a full queue\n", result.sent,
                result.seconds, result.dropped);
    return result;
}

// Ends a client in its time exchange the way a closed path does: an empty
// datagram from the peer. It must say so and exit 0 with nothing on stderr
// (where the sanitizers report).
void expect_clean_end_of_exchange(child_process& client, const scoped_socket& peer,
                                  const sockaddr_in& client_endpoint)
{
    ASSERT_TRUE(send_datagram(peer.fd, bytes(), client_endpoint));
    EXPECT_TRUE(wait_for_line(client, "Failed to receive time", LINE_LIMIT))
        << describe_recent(client);
    EXPECT_EQ(0, wait_for_exit(client, LINE_LIMIT)) << describe_recent(client);
    EXPECT_EQ("", client.stderr_text);
}

// A client pointed at a scripted server socket, with a scripted peer beside
// it; everything on loopback, on ports of the kernel's choosing.
struct scripted_client {
    scoped_socket server = open_udp_socket("127.0.0.2", 0);
    scoped_socket peer = open_udp_socket("127.0.0.3", 0);
    sockaddr_in server_endpoint = local_endpoint(server.fd);
    sockaddr_in peer_endpoint = local_endpoint(peer.fd);
    child_process client;
    sockaddr_in client_endpoint{};
    unsigned long inode = 0;
    std::string to_server;  // the client's line before each probe to the server
    std::string to_peer;    // the same toward the peer
};

// Starts the client and takes its first probe, which shows its endpoint.
void start_scripted_client(scripted_client& setup)
{
    ASSERT_TRUE(setup.server.is_open());
    ASSERT_TRUE(setup.peer.is_open());
    const std::string server_port = std::to_string(port_of(setup.server));
    ASSERT_TRUE(start_process(setup.client, settings.client, {"127.0.0.2", server_port, "udp"}));
    datagram probe;
    ASSERT_TRUE(receive_datagram(setup.server.fd, probe, LINE_LIMIT))
        << describe_recent(setup.client);
    setup.client_endpoint = probe.from;
    ASSERT_EQ(bytes{PROBE_BYTE}, probe.payload);
    ASSERT_TRUE(
        find_program_udp_socket(setup.client, ntohs(setup.client_endpoint.sin_port), setup.inode))
        << describe_recent(setup.client);
    setup.to_server = "Sending request to " + endpoint_text(setup.server_endpoint);
    setup.to_peer = "Sending request to " + endpoint_text(setup.peer_endpoint);
}

// Sends the peer notice and waits for the client to take it.
void send_peer_notice(scripted_client& setup)
{
    ASSERT_TRUE(send_datagram(setup.server.fd, endpoint_record_bytes(setup.peer_endpoint),
                              setup.client_endpoint));
    std::string line;
    std::vector<std::string> before;
    ASSERT_TRUE(wait_for_line_starting(setup.client, "Got peer info ", line, before))
        << describe_recent(setup.client);
    EXPECT_EQ("Got peer info " + endpoint_text(setup.peer_endpoint), line);
    EXPECT_EQ("", first_line_without(before, setup.to_server));
}

// The scripted peer takes one of the client's probes and answers it; the
// client must then start its time exchange. Returns the first time sent.
std::int64_t answer_as_peer(scripted_client& setup)
{
    datagram received;
    const auto deadline = clock_type::now() + LINE_LIMIT;
    bool probed = false;
    while (!probed && clock_type::now() < deadline)
        probed = receive_datagram(setup.peer.fd, received, milliseconds(100)) &&
                 same_endpoint(received.from, setup.client_endpoint) &&
                 received.payload == bytes{PROBE_BYTE};
    EXPECT_TRUE(probed) << "no probe reached the peer\n" << describe_recent(setup.client);
    discard_waiting(setup.peer.fd);
    EXPECT_TRUE(send_datagram(setup.peer.fd, bytes{PROBE_BYTE}, setup.client_endpoint));

    std::string line;
    std::vector<std::string> before;
    EXPECT_TRUE(wait_for_line_starting(setup.client, "Sending current time ", line, before))
        << describe_recent(setup.client);
    EXPECT_EQ("", first_line_without(before, setup.to_peer));
    const std::int64_t sent =
        std::strtoll(line.c_str() + std::strlen("Sending current time "), nullptr, 10);

    // That time reaches the peer as one 8-byte message; late probes may come first.
    bool got_time = false;
    while (!got_time && clock_type::now() < deadline) {
        if (!receive_datagram(setup.peer.fd, received, milliseconds(100))) continue;
        std::int64_t value = 0;
        if (!same_endpoint(received.from, setup.client_endpoint) ||
            !read_time_message(received.payload, value))
            continue;
        got_time = true;
        EXPECT_EQ(sent, value);
    }
    EXPECT_TRUE(got_time) << "no time message reached the peer";
    return sent;
}

TEST(DatagramFuzz, WaitingServerStillPairsTwoClients)
{
    std::mt19937_64 random(settings.seed);
    child_process server;
    ASSERT_EQ("", start_listening_server(server, settings.server));
    unsigned long inode = 0;
    ASSERT_TRUE(find_program_udp_socket(server, SERVER_PORT, inode)) << describe_recent(server);

    stranger_pool strangers;
    ASSERT_TRUE(fill_pool(strangers, STRANGER_SOURCES, random));
    const fuzz_result result = fuzz_socket(
        server, inode, make_endpoint("127.0.0.1", SERVER_PORT),
        [&](std::mt19937_64& r) {
            return shot{pick_stranger(strangers, r), random_length(r, 0, LONGEST_DATAGRAM)};
        },
        random,
        // Everything but the probe itself, which would register its sender.
        [](bytes& payload) {
            if (payload.size() == 1 && payload[0] == PROBE_BYTE) payload[0] = PROBE_BYTE + 1;
        });
    ASSERT_EQ("", result.failure) << describe_recent(server);
    EXPECT_EQ(std::vector<std::string>(), next_lines(server)) << "no datagram was a probe";

    scoped_socket first = open_udp_socket("127.0.0.2", 0);
    scoped_socket second = open_udp_socket("127.0.0.3", 0);
    const sockaddr_in server_endpoint = make_endpoint("127.0.0.1", SERVER_PORT);
    ASSERT_TRUE(send_datagram(first.fd, bytes{PROBE_BYTE}, server_endpoint));
    ASSERT_TRUE(wait_for_line(server, "Got UDP from " + endpoint_text(local_endpoint(first.fd)),
                              LINE_LIMIT))
        << describe_recent(server);
    ASSERT_TRUE(send_datagram(second.fd, bytes{PROBE_BYTE}, server_endpoint));

    datagram notice;
    ASSERT_TRUE(receive_datagram(first.fd, notice, LINE_LIMIT)) << describe_recent(server);
    EXPECT_EQ(endpoint_record_bytes(local_endpoint(second.fd)), notice.payload);
    ASSERT_TRUE(receive_datagram(second.fd, notice, LINE_LIMIT)) << describe_recent(server);
    EXPECT_EQ(endpoint_record_bytes(local_endpoint(first.fd)), notice.payload);

    EXPECT_EQ(0, wait_for_exit(server, LINE_LIMIT)) << describe_recent(server);
    const std::string a = endpoint_text(local_endpoint(first.fd));
    const std::string b = endpoint_text(local_endpoint(second.fd));
    const std::vector<std::string> expected = {
        "Got UDP from " + a,
        "Got UDP from " + b,
        "Notify client 1 UDP " + a + " (" + b + ")",
        "Notify client 2 UDP " + b + " (" + a + ")",
    };
    EXPECT_EQ(expected, server.lines);
    EXPECT_EQ("", server.stderr_text);
}

TEST(DatagramFuzz, ClientLookupStillFindsItsPeer)
{
    std::mt19937_64 random(settings.seed + 1);
    scripted_client setup;
    ASSERT_NO_FATAL_FAILURE(start_scripted_client(setup));
    stranger_pool strangers;
    ASSERT_TRUE(fill_pool(strangers, STRANGER_SOURCES, random));

    // Waiting for the notice: strangers send anything; the server's own
    // endpoint sends everything but a notice (16 bytes) or a datagram that
    // ends the lookup (empty, or longer than a notice).
    fuzz_result result = fuzz_socket(
        setup.client, setup.inode, setup.client_endpoint,
        [&](std::mt19937_64& r) {
            if (one_in(r, 8)) return shot{setup.server.fd, random_length(r, 1, 15)};
            return shot{pick_stranger(strangers, r), random_length(r, 0, LONGEST_DATAGRAM)};
        },
        random);
    ASSERT_EQ("", result.failure) << describe_recent(setup.client);
    EXPECT_EQ("", first_line_without(next_lines(setup.client), setup.to_server));

    ASSERT_NO_FATAL_FAILURE(send_peer_notice(setup));

    // Probing the peer: now the server is a stranger too.
    result = fuzz_socket(
        setup.client, setup.inode, setup.client_endpoint,
        [&](std::mt19937_64& r) {
            const size_t length = random_length(r, 0, LONGEST_DATAGRAM);
            if (one_in(r, 8)) return shot{setup.server.fd, length};
            return shot{pick_stranger(strangers, r), length};
        },
        random);
    ASSERT_EQ("", result.failure) << describe_recent(setup.client);
    EXPECT_EQ("", first_line_without(next_lines(setup.client), setup.to_peer));

    answer_as_peer(setup);
    expect_clean_end_of_exchange(setup.client, setup.peer, setup.client_endpoint);
}

TEST(DatagramFuzz, ClientTimeExchangeStillGetsTheTime)
{
    std::mt19937_64 random(settings.seed + 2);
    scripted_client setup;
    ASSERT_NO_FATAL_FAILURE(start_scripted_client(setup));
    ASSERT_NO_FATAL_FAILURE(send_peer_notice(setup));
    answer_as_peer(setup);
    ASSERT_FALSE(::testing::Test::HasFailure());
    stranger_pool strangers;
    ASSERT_TRUE(fill_pool(strangers, STRANGER_SOURCES, random));

    // Strangers send anything (the socket is connected to the peer, so the
    // kernel keeps them out); the peer sends every length but a time message
    // (8 bytes) and the empty datagram that ends the exchange.
    const fuzz_result result = fuzz_socket(
        setup.client, setup.inode, setup.client_endpoint,
        [&](std::mt19937_64& r) {
            if (one_in(r, 2)) {
                size_t length = random_length(r, 1, LONGEST_DATAGRAM - 1);
                if (length >= 8) ++length;
                return shot{setup.peer.fd, length};
            }
            return shot{pick_stranger(strangers, r), random_length(r, 0, LONGEST_DATAGRAM)};
        },
        random);
    ASSERT_EQ("", result.failure) << describe_recent(setup.client);
    EXPECT_EQ("", first_line_without(next_lines(setup.client), "Sending current time "));

    discard_waiting(setup.peer.fd);
    const std::int64_t value = -1234567890123;
    ASSERT_TRUE(send_datagram(setup.peer.fd, time_message(value), setup.client_endpoint));
    std::string line;
    std::vector<std::string> before;
    ASSERT_TRUE(wait_for_line_starting(setup.client, "Got time ", line, before))
        << describe_recent(setup.client);
    EXPECT_EQ("Got time -1234567890123", line);
    EXPECT_EQ("", first_line_without(before, "Sending current time "));

    expect_clean_end_of_exchange(setup.client, setup.peer, setup.client_endpoint);
}

bool read_settings(int argc, char** argv)
{
    settings.seed = std::random_device()();
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string name = argv[i];
        const char* value = argv[i + 1];
        if (name == "--server")
            settings.server = value;
        else if (name == "--client")
            settings.client = value;
        else if (name == "--count")
            settings.count = std::atol(value);
        else if (name == "--seconds")
            settings.seconds = std::atoi(value);
        else if (name == "--seed")
            settings.seed = std::strtoull(value, nullptr, 10);
        else
            return false;
    }
    return argc % 2 == 1 && !settings.server.empty() && !settings.client.empty() &&
           settings.count > 0 && settings.seconds > 0;
}

}  // namespace

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    if (!read_settings(argc, argv)) {
        std::fprintf(stderr,
                     "usage: %s --server PATH --client PATH [--count N] [--seconds S] [--seed N]\n",
                     argv[0]);
        return 2;
    }
    std::printf("datagram fuzz: %ld datagrams per case, at most %d s each, seed %llu\n",
                settings.count, settings.seconds, static_cast<unsigned long long>(settings.seed));
    return RUN_ALL_TESTS();
}
