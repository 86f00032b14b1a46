// The ends of the path benchmark (bench/cat_bench.py): a source and a sink of
// bytes on standard input and output, which may be pipes or a connected
// socket, and a source and a sink of datagrams.
//
// Usage: path_meter send BYTES
//            writes BYTES to standard output in 128 KiB writes, then ends
//        path_meter receive
//            reads standard input to its end; prints
//            "bytes N first_to_last_seconds S"
//        path_meter datagrams ADDRESS PORT COUNT SIZE
//            sends COUNT datagrams of SIZE bytes to ADDRESS:PORT as fast as
//            the socket takes them; prints "sent N seconds S"
//        path_meter count ADDRESS PORT SIZE QUIET_SECONDS
//            counts the datagrams of SIZE bytes that reach ADDRESS:PORT
//            until QUIET_SECONDS pass without one after the first (at most
//            30 s before it); prints
//            "datagrams N first_to_last_seconds S"
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using std::chrono::steady_clock;

constexpr size_t chunk_size = 128 * 1024;

double seconds_between(steady_clock::time_point from, steady_clock::time_point to)
{
    return std::chrono::duration<double>(to - from).count();
}

bool make_endpoint(const char* address, const char* port, sockaddr_in& endpoint)
{
    std::memset(&endpoint, 0, sizeof endpoint);
    endpoint.sin_family = AF_INET;
    endpoint.sin_port = htons(static_cast<unsigned short>(std::atoi(port)));
    return inet_pton(AF_INET, address, &endpoint.sin_addr) == 1;
}

int send_bytes(long long total)
{
    std::vector<char> chunk(chunk_size, 'p');
    long long left = total;
    while (left > 0) {
        const size_t wanted =
            left < static_cast<long long>(chunk.size()) ? static_cast<size_t>(left) : chunk.size();
        const ssize_t written = write(1, chunk.data(), wanted);
        if (written < 0) {
            if (errno == EINTR) continue;
            std::perror("path_meter: write");
            return 1;
        }
        left -= written;
    }
    return 0;
}

int receive_bytes()
{
    std::vector<char> chunk(chunk_size);
    long long total = 0;
    steady_clock::time_point first, last;
    for (;;) {
        const ssize_t got = read(0, chunk.data(), chunk.size());
        if (got < 0) {
            if (errno == EINTR) continue;
            std::perror("path_meter: read");
            return 1;
        }
        if (got == 0) break;
        last = steady_clock::now();
        if (total == 0) first = last;
        total += got;
    }
    std::printf("bytes %lld first_to_last_seconds %.6f\n", total, seconds_between(first, last));
    return 0;
}

int send_datagrams(const sockaddr_in& target, long count, size_t size)
{
    const int fd = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    std::vector<char> datagram(size, 'd');
    const auto start = steady_clock::now();
    long sent = 0;
    for (long number = 0; number < count; ++number) {
        if (sendto(fd, datagram.data(), datagram.size(), 0,
                   reinterpret_cast<const sockaddr*>(&target), sizeof target) >= 0)
            ++sent;
    }
    std::printf("sent %ld seconds %.6f\n", sent, seconds_between(start, steady_clock::now()));
    return 0;
}

int count_datagrams(const sockaddr_in& local, size_t size, double quiet_seconds)
{
    const int fd = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    // A deep queue, so that the sink is never where datagrams are lost.
    const int buffer = 16 * 1024 * 1024;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof buffer);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
        std::perror("path_meter: bind");
        return 1;
    }
    std::vector<char> datagram(65536);
    long counted = 0;
    steady_clock::time_point first, last;
    int wait_ms = 30000;
    for (;;) {
        pollfd wanted = {fd, POLLIN, 0};
        if (poll(&wanted, 1, wait_ms) <= 0) break;
        const ssize_t got = recv(fd, datagram.data(), datagram.size(), 0);
        if (got != static_cast<ssize_t>(size)) continue;
        last = steady_clock::now();
        if (counted == 0) first = last;
        ++counted;
        wait_ms = static_cast<int>(quiet_seconds * 1000);
    }
    std::printf("datagrams %ld first_to_last_seconds %.6f\n", counted,
                seconds_between(first, last));
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    const std::string mode = argc > 1 ? argv[1] : "";
    sockaddr_in endpoint;
    if (mode == "send" && argc == 3) return send_bytes(std::atoll(argv[2]));
    if (mode == "receive" && argc == 2) return receive_bytes();
    if (mode == "datagrams" && argc == 6 && make_endpoint(argv[2], argv[3], endpoint))
        return send_datagrams(endpoint, std::atol(argv[4]),
                              static_cast<size_t>(std::atol(argv[5])));
    if (mode == "count" && argc == 6 && make_endpoint(argv[2], argv[3], endpoint))
        return count_datagrams(endpoint, static_cast<size_t>(std::atol(argv[4])),
                               std::atof(argv[5]));
    std::fprintf(stderr,
                 "usage: path_meter send BYTES | receive | datagrams ADDRESS PORT COUNT SIZE |"
                 " count ADDRESS PORT SIZE QUIET_SECONDS\n");
    return 2;
}
