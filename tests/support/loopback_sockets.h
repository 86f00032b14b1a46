// UDP and TCP sockets bound to 127.0.0.x addresses, which stand for distinct
// hosts, with sends and receives that wait at most a given time.
#pragma once

#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace blackbox {

using std::chrono::milliseconds;
using bytes = std::vector<unsigned char>;

// A socket descriptor that closes itself. Movable, not copyable; fd is -1
// when the socket could not be opened.
struct scoped_socket {
    int fd = -1;

    scoped_socket() = default;
    explicit scoped_socket(int descriptor) : fd(descriptor) {}
    scoped_socket(scoped_socket&& other) noexcept : fd(other.fd) { other.fd = -1; }
    scoped_socket& operator=(scoped_socket&& other) noexcept;
    scoped_socket(const scoped_socket&) = delete;
    scoped_socket& operator=(const scoped_socket&) = delete;
    ~scoped_socket() { close(); }

    bool is_open() const { return fd >= 0; }
    // Closes the socket now; a later close does nothing.
    void close();
};

// One datagram as it arrived.
struct datagram {
    bytes payload;
    sockaddr_in from{};
    std::int64_t arrival_ns = 0;  // the kernel's receive time stamp, ns since 1970
};

// Returns the IPv4 endpoint of a dotted-quad address and a port (host order).
sockaddr_in make_endpoint(const char* address, unsigned short port);

// Returns "a.b.c.d:port", the form in which the programs print endpoints.
std::string endpoint_text(const sockaddr_in& endpoint);

// The 16 bytes of a peer notice naming `endpoint`, written field by field.
bytes endpoint_record_bytes(const sockaddr_in& endpoint);

// The 8 bytes of a time message: the value, little-endian.
bytes time_message(std::int64_t value);

// Reads a time message; false when `message` is not 8 bytes long.
bool read_time_message(const bytes& message, std::int64_t& value);

// True when the two endpoints have the same address and port.
bool same_endpoint(const sockaddr_in& a, const sockaddr_in& b);

// Returns the local port of the socket, in host order.
unsigned short port_of(const scoped_socket& socket);

// Returns the local endpoint that the socket is bound to (zeros on failure).
sockaddr_in local_endpoint(int fd);

// Returns a UDP socket bound to address:port (port 0: a free port of the
// kernel's choosing) that time-stamps arriving datagrams. Closed on failure.
scoped_socket open_udp_socket(const char* address, unsigned short port);

// Returns a TCP socket bound to address:port, listening when `listening` is
// true, without SO_REUSEADDR. Closed on failure.
scoped_socket open_tcp_socket(const char* address, unsigned short port, bool listening);

// Returns a TCP connection from `local_address` (a free port) to `server`,
// established within the time-out. Closed on failure.
scoped_socket connect_tcp(const char* local_address, const sockaddr_in& server,
                          milliseconds timeout);

// Sends one datagram; true when the kernel took all of it.
bool send_datagram(int fd, const bytes& payload, const sockaddr_in& to);

// Receives one whole datagram (up to 65535 bytes) into `received`; false when
// none arrives within the time-out.
bool receive_datagram(int fd, datagram& received, milliseconds timeout);

// Waits for the next datagram on `socket` that comes from `from`, dropping
// others; false at the time-out.
bool receive_datagram_from(const scoped_socket& socket, const sockaddr_in& from, datagram& received,
                           milliseconds timeout);

// True when a datagram or stream data is waiting to be read on the socket now.
bool data_waiting(int fd);

// Throws away every datagram waiting on the socket now.
void discard_waiting(int fd);

// Accepts one connection within the time-out; `from` gets its remote endpoint.
scoped_socket accept_connection(const scoped_socket& listener, sockaddr_in& from,
                                milliseconds timeout);

// Connects the already bound socket to `to`, within the time-out; true on success.
bool connect_bound(const scoped_socket& bound, const sockaddr_in& to, milliseconds timeout);

// Sends all of `payload` on a connection; true on success.
bool send_stream(int fd, const bytes& payload);

// Receives exactly `count` bytes from a connection into `received`; false when
// the connection ends or fails first, or the time-out passes.
bool receive_stream(int fd, size_t count, bytes& received, milliseconds timeout);

// Waits until the peer ends the connection (closes or resets it); bytes that
// arrive before the end are added to `received`. False at the time-out.
bool wait_for_stream_end(int fd, bytes& received, milliseconds timeout);

}  // namespace blackbox
