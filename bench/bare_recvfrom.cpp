// The baseline for the server's drain rate: a loop that does nothing but
// receive datagrams on one UDP port, into a one-byte buffer as the server
// does, until it is ended.
//
// Usage: bare_recvfrom ADDRESS PORT
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: bare_recvfrom ADDRESS PORT\n");
        return 2;
    }
    sockaddr_in local;
    std::memset(&local, 0, sizeof local);
    local.sin_family = AF_INET;
    local.sin_port = htons(static_cast<unsigned short>(std::atoi(argv[2])));
    if (inet_pton(AF_INET, argv[1], &local.sin_addr) != 1) {
        std::fprintf(stderr, "bare_recvfrom: not an IPv4 address: %s\n", argv[1]);
        return 2;
    }
    const int fd = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (fd < 0 || bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
        std::perror("bare_recvfrom: bind");
        return 1;
    }
    char byte;
    sockaddr_in sender;
    for (;;) {
        socklen_t sender_length = sizeof sender;
        recvfrom(fd, &byte, 1, 0, reinterpret_cast<sockaddr*>(&sender), &sender_length);
    }
}
