// What the kernel's socket tables (/proc/net/tcp, /proc/net/udp) show about a
// local port or a program's socket: whether a program has bound it yet, what
// waits in its queue, and what lingers after it.
// A program that prints nothing when it is ready is known ready from here.
#pragma once

#include <sys/types.h>

#include <vector>

namespace blackbox {

// TCP states as /proc/net/tcp numbers them.
constexpr int TCP_STATE_TIME_WAIT = 0x06;
constexpr int TCP_STATE_LISTEN = 0x0A;

// Counts the IPv4 TCP sockets on the local port (any local address) in `state`.
int count_tcp_sockets(unsigned short local_port, int state);

// The IPv4 UDP socket bound to a local port.
struct udp_socket_state {
    bool found = false;
    unsigned short local_port = 0;
    unsigned long receive_queue = 0;  // bytes of datagrams waiting, as the kernel counts them
    unsigned long drops = 0;          // datagrams dropped because the queue was full
};

// Returns the first IPv4 UDP socket bound to the local port (any local address).
udp_socket_state find_udp_socket(unsigned short local_port);

// Returns the IPv4 UDP socket with this inode (see socket_inodes). The table
// is read in pieces while other sockets come and go, so a row can be missed;
// a few reads make that rare, but a socket not found is not yet a closed one.
udp_socket_state find_udp_socket_by_inode(unsigned long inode);

// The inodes of the sockets that the process holds open now.
std::vector<unsigned long> socket_inodes(pid_t pid);

// True when no IPv4 socket listens on the TCP port and none is bound to the UDP port.
bool port_is_free(unsigned short port);

}  // namespace blackbox
