// The hole-punching client: registers with the rendezvous server, opens a
// direct path to its peer from the same local port, and trades clocks on it.
#include <cstring>

#include "client/command_line.h"
#include "client/tcp_hole_punch.h"
#include "client/time_exchange.h"
#include "client/udp_peer_lookup.h"
#include "common/log.h"
#include "common/resolve_host.h"
#include "common/wire.h"

int main(int argc, char** argv)
{
    if (argc != 3 && argc != 4) {
        log_line("Usage: client.exe [server ip] [server port] [tcp/udp]\n");
        return 1;
    }
    const int transport = argc == 4 && is_tcp_word(argv[3]) ? IPPROTO_TCP : IPPROTO_UDP;

    WSADATA wsa_data;
    if (net::WSAStartup(0x0202, &wsa_data) != 0) {
        log_line("Failed to initialize WINSOCK 2.2\n");
        return 1;
    }

    in_addr server_host;
    if (resolve_host(argv[1], server_host) == 0) {
        log_line("Failed to resolve host %s\n", argv[1]);
        return 1;
    }

    unsigned short port = port_from_text(argv[2]);
    if (port == 0) {
        log_line("Failed to parse port number %s. Using %d by default\n", argv[2],
                 static_cast<int>(RENDEZVOUS_PORT));
        port = RENDEZVOUS_PORT;
    }
    const endpoint_record server = endpoint_at(server_host, port);

    SOCKET sock = transport == IPPROTO_TCP ? net::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP)
                                           : net::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (sock == INVALID_SOCKET) {
        log_line("Failed to open socket\n");
        return 1;
    }

    // The one piece of state that passes between the steps: a time message
    // that the UDP lookup took before the exchange began.
    early_time_message early;
    std::memset(&early, 0, sizeof early);
    const int punched = transport == IPPROTO_TCP ? tcp_hole_punch(server, sock)
                                                 : udp_peer_lookup(sock, server, early);
    if (punched != 1) {
        // For TCP this closes the control connection: the server's release.
        net::closesocket(sock);
        return 0;
    }
    time_exchange(sock, transport, early);
    return 0;
}
