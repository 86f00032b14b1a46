// Prints the rendezvous server's figures: the CPU time it uses while it waits
// for clients, how it takes a flood of datagrams that are no probes and how
// soon it pairs two clients after it, and its peak resident memory.
//
// Usage: server_bench <command prefix and server path...>
// (without arguments, the command in SERVER_COMMAND). Bounded in time: about
// 10 s of waiting plus a few seconds; it ends every process it starts.
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "support/child_process.h"
#include "support/loopback_sockets.h"
#include "support/server_up.h"
#include "support/socket_table.h"

namespace {

using namespace blackbox;
using std::chrono::steady_clock;

constexpr int IDLE_SECONDS = 10;
constexpr int FLOOD_DATAGRAMS = 20000;

// The server now running, for the interrupt handler. Its pid, which is also
// its process group, is set as soon as it is started, also while
// start_listening_server still waits for its ports.
const child_process* volatile running_server = nullptr;

void end_running_group(int)
{
    const child_process* server = running_server;
    if (server != nullptr && server->pid > 0) ::kill(-server->pid, SIGKILL);
    ::_exit(130);
}

double seconds_since(steady_clock::time_point start)
{
    return std::chrono::duration<double>(steady_clock::now() - start).count();
}

double cpu_seconds(const rusage& usage)
{
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Returns the VmHWM line's value of a running process, in kB; -1 if unknown.
long peak_resident_kb(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string field;
    while (status >> field) {
        if (field == "VmHWM:") {
            long kilobytes = -1;
            status >> kilobytes;
            return kilobytes;
        }
    }
    return -1;
}

// Starts the server and waits until it listens; false (with a message) if not.
bool start_server(child_process& server, const std::string& command)
{
    running_server = &server;
    const std::string failure = start_listening_server(server, command);
    if (failure.empty()) return true;
    end_process(server);
    running_server = nullptr;
    std::fprintf(stderr, "%s\n", failure.c_str());
    return false;
}

bool measure_idle(const std::string& command)
{
    child_process server;
    if (!start_server(server, command)) return false;
    const auto started = steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(IDLE_SECONDS));
    const long peak_kb = peak_resident_kb(server.pid);
    const double waited = seconds_since(started);
    end_process(server);
    running_server = nullptr;
    std::printf("idle: %.1f s waiting for clients, CPU time %.3f ms (user+system, whole run)\n",
                waited, cpu_seconds(server.usage) * 1e3);
    std::printf("idle: peak resident memory (VmHWM) %ld kB, maxrss %ld kB\n", peak_kb,
                server.usage.ru_maxrss);
    return true;
}

bool measure_flood(const std::string& command)
{
    child_process server;
    if (!start_server(server, command)) return false;
    scoped_socket flood = open_udp_socket("127.0.0.4", 0);
    scoped_socket client1 = open_udp_socket("127.0.0.2", 0);
    scoped_socket client2 = open_udp_socket("127.0.0.3", 0);
    if (!flood.is_open() || !client1.is_open() || !client2.is_open()) return false;
    const sockaddr_in server_endpoint = make_endpoint("127.0.0.1", SERVER_PORT);

    // Wrong lengths and a wrong byte, in turn.
    const bytes junk[] = {{0x78, 0x78}, {0x79}, {}, {0x00}, bytes(1500, 0x78)};
    const auto flood_start = steady_clock::now();
    int refused = 0;
    for (int sent = 0; sent < FLOOD_DATAGRAMS; ++sent)
        if (!send_datagram(flood.fd, junk[sent % 5], server_endpoint)) ++refused;
    const double flood_seconds = seconds_since(flood_start);
    const auto flood_end = steady_clock::now();

    wait_until([] { return find_udp_socket(SERVER_PORT).receive_queue == 0; }, milliseconds(10000));
    const double drain_seconds = seconds_since(flood_end);
    const udp_socket_state after_flood = find_udp_socket(SERVER_PORT);
    const long peak_kb = peak_resident_kb(server.pid);
    const std::string lines_after_flood = std::to_string(server.lines.size());

    const std::string got1 = "Got UDP from " + endpoint_text(local_endpoint(client1.fd));
    const std::string paired = "Notify client 2 UDP " + endpoint_text(local_endpoint(client2.fd)) +
                               " (" + endpoint_text(local_endpoint(client1.fd)) + ")";
    const auto pairing_start = steady_clock::now();
    // Probes a tenth of a second apart: soon enough to show how soon it pairs.
    const int probes1 = probe_until_line(server, client1, got1, milliseconds(100), 50);
    const int probes2 =
        probes1 > 0 ? probe_until_line(server, client2, paired, milliseconds(100), 50) : 0;
    datagram notice;
    const bool notified = probes2 > 0 && receive_datagram(client1.fd, notice, milliseconds(5000)) &&
                          notice.payload.size() == 16;
    const double pairing_ms = seconds_since(pairing_start) * 1e3;
    const double since_flood_ms = seconds_since(flood_end) * 1e3;
    const int status = wait_for_exit(server, milliseconds(5000));
    end_process(server);
    running_server = nullptr;

    std::printf(
        "flood: %d datagrams sent in %.1f ms (%.0f per s), %d refused by the sender's kernel\n",
        FLOOD_DATAGRAMS, flood_seconds * 1e3, FLOOD_DATAGRAMS / flood_seconds, refused);
    std::printf(
        "flood: server queue drained %.1f ms after the last one; %lu dropped at its queue; "
        "%s lines printed\n",
        drain_seconds * 1e3, after_flood.drops, lines_after_flood.c_str());
    if (!notified) {
        std::printf("pairing after the flood: FAILED (exit status %d)\n%s", status,
                    describe_output(server).c_str());
        return false;
    }
    std::printf(
        "pairing after the flood: %.2f ms from client 1's first probe to its notice "
        "(%.1f ms after the flood; probes sent: %d + %d), exit status %d\n",
        pairing_ms, since_flood_ms, probes1, probes2, status);
    std::printf(
        "flood run: CPU time %.3f ms, peak resident memory (VmHWM) %ld kB after the flood, "
        "maxrss %ld kB\n",
        cpu_seconds(server.usage) * 1e3, peak_kb, server.usage.ru_maxrss);
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    std::string command;
    for (int i = 1; i < argc; ++i) command += std::string(i > 1 ? " " : "") + argv[i];
    if (command.empty()) command = command_from_environment("SERVER_COMMAND");
    if (command.empty()) {
        std::fprintf(stderr, "usage: server_bench <server command...> (or set SERVER_COMMAND)\n");
        return 2;
    }
    ::signal(SIGINT, end_running_group);
    ::signal(SIGTERM, end_running_group);
    std::printf("server: %s\n", command.c_str());
    if (!measure_idle(command)) return 1;
    if (!measure_flood(command)) return 1;
    return 0;
}
