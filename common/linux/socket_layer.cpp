#include "common/socket_layer.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

namespace net {

namespace {

// The type of each socket, looked up once (SO_TYPE) at its first use and
// forgotten when it is closed: a receive must know whether it takes a
// datagram, and a getsockopt on every receive halves a server's drain rate.
enum socket_kind : unsigned char { kind_unknown, kind_datagram, kind_stream, kind_other };
socket_kind socket_kinds[FD_SETSIZE];

socket_kind kind_of(SOCKET s)
{
    if (s >= 0 && s < FD_SETSIZE && socket_kinds[s] != kind_unknown) return socket_kinds[s];
    int type = 0;
    socklen_t length = sizeof type;
    socket_kind kind = kind_other;
    if (::getsockopt(s, SOL_SOCKET, SO_TYPE, &type, &length) == 0)
        kind = type == SOCK_DGRAM ? kind_datagram : type == SOCK_STREAM ? kind_stream : kind_other;
    if (s >= 0 && s < FD_SETSIZE) socket_kinds[s] = kind;
    return kind;
}

bool is_datagram_socket(SOCKET s) { return kind_of(s) == kind_datagram; }

bool is_stream_socket(SOCKET s) { return kind_of(s) == kind_stream; }

// Returns the socket's pending error and clears it; 0 when there is none.
int take_pending_error(SOCKET s)
{
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(s, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return errno;
    return error;
}

// Receives into the buffer; a datagram longer than the buffer fails with
// EMSGSIZE instead of arriving cut short. Its first bytes are still in the
// buffer and the sender (if asked for) is still filled, as Winsock does.
int receive(SOCKET s, char* buffer, int length, int flags, sockaddr* from, int* from_length)
{
    const bool datagram = is_datagram_socket(s);
    socklen_t address_length = from_length != nullptr ? static_cast<socklen_t>(*from_length) : 0;
    const ssize_t result =
        ::recvfrom(s, buffer, static_cast<size_t>(length), flags | (datagram ? MSG_TRUNC : 0), from,
                   from != nullptr ? &address_length : nullptr);
    if (from_length != nullptr && result >= 0) *from_length = static_cast<int>(address_length);
    if (result > length) {
        errno = EMSGSIZE;
        return SOCKET_ERROR;
    }
    return static_cast<int>(result);
}

// Returns the highest descriptor in any of the sets, -1 when all are empty.
SOCKET highest_descriptor(const fd_set* read_set, const fd_set* write_set,
                          const fd_set* exception_set)
{
    for (SOCKET s = FD_SETSIZE - 1; s >= 0; --s) {
        if ((read_set != nullptr && FD_ISSET(s, read_set)) ||
            (write_set != nullptr && FD_ISSET(s, write_set)) ||
            (exception_set != nullptr && FD_ISSET(s, exception_set)))
            return s;
    }
    return -1;
}

}  // namespace

int WSAStartup(unsigned short, WSADATA* data)
{
    // Sending on a connection that the peer closed must fail the send, not
    // end the process.
    ::signal(SIGPIPE, SIG_IGN);
    // A program started with standard input, output or error closed would
    // give that number to its first socket, and its log lines would go out
    // on the network. /dev/null takes the lowest free number, so opening it
    // until 0, 1 and 2 are all taken fills exactly the closed ones.
    for (int standard = 0; standard <= 2; ++standard) {
        if (::fcntl(standard, F_GETFD) != -1 || errno != EBADF) continue;
        if (::open("/dev/null", O_RDWR) < 0) return -1;
    }
    if (data != nullptr) data->unused = 0;
    return 0;
}

int WSAGetLastError() { return errno; }

namespace {

// Gives back `s`, or closes it and fails with EMFILE when fd_set cannot hold it.
SOCKET selectable(SOCKET s)
{
    if (s < FD_SETSIZE) return s;
    ::close(s);
    errno = EMFILE;
    return INVALID_SOCKET;
}

}  // namespace

SOCKET socket(int family, int type, int protocol)
{
    const SOCKET s = ::socket(family, type, protocol);
    return s == INVALID_SOCKET ? s : selectable(s);
}

int closesocket(SOCKET s)
{
    if (s >= 0 && s < FD_SETSIZE) socket_kinds[s] = kind_unknown;
    return ::close(s);
}

int ioctlsocket(SOCKET s, long command, unsigned long* argument)
{
    if (command != static_cast<long>(FIONBIO) || argument == nullptr) {
        errno = EINVAL;
        return SOCKET_ERROR;
    }
    const int flags = ::fcntl(s, F_GETFL, 0);
    if (flags < 0) return SOCKET_ERROR;
    const int wanted = *argument != 0 ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    return ::fcntl(s, F_SETFL, wanted) < 0 ? SOCKET_ERROR : 0;
}

SOCKET accept(SOCKET s, sockaddr* address, int* address_length)
{
    socklen_t length = address_length != nullptr ? static_cast<socklen_t>(*address_length) : 0;
    const SOCKET result = ::accept(s, address, address_length != nullptr ? &length : nullptr);
    if (result == INVALID_SOCKET) return result;
    if (address_length != nullptr) *address_length = static_cast<int>(length);
    return selectable(result);
}

int connect(SOCKET s, const sockaddr* address, int address_length)
{
    const socklen_t length = static_cast<socklen_t>(address_length);
    if (::connect(s, address, length) == 0) return 0;
    // After a failed background connect whose error has been read, Linux
    // answers the next connect with ECONNABORTED and resets the socket; only
    // the call after that starts a new attempt. Winsock starts the attempt at
    // once, so the reset must not show as a failure of its own.
    if (errno == ECONNABORTED && ::connect(s, address, length) == 0) return 0;
    return SOCKET_ERROR;
}

int bind(SOCKET s, const sockaddr* address, int address_length)
{
    return ::bind(s, address, static_cast<socklen_t>(address_length));
}

int getsockname(SOCKET s, sockaddr* address, int* address_length)
{
    socklen_t length = static_cast<socklen_t>(*address_length);
    const int result = ::getsockname(s, address, &length);
    if (result == 0) *address_length = static_cast<int>(length);
    return result;
}

int getpeername(SOCKET s, sockaddr* address, int* address_length)
{
    socklen_t length = static_cast<socklen_t>(*address_length);
    const int result = ::getpeername(s, address, &length);
    if (result == 0) *address_length = static_cast<int>(length);
    return result;
}

int setsockopt(SOCKET s, int level, int name, const char* value, int value_length)
{
    const int result = ::setsockopt(s, level, name, value, static_cast<socklen_t>(value_length));
    // Winsock's SO_REUSEADDR lets a socket bind to an endpoint that a
    // listening socket already holds. Linux allows that only with
    // SO_REUSEPORT set on every socket that shares the endpoint.
    if (result == 0 && level == SOL_SOCKET && name == SO_REUSEADDR)
        return ::setsockopt(s, level, SO_REUSEPORT, value, static_cast<socklen_t>(value_length));
    return result;
}

int send(SOCKET s, const char* buffer, int length, int flags)
{
    return static_cast<int>(::send(s, buffer, static_cast<size_t>(length), flags | MSG_NOSIGNAL));
}

int sendto(SOCKET s, const char* buffer, int length, int flags, const sockaddr* to, int to_length)
{
    return static_cast<int>(::sendto(s, buffer, static_cast<size_t>(length), flags | MSG_NOSIGNAL,
                                     to, static_cast<socklen_t>(to_length)));
}

int recv(SOCKET s, char* buffer, int length, int flags)
{
    return receive(s, buffer, length, flags, nullptr, nullptr);
}

int recvfrom(SOCKET s, char* buffer, int length, int flags, sockaddr* from, int* from_length)
{
    return receive(s, buffer, length, flags, from, from_length);
}

int select(int, fd_set* read_set, fd_set* write_set, fd_set* exception_set, timeval* timeout)
{
    fd_set wanted_exceptions;
    FD_ZERO(&wanted_exceptions);
    if (exception_set != nullptr) wanted_exceptions = *exception_set;

    // Linux rewrites the time-out with the time left; every wait here gets
    // the full value it was given.
    timeval fresh_timeout{};
    if (timeout != nullptr) fresh_timeout = *timeout;
    // Only up to the highest descriptor given, not every possible one.
    const SOCKET count = highest_descriptor(read_set, write_set, exception_set) + 1;
    int ready = ::select(count, read_set, write_set, exception_set,
                         timeout != nullptr ? &fresh_timeout : nullptr);
    if (ready <= 0 || write_set == nullptr) return ready;

    // Linux marks a failed background connect as writable and leaves the
    // exception set empty. A writable stream socket counts as connected only
    // when it holds no pending error; otherwise it is moved to the exception
    // set, where Winsock reports a failed connect.
    ready = 0;
    for (SOCKET s = 0; s < count; ++s) {
        if (FD_ISSET(s, write_set) && is_stream_socket(s) && take_pending_error(s) != 0) {
            FD_CLR(s, write_set);
            if (exception_set != nullptr && FD_ISSET(s, &wanted_exceptions))
                FD_SET(s, exception_set);
        }
        if (read_set != nullptr && FD_ISSET(s, read_set)) ++ready;
        if (FD_ISSET(s, write_set)) ++ready;
        if (exception_set != nullptr && FD_ISSET(s, exception_set)) ++ready;
    }
    return ready;
}

void ignore_port_unreachable(SOCKET) {}

bool is_message_too_long(int error) { return error == EMSGSIZE; }

bool is_would_block(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

int send_now(SOCKET s, const char* buffer, int length)
{
    const int sent = send(s, buffer, length, 0);
    if (sent < 0 && is_would_block(errno)) return 0;
    return sent;
}

}  // namespace net
