#include "common/inherited_socket.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace net {

namespace {

// The first descriptor that a service manager passes; the others follow it.
constexpr int FIRST_PASSED_DESCRIPTOR = 3;

// The whole decimal number above zero that the variable holds; 0 when it is
// not set or holds anything else.
long positive_number(const char* name)
{
    const char* text = std::getenv(name);
    if (text == nullptr || *text == '\0') return 0;
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(text, &end, 10);
    if (errno != 0 || *end != '\0' || value <= 0) return 0;
    return value;
}

// The value of an integer socket option, or -1 when it cannot be read (a
// descriptor that is no socket).
int socket_option(int fd, int name)
{
    int value = 0;
    socklen_t length = sizeof value;
    return ::getsockopt(fd, SOL_SOCKET, name, &value, &length) == 0 ? value : -1;
}

// True for an IPv4 socket bound to a port.
bool is_bound_ipv4(int fd)
{
    sockaddr_storage address;
    socklen_t length = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return false;
    return address.ss_family == AF_INET &&
           reinterpret_cast<const sockaddr_in*>(&address)->sin_port != 0;
}

}  // namespace

inherited_sockets take_inherited_sockets()
{
    inherited_sockets found = {INVALID_SOCKET, INVALID_SOCKET};
    if (positive_number("LISTEN_PID") != static_cast<long>(::getpid())) return found;
    const long count = positive_number("LISTEN_FDS");
    // A socket set holds no descriptor from FD_SETSIZE on.
    for (long i = 0; i < count && FIRST_PASSED_DESCRIPTOR + i < FD_SETSIZE; ++i) {
        const int fd = FIRST_PASSED_DESCRIPTOR + static_cast<int>(i);
        // Not handed on to a program that this one might start.
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        if (!is_bound_ipv4(fd)) continue;
        const int type = socket_option(fd, SO_TYPE);
        const int protocol = socket_option(fd, SO_PROTOCOL);
        SOCKET* kind = nullptr;
        if (type == SOCK_STREAM && protocol == IPPROTO_TCP && socket_option(fd, SO_ACCEPTCONN) == 1)
            kind = &found.tcp_listener;
        else if (type == SOCK_DGRAM && protocol == IPPROTO_UDP)
            kind = &found.udp;
        if (kind == nullptr || *kind != INVALID_SOCKET) continue;
        const int flags = ::fcntl(fd, F_GETFL, 0);
        if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) continue;
        *kind = fd;
    }
    return found;
}

}  // namespace net
