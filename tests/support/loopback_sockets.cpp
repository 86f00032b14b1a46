/*
 * Opens, connects and reads IPv4 sockets, and converts endpoints and time values to and from the
 * bytes sent on the wire. The receiving calls turn their time-out into one deadline on the steady
 * clock, wait in wait_ready and then read without blocking, so repeated passes share a single time
 * budget. Descriptors pass between functions as scoped_socket, which keeps one owner for each, and
 * a failed open shows as a closed socket. Addresses and ports stay in network byte order inside
 * sockaddr_in and are converted where their value is needed.
 */
#include "loopback_sockets.h"

#include "deadline.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace blackbox {

namespace {

// True when the socket becomes ready for `events` before the deadline.
bool wait_ready(int fd, short events, clock_type::time_point deadline)
{
    // The time left is worked out again on each pass, so a signal that interrupts poll does not
    // lengthen the wait. Once the deadline has passed it is 0, and poll still reports what is
    // ready already.
    for (;;) {
        pollfd ready = {fd, events, 0};
        const int result = ::poll(&ready, 1, milliseconds_left(deadline));
        // Errors and hang-ups also count as ready, so callers must still check the call that
        // follows.
        if (result > 0) return true;
        if (result == 0) return false;
        if (errno != EINTR) return false;
    }
}

bool bind_to(int fd, const char* address, unsigned short port)
{
    const sockaddr_in endpoint = make_endpoint(address, port);
    return ::bind(fd, reinterpret_cast<const sockaddr*>(&endpoint), sizeof endpoint) == 0;
}

}  // namespace

scoped_socket& scoped_socket::operator=(scoped_socket&& other) noexcept
{
    // Without this test a self-move would close the descriptor and lose it.
    if (this != &other) {
        close();
        fd = other.fd;
        // The source gives up its descriptor, otherwise its destructor would close the one now
        // owned here.
        other.fd = -1;
    }
    return *this;
}

void scoped_socket::close()
{
    if (fd >= 0) ::close(fd);
    fd = -1;
}

sockaddr_in make_endpoint(const char* address, unsigned short port)
{
    sockaddr_in endpoint;
    std::memset(&endpoint, 0, sizeof endpoint);
    endpoint.sin_family = AF_INET;
    endpoint.sin_port = htons(port);
    ::inet_pton(AF_INET, address, &endpoint.sin_addr);
    return endpoint;
}

std::string endpoint_text(const sockaddr_in& endpoint)
{
    char address[INET_ADDRSTRLEN] = "";
    ::inet_ntop(AF_INET, &endpoint.sin_addr, address, sizeof address);
    return std::string(address) + ":" + std::to_string(ntohs(endpoint.sin_port));
}

bytes endpoint_record_bytes(const sockaddr_in& endpoint)
{
    const unsigned short port = ntohs(endpoint.sin_port);
    const std::uint32_t address = ntohl(endpoint.sin_addr.s_addr);
    const unsigned short family = endpoint.sin_family;
    return {
        static_cast<unsigned char>(family & 0xff),  // family, little-endian
        static_cast<unsigned char>(family >> 8),    //
        static_cast<unsigned char>(port >> 8),      // port, network order
        static_cast<unsigned char>(port & 0xff),    //
        static_cast<unsigned char>(address >> 24),  // address, first octet first
        static_cast<unsigned char>(address >> 16),  //
        static_cast<unsigned char>(address >> 8),   //
        static_cast<unsigned char>(address),        //
        0x00,
        0x00,
        0x00,
        0x00,
        0x00,
        0x00,
        0x00,
        0x00,  // zero tail
    };
}

bytes time_message(std::int64_t value)
{
    // The unsigned copy makes the shifts bring in zeros for negative values too: 258 becomes 02 01
    // and six zeros, -1 becomes eight bytes of ff.
    const auto bits = static_cast<std::uint64_t>(value);
    bytes message;
    for (int i = 0; i < 8; ++i) message.push_back(static_cast<unsigned char>(bits >> (8 * i)));
    return message;
}

bool read_time_message(const bytes& message, std::int64_t& value)
{
    if (message.size() != 8) return false;
    std::uint64_t bits = 0;
    // Starts at the last byte, the most significant one. For 02 01 and six zeros, bits is 1 after
    // index 1 and (1 << 8) | 2 = 258 after index 0.
    for (int i = 7; i >= 0; --i) bits = (bits << 8) | message[static_cast<size_t>(i)];
    value = static_cast<std::int64_t>(bits);
    return true;
}

