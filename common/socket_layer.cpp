#include "socket_layer.h"

#ifdef _WIN32
#include <mstcpip.h>

#ifndef SIO_UDP_CONNRESET
#define SIO_UDP_CONNRESET _WSAIOW(IOC_VENDOR, 12)
#endif

namespace net {

int connect(SOCKET s, const sockaddr* address, int address_length)
{
    if (::connect(s, address, address_length) == 0) return 0;
    // Winsock starts a new attempt when connect is called again after a
    // failed background connect. Wine passes on its host's answer instead:
    // that call reports "connection aborted" and only resets the socket. Such
    // a call is the reset; connect once more to start the attempt. (Winsock
    // itself does not answer connect with WSAECONNABORTED.)
    if (::WSAGetLastError() == WSAECONNABORTED && ::connect(s, address, address_length) == 0)
        return 0;
    return SOCKET_ERROR;
}

void Sleep(unsigned long milliseconds) { ::Sleep(milliseconds); }

void allow_quick_restart(SOCKET) {}

void ignore_port_unreachable(SOCKET s)
{
    BOOL report = FALSE;
    DWORD returned = 0;
    WSAIoctl(s, SIO_UDP_CONNRESET, &report, sizeof report, nullptr, 0, &returned, nullptr, nullptr);
}

bool is_port_unreachable(int error) { return error == WSAECONNRESET; }

bool is_message_too_long(int error) { return error == WSAEMSGSIZE; }

}  // namespace net

#else

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

namespace net {

namespace {

bool is_datagram_socket(SOCKET s)
{
    int type = 0;
    socklen_t length = sizeof type;
    return ::getsockopt(s, SOL_SOCKET, SO_TYPE, &type, &length) == 0 && type == SOCK_DGRAM;
}

bool is_stream_socket(SOCKET s)
{
    int type = 0;
    socklen_t length = sizeof type;
    return ::getsockopt(s, SOL_SOCKET, SO_TYPE, &type, &length) == 0 && type == SOCK_STREAM;
}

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

}  // namespace

int WSAStartup(unsigned short, WSADATA* data)
{
    // Sending on a connection that the peer closed must fail the send, not
    // end the process.
    ::signal(SIGPIPE, SIG_IGN);
    if (data != nullptr) data->unused = 0;
    return 0;
}

int WSAGetLastError() { return errno; }

int closesocket(SOCKET s) { return ::close(s); }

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
    if (result != INVALID_SOCKET && address_length != nullptr)
        *address_length = static_cast<int>(length);
    return result;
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

int getsockname(SOCKET s, sockaddr* address, int* address_length)
{
    socklen_t length = static_cast<socklen_t>(*address_length);
    const int result = ::getsockname(s, address, &length);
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
    int ready = ::select(FD_SETSIZE, read_set, write_set, exception_set,
                         timeout != nullptr ? &fresh_timeout : nullptr);
    if (ready <= 0 || write_set == nullptr) return ready;

    // Linux marks a failed background connect as writable and leaves the
    // exception set empty. A writable stream socket counts as connected only
    // when it holds no pending error; otherwise it is moved to the exception
    // set, where Winsock reports a failed connect.
    ready = 0;
    for (SOCKET s = 0; s < FD_SETSIZE; ++s) {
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

void Sleep(unsigned long milliseconds)
{
    timespec left{static_cast<time_t>(milliseconds / 1000),
                  static_cast<long>(milliseconds % 1000) * 1000000L};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

void allow_quick_restart(SOCKET s)
{
    // Plain SO_REUSEADDR: Linux still refuses a second listener on the port,
    // so a running server keeps its port.
    const int on = 1;
    ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
}

void ignore_port_unreachable(SOCKET) {}

bool is_port_unreachable(int error) { return error == ECONNREFUSED; }

bool is_message_too_long(int error) { return error == EMSGSIZE; }

}  // namespace net

#endif
