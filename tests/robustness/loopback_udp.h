// UDP sockets on loopback addresses (127.0.0.0/8 stands in for many hosts),
// and what the kernel's table shows about a program's UDP socket.
#pragma once

#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "support/loopback_sockets.h"

namespace robustness {

using blackbox::bytes;
using blackbox::datagram;
using blackbox::endpoint_record_bytes;
using blackbox::endpoint_text;
using blackbox::make_endpoint;
using blackbox::read_time_message;
using blackbox::receive_datagram;
using blackbox::same_endpoint;
using blackbox::send_datagram;
using blackbox::time_message;
using std::chrono::milliseconds;

// A bound UDP socket that closes itself. Movable, not copyable; fd is -1 when
// the socket could not be opened or bound.
struct udp_socket {
    int fd = -1;
    sockaddr_in local{};

    udp_socket() = default;
    udp_socket(udp_socket&& other) noexcept;
    udp_socket& operator=(udp_socket&& other) noexcept;
    udp_socket(const udp_socket&) = delete;
    udp_socket& operator=(const udp_socket&) = delete;
    ~udp_socket();
};

// Returns a UDP socket bound to address:port (port 0: one of the kernel's choosing).
udp_socket open_udp_socket(in_addr_t address, unsigned short port);
udp_socket open_udp_socket(const char* address, unsigned short port);

// Throws away every datagram waiting on the socket now.
void discard_waiting(int fd);

// What /proc/net/udp shows for one socket, found by its inode.
struct udp_table_row {
    bool found = false;
    unsigned short local_port = 0;    // host order
    unsigned long receive_queue = 0;  // bytes of datagrams waiting, as the kernel counts them
    unsigned long drops = 0;          // datagrams dropped because the queue was full
};
// The table is read in pieces while other sockets come and go, so a row can
// be missed; a few reads make that rare, but a socket not found is not yet a
// closed one.
udp_table_row find_udp_socket(unsigned long inode);

// Sources at random addresses of 127.0.0.0/8, each bound to a port of the
// kernel's choosing.
struct stranger_pool {
    std::vector<udp_socket> sockets;
};

// Opens `size` sources; false when one cannot be opened.
bool fill_pool(stranger_pool& pool, size_t size, std::mt19937_64& random);

// Returns the socket of a source chosen at random. Now and then the chosen
// source first moves to a new address and port, so that a long run comes from
// ever new endpoints.
int pick_stranger(stranger_pool& pool, std::mt19937_64& random);

}  // namespace robustness
