// Prints the server's drain rate: how many datagrams that are no probes the
// waiting server consumes per second, beside a bare receive loop
// (bare_recvfrom) on the same port in the same run, and the ratio.
//
// Each receiver is stopped (SIGSTOP), its queue filled with a batch of junk,
// and let go (SIGCONT); once it has emptied its queue and sleeps again, the
// CPU time it used for the batch is on record. Many batches give the CPU
// time per datagram, whose inverse is the rate at which the receiver drains
// a backlog while it has a core to itself: the figure does not depend on how
// fast senders are or how soon a busy machine wakes a sleeping program. The
// two receivers take turns, a few times each. The
// same junk mix as the server's own flood figure: two bytes, a wrong byte,
// an empty datagram, a zero byte and 1500 bytes, in turn.
//
// That backlog is not the whole story: under a sustained flood the senders
// and the receiver work on the one socket at once. So each receiver is then
// flooded for a few seconds by SUSTAINED_SENDERS threads that send the same
// junk with sendmmsg as fast as they can, faster than either receiver takes
// it (the socket's drop count shows that the queue stayed full), and the
// datagrams it took per second of wall time are printed, with its CPU time
// per datagram; the two receivers take turns, a few times each.
//
// Then a real UDP pair starts during a sustained flood of the same junk at
// FLOOD_RATE, and the time from the second client's start until the server
// has paired them (it ends then) is printed for each of a few runs.
//
// Usage: drain_bench SERVER BARE_RECVFROM CLIENT     (binds port 4567 on loopback)
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"
#include "support/loopback_sockets.h"
#include "support/socket_table.h"

