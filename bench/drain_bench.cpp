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
// same junk mix as the server's own flood figure: two bytes, a wrong byte,
// an empty datagram, a zero byte and 1500 bytes, in turn.
//
// Usage: drain_bench SERVER BARE_RECVFROM     (binds port 4567 on loopback)
#include <signal.h>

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

// Nanoseconds on CPU, from the first field of schedstat.
long long cpu_ns(pid_t pid)
{
    std::ifstream schedstat("/proc/" + std::to_string(pid) + "/schedstat");
    long long on_cpu = 0;
    schedstat >> on_cpu;
    return on_cpu;
}

bool wait_for(const std::function<bool()>& condition)
{
    const auto deadline = steady_clock::now() + std::chrono::seconds(5);
    while (!condition()) {
        if (steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    return true;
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
    const std::vector<bytes> junk = {{0x78, 0x78}, {0x79}, {}, {0x00}, bytes(1500, 0x78)};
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
    if (argc != 3) {
        std::fprintf(stderr, "usage: drain_bench SERVER BARE_RECVFROM\n");
        return 2;
    }
    const drain_figures server = measure(argv[1], {});
    const drain_figures bare = measure(argv[2], {"0.0.0.0", std::to_string(PORT)});
    if (!server.ok || !bare.ok) return 1;
    std::printf(
        "drain rate: a backlog of junk on loopback, %d batches of %d, per second of the "
        "receiver's CPU time\n",
        BATCHES, BATCH);
    print("server, waiting for clients", server);
    print("bare recvfrom loop", bare);
    std::printf("  %-30s %9.2f\n", "ratio server / bare loop",
                (static_cast<double>(server.datagrams) / server.cpu_seconds) /
                    (static_cast<double>(bare.datagrams) / bare.cpu_seconds));
    return 0;
}
