// Measures the round-trip time of a UDP path, for the time-to-path figures.
// Both ends have fixed endpoints, and the echo end first sends one datagram
// toward the measuring end: behind a firewall that admits only known flows,
// that opens the echo end's side, as a client's probe does.
//
// Usage: udp_round_trip echo LOCAL_ADDRESS LOCAL_PORT PEER_ADDRESS PEER_PORT SECONDS
//        udp_round_trip measure LOCAL_ADDRESS LOCAL_PORT PEER_ADDRESS PEER_PORT COUNT
// The echo end sends back every datagram it receives until SECONDS have
// passed. The measuring end sends COUNT numbered datagrams, 50 ms apart, and
// prints "round_trip_ms MIN MEDIAN P95 MAX lost LOST".
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using std::chrono::steady_clock;

bool make_endpoint(const char* address, const char* port, sockaddr_in& endpoint)
{
    std::memset(&endpoint, 0, sizeof endpoint);
    endpoint.sin_family = AF_INET;
    endpoint.sin_port = htons(static_cast<unsigned short>(std::atoi(port)));
    return inet_pton(AF_INET, address, &endpoint.sin_addr) == 1;
}

// Waits up to `milliseconds` for a datagram; its length, or -1 at the time-out.
ssize_t receive_within(int fd, void* buffer, size_t size, int milliseconds, sockaddr_in* from)
{
    pollfd wanted = {fd, POLLIN, 0};
    if (poll(&wanted, 1, milliseconds) <= 0) return -1;
    socklen_t from_length = sizeof(sockaddr_in);
    return recvfrom(fd, buffer, size, 0, reinterpret_cast<sockaddr*>(from), &from_length);
}

int echo(int fd, const sockaddr_in& peer, double seconds)
{
    const char opener = 0;
    sendto(fd, &opener, 1, 0, reinterpret_cast<const sockaddr*>(&peer), sizeof peer);
    const auto end = steady_clock::now() + std::chrono::duration<double>(seconds);
    char buffer[64];
    while (steady_clock::now() < end) {
        sockaddr_in from;
        const ssize_t length = receive_within(fd, buffer, sizeof buffer, 100, &from);
        if (length > 0)
            sendto(fd, buffer, static_cast<size_t>(length), 0,
                   reinterpret_cast<const sockaddr*>(&from), sizeof from);
    }
    return 0;
}

double percentile(const std::vector<double>& sorted, double share)
{
    const size_t index = static_cast<size_t>(std::ceil(share * static_cast<double>(sorted.size())));
    return sorted[std::min(sorted.size(), std::max<size_t>(index, 1)) - 1];
}

int measure(int fd, const sockaddr_in& peer, int count)
{
    std::vector<double> round_trips;
    for (std::uint32_t number = 1; number <= static_cast<std::uint32_t>(count); ++number) {
        const auto sent = steady_clock::now();
        sendto(fd, &number, sizeof number, 0, reinterpret_cast<const sockaddr*>(&peer),
               sizeof peer);
        const auto deadline = sent + std::chrono::seconds(1);
        while (steady_clock::now() < deadline) {
            const int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                  deadline - steady_clock::now())
                                                  .count());
            std::uint32_t echoed = 0;
            sockaddr_in from;
            if (receive_within(fd, &echoed, sizeof echoed, left, &from) ==
                    static_cast<ssize_t>(sizeof echoed) &&
                echoed == number) {
                round_trips.push_back(
                    std::chrono::duration<double, std::milli>(steady_clock::now() - sent).count());
                break;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (round_trips.empty()) {
        std::printf("round_trip_ms - - - - lost %d\n", count);
        return 1;
    }
    std::sort(round_trips.begin(), round_trips.end());
    std::printf("round_trip_ms %.3f %.3f %.3f %.3f lost %d\n", round_trips.front(),
                percentile(round_trips, 0.5), percentile(round_trips, 0.95), round_trips.back(),
                count - static_cast<int>(round_trips.size()));
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    sockaddr_in local, peer;
    const std::string mode = argc == 7 ? argv[1] : "";
    if ((mode != "echo" && mode != "measure") || !make_endpoint(argv[2], argv[3], local) ||
        !make_endpoint(argv[4], argv[5], peer)) {
        std::fprintf(stderr,
                     "usage: udp_round_trip echo|measure LOCAL_ADDRESS LOCAL_PORT PEER_ADDRESS "
                     "PEER_PORT SECONDS|COUNT\n");
        return 2;
    }
    const int fd = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (fd < 0 || bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
        std::perror("udp_round_trip: bind");
        return 1;
    }
    if (mode == "echo") return echo(fd, peer, std::atof(argv[6]));
    return measure(fd, peer, std::atoi(argv[6]));
}