namespace {

using namespace blackbox;
using std::chrono::steady_clock;

constexpr unsigned short PORT = 4567;
// A batch fits the default receive buffer (about 208 kB of queued
// datagrams, each counted with its overhead); the 1500-byte ones dominate.
constexpr int BATCH = 120;
constexpr int BATCHES = 500;
constexpr int BACKLOG_TURNS = 5;

// Twice the drain rate of the server before it took its datagrams in
// batches (205,000 a second on the machine where it was measured).
constexpr double FLOOD_RATE = 410000;
constexpr int FLOOD_SENDERS = 4;
constexpr int FLOOD_RUNS = 5;
// The flood runs this long before the pair starts, so that it is sustained.
constexpr auto FLOOD_LEAD = std::chrono::milliseconds(500);
constexpr std::chrono::milliseconds PAIRING_BOUND{10000};

// The sustained flood: senders that outrun both receivers, each with its own
// socket, SEND_BATCH datagrams a call; each receiver flooded SUSTAINED_TURNS
// times for SUSTAINED_TIME.
constexpr int SUSTAINED_SENDERS = 8;
constexpr int SEND_BATCH = 64;
constexpr int SUSTAINED_TURNS = 7;
constexpr auto SUSTAINED_TIME = std::chrono::seconds(2);

// Nanoseconds on CPU, from the first field of schedstat.
long long cpu_ns(pid_t pid)
{
    std::ifstream schedstat("/proc/" + std::to_string(pid) + "/schedstat");
    long long on_cpu = 0;
    schedstat >> on_cpu;
    return on_cpu;
}

bool wait_for(const std::function<bool()>& condition,
              std::chrono::milliseconds bound = std::chrono::seconds(5))
{
    const auto deadline = steady_clock::now() + bound;
    while (!condition()) {
        if (steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    return true;
}

// The junk of every measurement: two bytes, a wrong byte, an empty
// datagram, a zero byte and 1500 bytes, in turn.
const std::vector<bytes>& junk_mix()
{
    static const std::vector<bytes> junk = {{0x78, 0x78}, {0x79}, {}, {0x00}, bytes(1500, 0x78)};
    return junk;
}

struct drain_figures {
    bool ok = false;
    long datagrams = 0;
    double cpu_seconds = 0;
    unsigned long drops = 0;
};

drain_figures measure(const std::string& program, const std::vector<std::string>& arguments)
{
    drain_figures figures;
    if (!port_is_free(PORT)) {
        std::fprintf(stderr, "drain_bench: port 4567 is taken\n");
        return figures;
    }
    // Neither receiver prints anything for junk, so nothing needs to read
    // its output meanwhile.
    child_process started;
    if (!start_process(started, program, arguments)) return figures;
    const pid_t receiver = started.pid;
    scoped_socket sender = open_udp_socket("127.0.0.2", 0);
    const sockaddr_in target = make_endpoint("127.0.0.1", PORT);
    const std::vector<bytes>& junk = junk_mix();
    bool ok = sender.is_open() && wait_for([] { return find_udp_socket(PORT).found; });
    // The receiver must be asleep, waiting, before the first batch.
    ok = ok && wait_for([&] { return process_state(receiver) == 'S'; });
    long sent = 0;
    for (int batch = 0; ok && batch < BATCHES; ++batch) {
        signal_process(started, SIGSTOP);
        ok = wait_for([&] { return process_state(receiver) == 'T'; });
        for (int i = 0; ok && i < BATCH; ++i, ++sent)
            send_datagram(sender.fd, junk[static_cast<size_t>(sent) % junk.size()], target);
        const long long before = cpu_ns(receiver);
        signal_process(started, SIGCONT);
        ok = ok && wait_for([] { return find_udp_socket(PORT).receive_queue == 0; }) &&
             wait_for([&] { return process_state(receiver) == 'S'; });
        figures.cpu_seconds += static_cast<double>(cpu_ns(receiver) - before) / 1e9;
    }
    figures.drops = find_udp_socket(PORT).drops;
    figures.datagrams = sent - static_cast<long>(figures.drops);
    figures.ok = ok;
    end_process(started);
    wait_for([] { return !find_udp_socket(PORT).found; });
    if (!ok) std::fprintf(stderr, "drain_bench: %s did not drain its queue\n", program.c_str());
    return figures;
}

// Sends junk to the server's port at `rate` datagrams a second until `stop`,
// in steps of a millisecond; counts what it sent in `sent`.
void flood(double rate, const std::atomic<bool>& stop, std::atomic<long>& sent)
{
    scoped_socket sender = open_udp_socket("127.0.0.2", 0);
    const sockaddr_in target = make_endpoint("127.0.0.1", PORT);
    if (!sender.is_open()) return;
    const auto start = steady_clock::now();
    long mine = 0;
    for (long step = 1; !stop.load(); ++step) {
        const long due = static_cast<long>(rate * static_cast<double>(step) / 1000.0);
        for (; mine < due; ++mine)
            send_datagram(sender.fd, junk_mix()[static_cast<size_t>(mine) % junk_mix().size()],
                          target);
        std::this_thread::sleep_until(start + std::chrono::milliseconds(step));
    }
    sent += mine;
}

// Sends the junk mix to the port with sendmmsg, as fast as the kernel takes
// it, until `stop`; adds what it sent to `sent`.
void flood_flat_out(const std::atomic<bool>& stop, std::atomic<long>& sent)
{
    scoped_socket sender = open_udp_socket("127.0.0.2", 0);
    if (!sender.is_open()) return;
    sockaddr_in target = make_endpoint("127.0.0.1", PORT);
    const std::vector<bytes>& junk = junk_mix();
    // A ring of whole rounds of the mix, so that every call goes on where the last ended.
    const size_t ring = junk.size() * SEND_BATCH;
    std::vector<iovec> parts(ring);
    std::vector<mmsghdr> messages(ring);
    for (size_t i = 0; i < ring; ++i) {
        const bytes& payload = junk[i % junk.size()];
        parts[i].iov_base = const_cast<unsigned char*>(payload.data());
        parts[i].iov_len = payload.size();
        messages[i] = mmsghdr{};
        messages[i].msg_hdr.msg_name = &target;
        messages[i].msg_hdr.msg_namelen = sizeof target;
        messages[i].msg_hdr.msg_iov = &parts[i];
        messages[i].msg_hdr.msg_iovlen = 1;
    }
    long mine = 0;
    size_t next = 0;
    while (!stop.load(std::memory_order_relaxed)) {
        const int taken = sendmmsg(sender.fd, &messages[next], SEND_BATCH, 0);
        if (taken <= 0) continue;
        mine += taken;
        next = (next + static_cast<size_t>(taken)) % ring;
        if (next + SEND_BATCH > ring) next = 0;
    }
    sent += mine;
}

struct sustained_figures {
    bool ok = false;
    double rate = 0;          // datagrams the receiver took per second of wall time
    double cpu_share = 0;     // of one core, over the flood
    double us_each = 0;       // the receiver's CPU time per datagram taken
    double senders_rate = 0;  // datagrams per second that the senders sent
    unsigned long drops = 0;  // datagrams that found the queue full
};

// One turn: the receiver, flooded flat out for SUSTAINED_TIME; what it took
// is what was sent less what the full queue dropped, counted once it has
// emptied its queue after the senders stop.
sustained_figures sustained_flood(const std::string& program,
                                  const std::vector<std::string>& arguments)
{
    sustained_figures figures;
    if (!wait_for([] { return port_is_free(PORT); })) return figures;
    child_process started;
    if (!start_process(started, program, arguments)) return figures;
    const pid_t receiver = started.pid;
    bool ok = wait_for([] { return find_udp_socket(PORT).found; }) &&
              wait_for([&] { return process_state(receiver) == 'S'; });
    if (ok) {
        std::atomic<bool> stop{false};
        std::atomic<long> sent{0};
        const long long cpu_before = cpu_ns(receiver);
        const auto start = steady_clock::now();
        std::vector<std::thread> senders;
        for (int i = 0; i < SUSTAINED_SENDERS; ++i)
            senders.emplace_back(flood_flat_out, std::cref(stop), std::ref(sent));
        std::this_thread::sleep_for(SUSTAINED_TIME);
        stop = true;
        for (std::thread& sender : senders) sender.join();
        const auto senders_end = steady_clock::now();
        ok = wait_for([] { return find_udp_socket(PORT).receive_queue == 0; });
        const auto end = steady_clock::now();
        const double seconds = std::chrono::duration<double>(end - start).count();
        const double cpu_seconds = static_cast<double>(cpu_ns(receiver) - cpu_before) / 1e9;
        figures.drops = find_udp_socket(PORT).drops;
        const double taken = static_cast<double>(sent.load()) - static_cast<double>(figures.drops);
        figures.rate = taken / seconds;
        figures.cpu_share = cpu_seconds / seconds;
        figures.us_each = cpu_seconds * 1e6 / taken;
        figures.senders_rate = static_cast<double>(sent.load()) /
                               std::chrono::duration<double>(senders_end - start).count();
    }
    figures.ok = ok;
    end_process(started);
    wait_for([] { return !find_udp_socket(PORT).found; });
    if (!ok) std::fprintf(stderr, "drain_bench: %s did not drain its queue\n", program.c_str());
    return figures;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

void print_spread(const char* name, const std::vector<double>& values, const char* format)
{
    const auto [low, high] = std::minmax_element(values.begin(), values.end());
    std::printf("  %-30s median ", name);
    std::printf(format, median(values));
    std::printf(" (");
    std::printf(format, *low);
    std::printf(" to ");
    std::printf(format, *high);
    std::printf(")\n");
}

struct flood_pairing {
    bool ok = false;
    double seconds = 0;       // from the second client's start until the server ended
    double flood_rate = 0;    // datagrams a second that the senders achieved
    unsigned long drops = 0;  // datagrams the server's full queue dropped
};

// One run: the server, a sustained flood, and then two real clients.
flood_pairing pair_during_flood(const std::string& server_program, const std::string& client)
{
    flood_pairing figures;
    if (!wait_for([] { return port_is_free(PORT); })) return figures;
    child_process server;
    if (!start_process(server, server_program, {}) ||
        !wait_for([] { return find_udp_socket(PORT).found; }))
        return figures;
    std::atomic<bool> stop{false};
    std::atomic<long> sent{0};
    const auto flood_start = steady_clock::now();
    std::vector<std::thread> senders;
    for (int i = 0; i < FLOOD_SENDERS; ++i)
        senders.emplace_back(flood, FLOOD_RATE / FLOOD_SENDERS, std::cref(stop), std::ref(sent));
    std::this_thread::sleep_for(FLOOD_LEAD);

    const std::vector<std::string> arguments = {"127.0.0.1", std::to_string(PORT), "udp"};
    child_process first, second;
    const bool started =
        start_process(first, client, arguments) && start_process(second, client, arguments);
    const auto pair_start = steady_clock::now();
    // The server ends once it has sent both notices; until then its queue
    // tells how many datagrams found it full.
    int status = STILL_RUNNING;
    const auto pair_deadline = pair_start + PAIRING_BOUND;
    while (started && status == STILL_RUNNING && steady_clock::now() < pair_deadline) {
        const udp_socket_state queue = find_udp_socket(PORT);
        if (queue.found) figures.drops = queue.drops;
        status = wait_for_exit(server, std::chrono::milliseconds(1));
    }
    const auto pair_end = steady_clock::now();
    stop = true;
    for (std::thread& sender : senders) sender.join();
    const double flood_seconds =
        std::chrono::duration<double>(steady_clock::now() - flood_start).count();
    figures.flood_rate = static_cast<double>(sent.load()) / flood_seconds;
    figures.seconds = std::chrono::duration<double>(pair_end - pair_start).count();
    figures.ok = status == 0;
    return figures;
}

void print(const char* name, const drain_figures& figures)
{
    std::printf("  %-30s %9.0f datagrams/s   (%.2f us of CPU each; %ld datagrams, %lu dropped)\n",
                name, static_cast<double>(figures.datagrams) / figures.cpu_seconds,
                figures.cpu_seconds * 1e6 / static_cast<double>(figures.datagrams),
                figures.datagrams, figures.drops);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: drain_bench SERVER BARE_RECVFROM CLIENT\n");
        return 2;
    }
    // The receivers take turns, so that a change in the machine's load
    // between turns shows in both.
    std::printf(
        "drain rate: a backlog of junk on loopback, %d batches of %d a turn, the receivers in "
        "turn; datagrams per second of the receiver's CPU time\n",
        BATCHES, BATCH);
    std::vector<double> backlog_server, backlog_bare, backlog_ratios;
    for (int turn = 1; turn <= BACKLOG_TURNS; ++turn) {
        const drain_figures server = measure(argv[1], {});
        const drain_figures bare = measure(argv[2], {"0.0.0.0", std::to_string(PORT)});
        if (!server.ok || !bare.ok) return 1;
        const std::string server_name = "turn " + std::to_string(turn) + ", server";
        const std::string bare_name = "turn " + std::to_string(turn) + ", bare recvfrom loop";
        print(server_name.c_str(), server);
        print(bare_name.c_str(), bare);
        const double server_rate = static_cast<double>(server.datagrams) / server.cpu_seconds;
        const double bare_rate = static_cast<double>(bare.datagrams) / bare.cpu_seconds;
        backlog_server.push_back(server_rate);
        backlog_bare.push_back(bare_rate);
        backlog_ratios.push_back(server_rate / bare_rate);
    }
    print_spread("server, datagrams/s", backlog_server, "%.0f");
    print_spread("bare recvfrom loop, datagrams/s", backlog_bare, "%.0f");
    print_spread("ratio server / bare loop", backlog_ratios, "%.2f");

    std::printf(
        "drain rate: a sustained flood of the same junk on loopback from %d threads that send "
        "with sendmmsg (%d a call) as fast as they can, %lld s a turn, the receivers in "
        "turn; datagrams taken per second of wall time\n",
        SUSTAINED_SENDERS, SEND_BATCH,
        static_cast<long long>(std::chrono::seconds(SUSTAINED_TIME).count()));
    std::vector<double> server_rates, bare_rates, ratios;
    for (int turn = 1; turn <= SUSTAINED_TURNS; ++turn) {
        const sustained_figures flooded_server = sustained_flood(argv[1], {});
        const sustained_figures flooded_bare =
            sustained_flood(argv[2], {"0.0.0.0", std::to_string(PORT)});
        if (!flooded_server.ok || !flooded_bare.ok) return 1;
        for (const auto& [name, figures] :
             {std::pair<const char*, const sustained_figures&>{"server", flooded_server},
              {"bare recvfrom loop", flooded_bare}})
            std::printf(
                "  turn %d, %-18s %9.0f datagrams/s   (%.0f%% of a core, %.2f us each; "
                "senders %.0f/s, %lu dropped)\n",
                turn, name, figures.rate, figures.cpu_share * 100, figures.us_each,
                figures.senders_rate, figures.drops);
        server_rates.push_back(flooded_server.rate);
        bare_rates.push_back(flooded_bare.rate);
        ratios.push_back(flooded_server.rate / flooded_bare.rate);
    }
    print_spread("server, datagrams/s", server_rates, "%.0f");
    print_spread("bare recvfrom loop, datagrams/s", bare_rates, "%.0f");
    print_spread("ratio server / bare loop", ratios, "%.2f");

    std::printf(
        "pairing during a flood of the same junk at %.0f datagrams/s (%d runs): seconds "
        "from the second client's start until the server has paired the two\n",
        FLOOD_RATE, FLOOD_RUNS);
    double slowest = 0;
    int paired = 0;
    for (int run = 1; run <= FLOOD_RUNS; ++run) {
        const flood_pairing figures = pair_during_flood(argv[1], argv[3]);
        if (figures.ok) {
            ++paired;
            slowest = std::max(slowest, figures.seconds);
            std::printf("  run %d: paired after %.3f s   (flood %.0f datagrams/s, %lu dropped)\n",
                        run, figures.seconds, figures.flood_rate, figures.drops);
        } else {
            std::printf("  run %d: not paired within %lld ms   (flood %.0f datagrams/s)\n", run,
                        static_cast<long long>(PAIRING_BOUND.count()), figures.flood_rate);
        }
    }
    std::printf("  %-30s %d/%d, slowest %.3f s\n", "paired", paired, FLOOD_RUNS, slowest);
    return 0;
}
