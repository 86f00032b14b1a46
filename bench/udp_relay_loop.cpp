// The baseline for holepunch-cat's UDP relay: a loop that does nothing but
// carry datagrams between a local socket and a peer's fixed endpoint, one
// receive and one send each, with no framing and no keep-alive.
//
// Usage: udp_relay_loop listen LOCAL_ADDRESS LOCAL_PORT PATH_PORT PEER_ADDRESS PEER_PORT
//        udp_relay_loop to SERVICE_ADDRESS SERVICE_PORT PATH_PORT PEER_ADDRESS PEER_PORT
// "listen" takes the local application's datagrams on LOCAL_ADDRESS:LOCAL_PORT
// and answers the last sender; "to" hands them to the service at
// SERVICE_ADDRESS:SERVICE_PORT. The path socket is bound to PATH_PORT and
// first sends one empty datagram to the peer, which opens its own router
// toward it, as a punch does. Runs until it is ended.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

bool make_endpoint(const char* address, const char* port, sockaddr_in& endpoint)
{
    std::memset(&endpoint, 0, sizeof endpoint);
    endpoint.sin_family = AF_INET;
    endpoint.sin_port = htons(static_cast<unsigned short>(std::atoi(port)));
    return inet_pton(AF_INET, address, &endpoint.sin_addr) == 1;
}

int bound_socket(const sockaddr_in& local)
{
    const int fd = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (fd < 0 || bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
        std::perror("udp_relay_loop: bind");
        std::exit(1);
    }
    return fd;
}

}  // namespace

int main(int argc, char** argv)
{
    const std::string mode = argc == 7 ? argv[1] : "";
    sockaddr_in local_endpoint, path_endpoint, peer;
    if ((mode != "listen" && mode != "to") || !make_endpoint(argv[2], argv[3], local_endpoint) ||
        !make_endpoint("0.0.0.0", argv[4], path_endpoint) ||
        !make_endpoint(argv[5], argv[6], peer)) {
        std::fprintf(stderr,
                     "usage: udp_relay_loop listen|to ADDRESS PORT PATH_PORT PEER_ADDRESS "
                     "PEER_PORT\n");
        return 2;
    }
    const int path = bound_socket(path_endpoint);
    int local;
    sockaddr_in application = local_endpoint;  // where the local side's datagrams go
    bool application_known = mode == "to";
    if (mode == "listen") {
        local = bound_socket(local_endpoint);
    } else {
        local = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    }
    sendto(path, "", 0, 0, reinterpret_cast<const sockaddr*>(&peer), sizeof peer);

    char datagram[65536];
    pollfd wanted[2] = {{path, POLLIN, 0}, {local, POLLIN, 0}};
    for (;;) {
        if (poll(wanted, 2, -1) < 0) continue;
        if (wanted[0].revents & POLLIN) {
            const ssize_t got = recv(path, datagram, sizeof datagram, 0);
            if (got > 0 && application_known)
                sendto(local, datagram, static_cast<size_t>(got), 0,
                       reinterpret_cast<const sockaddr*>(&application), sizeof application);
        }
        if (wanted[1].revents & POLLIN) {
            socklen_t length = sizeof application;
            sockaddr_in sender;
            const ssize_t got = recvfrom(local, datagram, sizeof datagram, 0,
                                         reinterpret_cast<sockaddr*>(&sender), &length);
            if (got < 0) continue;
            if (mode == "listen") {
                application = sender;
                application_known = true;
            }
            sendto(path, datagram, static_cast<size_t>(got), 0,
                   reinterpret_cast<const sockaddr*>(&peer), sizeof peer);
        }
    }
}
