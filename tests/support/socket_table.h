// What the kernel's socket tables (/proc/net/tcp, /proc/net/udp) show about a
// local port: whether a program has bound it yet, and what lingers after it.
// A program that prints nothing when it is ready is known ready from here.
#pragma once

namespace blackbox {

// TCP states as /proc/net/tcp numbers them.
constexpr int TCP_STATE_TIME_WAIT = 0x06;
constexpr int TCP_STATE_LISTEN = 0x0A;

// Counts the IPv4 TCP sockets on the local port (any local address) in `state`.
int count_tcp_sockets(unsigned short local_port, int state);

// The IPv4 UDP socket bound to a local port.
struct udp_socket_state {
    bool found = false;
    unsigned long receive_queue = 0;  // bytes of datagrams waiting, as the kernel counts them
    unsigned long drops = 0;          // datagrams dropped because the queue was full
};

// Returns the first IPv4 UDP socket bound to the local port (any local address).
udp_socket_state find_udp_socket(unsigned short local_port);

// True when no IPv4 socket listens on the TCP port and none is bound to the UDP port.
bool port_is_free(unsigned short port);

}  // namespace blackbox
