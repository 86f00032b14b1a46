#include "common/inherited_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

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

// True for a socket connected to an IPv4 peer.
bool is_connected_ipv4(int fd)
{
    sockaddr_storage address;
    socklen_t length = sizeof address;
    return ::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0 &&
           address.ss_family == AF_INET;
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

// What a run tells the manager to keep a client, and to let it go: one name
// in both. The manager passes the client back under that name, which nothing
// here reads: a connection is known by its kind.
constexpr const char KEEP_CLIENT[] = "FDSTORE=1\nFDNAME=registered-client";
constexpr const char LET_CLIENT_GO[] = "FDSTOREREMOVE=1\nFDNAME=registered-client";

// How long a run waits for the manager to have read what it was told.
constexpr int MANAGER_ANSWER_MILLISECONDS = 2000;

// Sends `text` to the manager's notification socket, with `fd` attached when
// it is not -1. False when there is no manager to tell or the send fails.
bool tell_manager(const char* text, int fd)
{
    const char* path = std::getenv("NOTIFY_SOCKET");
    if (path == nullptr) return false;
    sockaddr_un address;
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    const size_t path_length = std::strlen(path);
    // A path, or an abstract name written with a leading "@".
    if ((path[0] != '/' && path[0] != '@') || path_length < 2 ||
        path_length >= sizeof address.sun_path)
        return false;
    std::memcpy(address.sun_path, path, path_length);
    if (path[0] == '@') address.sun_path[0] = '\0';
    const socklen_t address_length =
        static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path_length + (path[0] == '/'));

    const int notifier = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (notifier < 0) return false;
    iovec data = {const_cast<char*>(text), std::strlen(text)};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    std::memset(control, 0, sizeof control);
    msghdr message;
    std::memset(&message, 0, sizeof message);
    message.msg_name = &address;
    message.msg_namelen = address_length;
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    if (fd >= 0) {
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        cmsghdr* header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = SOL_SOCKET;
        header->cmsg_type = SCM_RIGHTS;
        header->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(header), &fd, sizeof fd);
    }
    const bool sent = ::sendmsg(notifier, &message, MSG_NOSIGNAL) >= 0;
    ::close(notifier);
    return sent;
}

// Waits until the manager has read everything told it before: it closes the
// write end of a pipe sent with the barrier message once it gets there. A
// run that ended first could otherwise be seen gone before its message.
void wait_for_manager()
{
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return;
    const bool sent = tell_manager("BARRIER=1", ends[1]);
    ::close(ends[1]);
    if (sent) {
        pollfd hang_up = {ends[0], 0, 0};
        while (::poll(&hang_up, 1, MANAGER_ANSWER_MILLISECONDS) < 0 && errno == EINTR) {
        }
    }
    ::close(ends[0]);
}

}  // namespace

inherited_sockets take_inherited_sockets()
{
    inherited_sockets found = {INVALID_SOCKET, INVALID_SOCKET, INVALID_SOCKET};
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
        else if (type == SOCK_STREAM && protocol == IPPROTO_TCP && is_connected_ipv4(fd))
            kind = &found.tcp_client;
        else if (type == SOCK_DGRAM && protocol == IPPROTO_UDP)
            kind = &found.udp;
        if (kind == nullptr || *kind != INVALID_SOCKET) continue;
        const int flags = ::fcntl(fd, F_GETFL, 0);
        if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) continue;
        // The manager binds with SO_REUSEADDR, which lets any program that
        // sets it too bind the UDP port beside the server and take its
        // probes. Cleared, the port is the server's alone, as when it binds
        // it itself; the manager holds this one socket across the runs.
        if (kind == &found.udp) {
            const int off = 0;
            ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &off, sizeof off);
        }
        *kind = fd;
    }
    return found;
}

bool hand_on_client(SOCKET connection)
{
    if (!tell_manager(KEEP_CLIENT, connection)) return false;
    wait_for_manager();
    return true;
}

void forget_handed_on_client() { tell_manager(LET_CLIENT_GO, -1); }

}  // namespace net