bool same_endpoint(const sockaddr_in& a, const sockaddr_in& b)
{
    // Both sides are in network order, so no conversion is needed; the padding of sockaddr_in is
    // left out of the comparison.
    return a.sin_family == b.sin_family && a.sin_port == b.sin_port &&
           a.sin_addr.s_addr == b.sin_addr.s_addr;
}

unsigned short port_of(const scoped_socket& socket)
{
    // Tells the caller which port the kernel chose after a bind to port 0; it is 0 when the lookup
    // fails.
    return ntohs(local_endpoint(socket.fd).sin_port);
}

sockaddr_in local_endpoint(int fd)
{
    sockaddr_in endpoint;
    std::memset(&endpoint, 0, sizeof endpoint);
    socklen_t length = sizeof endpoint;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&endpoint), &length) != 0)
        std::memset(&endpoint, 0, sizeof endpoint);
    return endpoint;
}

scoped_socket open_udp_socket(const char* address, unsigned short port)
{
    scoped_socket udp(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!udp.is_open()) return udp;
    const int on = 1;
    // Time stamps are switched on before the bind, so no datagram can reach the port without one.
    if (::setsockopt(udp.fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) != 0 ||
        !bind_to(udp.fd, address, port))
        udp.close();
    return udp;
}

scoped_socket open_tcp_socket(const char* address, unsigned short port, bool listening)
{
    scoped_socket tcp(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!tcp.is_open()) return tcp;
    if (!bind_to(tcp.fd, address, port) || (listening && ::listen(tcp.fd, 10) != 0)) tcp.close();
    return tcp;
}

scoped_socket connect_tcp(const char* local_address, const sockaddr_in& server,
                          milliseconds timeout)
{
    // Binding before connecting fixes the address that the server sees as the connection's source.
    scoped_socket tcp = open_tcp_socket(local_address, 0, false);
    if (tcp.is_open() && !connect_bound(tcp, server, timeout)) tcp.close();
    return tcp;
}

bool send_datagram(int fd, const bytes& payload, const sockaddr_in& to)
{
    const ssize_t sent = ::sendto(fd, payload.data(), payload.size(), 0,
                                  reinterpret_cast<const sockaddr*>(&to), sizeof to);
    // The signed comparison also turns the -1 of a failed send into false.
    return sent == static_cast<ssize_t>(payload.size());
}

bool receive_datagram(int fd, datagram& received, milliseconds timeout)
{
    const auto deadline = clock_type::now() + timeout;
    if (!wait_ready(fd, POLLIN, deadline)) return false;

    // The buffer is larger than any UDP payload over IPv4, so nothing is cut off; it shrinks to
    // the real length below. An empty datagram counts as received, with an empty payload.
    received.payload.assign(65535, 0);
    std::memset(&received.from, 0, sizeof received.from);
    received.arrival_ns = 0;
    iovec buffer = {received.payload.data(), received.payload.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
    msghdr message;
    std::memset(&message, 0, sizeof message);
    message.msg_name = &received.from;
    message.msg_namelen = sizeof received.from;
    message.msg_iov = &buffer;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const ssize_t length = ::recvmsg(fd, &message, MSG_DONTWAIT);
    if (length < 0) {
        received.payload.clear();
        return false;
    }
    received.payload.resize(static_cast<size_t>(length));
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr;
         header = CMSG_NXTHDR(&message, header)) {
        if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_TIMESTAMPNS) {
            timespec stamp;
            // Copied out because the data in a control message need not be aligned for a timespec.
            std::memcpy(&stamp, CMSG_DATA(header), sizeof stamp);
            // A stamp of 2 s and 5 ns becomes 2000000005; without a stamp the field keeps the 0
            // set above.
            received.arrival_ns =
                static_cast<std::int64_t>(stamp.tv_sec) * 1000000000 + stamp.tv_nsec;
        }
    }
    return true;
}

bool receive_datagram_from(const scoped_socket& socket, const sockaddr_in& from, datagram& received,
                           milliseconds timeout)
{
    // One deadline covers all passes, so datagrams from other senders cannot restart the wait.
    // They are consumed, and after a false return `received` may hold the last of them.
    const auto deadline = clock_type::now() + timeout;
    // Each pass takes one datagram: the count bounds the loop as well as the time.
    for (int pass = 0; pass < 10000; ++pass) {
        if (!receive_datagram(socket.fd, received, milliseconds(milliseconds_left(deadline))))
            return false;
        if (same_endpoint(received.from, from)) return true;
    }
    return false;
}

bool data_waiting(int fd)
{
    pollfd ready = {fd, POLLIN, 0};
    return ::poll(&ready, 1, 0) > 0 && (ready.revents & POLLIN) != 0;
}

void discard_waiting(int fd)
{
    unsigned char buffer[65536];
    // Bounded by what the receive queue can hold.
    for (int pass = 0; pass < 100000; ++pass)
        if (::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT) < 0) return;
}

scoped_socket accept_connection(const scoped_socket& listener, sockaddr_in& from,
                                milliseconds timeout)
{
    std::memset(&from, 0, sizeof from);
    if (!wait_ready(listener.fd, POLLIN, clock_type::now() + timeout)) return scoped_socket();
    socklen_t length = sizeof from;
    // The close-on-exec flag has to be asked for here, as an accepted socket does not take it from
    // the listener. A failed accept gives -1, which is a closed scoped_socket.
    return scoped_socket(
        ::accept4(listener.fd, reinterpret_cast<sockaddr*>(&from), &length, SOCK_CLOEXEC));
}

bool connect_bound(const scoped_socket& bound, const sockaddr_in& to, milliseconds timeout)
{
    // Non-blocking mode makes connect return at once with EINPROGRESS, so that poll can limit the
    // wait; the old flags are put back once the outcome is known.
    const int flags = ::fcntl(bound.fd, F_GETFL, 0);
    ::fcntl(bound.fd, F_SETFL, flags | O_NONBLOCK);
    int error = 0;
    if (::connect(bound.fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
        error = errno;
        if (error == EINPROGRESS) {
            if (!wait_ready(bound.fd, POLLOUT, clock_type::now() + timeout)) return false;
            socklen_t length = sizeof error;
            // Becoming writable only means that the attempt has ended. SO_ERROR tells how: 0 for
            // success, otherwise an error such as ECONNREFUSED.
            if (::getsockopt(bound.fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
        }
    }
    ::fcntl(bound.fd, F_SETFL, flags);
    return error == 0;
}

bool send_stream(int fd, const bytes& payload)
{
    size_t sent = 0;
    while (sent < payload.size()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE
        // that would end the test. The kernel may take only part: if 10 of 16 bytes go, the next
        // pass sends the remaining 6.
        const ssize_t count =
            ::send(fd, payload.data() + sent, payload.size() - sent, MSG_NOSIGNAL);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) return false;
        sent += static_cast<size_t>(count);
    }
    return true;
}

bool receive_stream(int fd, size_t count, bytes& received, milliseconds timeout)
{
    const auto deadline = clock_type::now() + timeout;
    received.clear();
    unsigned char buffer[4096];
    while (received.size() < count) {
        if (!wait_ready(fd, POLLIN, deadline)) return false;
        // Never asks for more than is missing, so later bytes stay queued for the next call. For a
        // count of 5000 the first read takes at most 4096, which leaves 904 or more.
        const size_t wanted =
            count - received.size() < sizeof buffer ? count - received.size() : sizeof buffer;
        const ssize_t got = ::recv(fd, buffer, wanted, MSG_DONTWAIT);
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        // Ends on a close as well as on an error; the bytes read until then stay in `received`.
        if (got <= 0) return false;
        received.insert(received.end(), buffer, buffer + got);
    }
    return true;
}

bool wait_for_stream_end(int fd, bytes& received, milliseconds timeout)
{
    const auto deadline = clock_type::now() + timeout;
    unsigned char buffer[4096];
    for (;;) {
        if (!wait_ready(fd, POLLIN, deadline)) return false;
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (got <= 0) return true;  // closed (0) or reset (ECONNRESET)
        // Appends without clearing first, so bytes the caller already had are kept.
        received.insert(received.end(), buffer, buffer + got);
    }
}

}  // namespace blackbox
