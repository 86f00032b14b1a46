#include "socket_layer.h"

#ifdef _WIN32
#include <mstcpip.h>
#include <mswsock.h>

#include <cstring>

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

long long monotonic_microseconds()
{
    LARGE_INTEGER count;
    LARGE_INTEGER frequency;
    QueryPerformanceCounter(&count);
    QueryPerformanceFrequency(&frequency);
    return count.QuadPart / frequency.QuadPart * 1000000 +
           count.QuadPart % frequency.QuadPart * 1000000 / frequency.QuadPart;
}

void allow_quick_restart(SOCKET) {}

void ignore_port_unreachable(SOCKET s)
{
    BOOL report = FALSE;
    DWORD returned = 0;
    WSAIoctl(s, SIO_UDP_CONNRESET, &report, sizeof report, nullptr, 0, &returned, nullptr, nullptr);
}

bool is_icmp_error(int error)
{
    switch (error) {
        case WSAECONNRESET:    // port unreachable, as Winsock reports it
        case WSAENETRESET:     // time exceeded
        case WSAECONNREFUSED:  // port unreachable, as Wine reports it (to a send as well)
        case WSAEHOSTUNREACH:
        case WSAENETUNREACH:
        case WSAENOPROTOOPT:
        case WSAEHOSTDOWN:
        case WSAEMSGSIZE:  // fragmentation needed, on a send
            return true;
        default:
            return false;
    }
}

bool is_message_too_long(int error) { return error == WSAEMSGSIZE; }

void report_arrival_address(SOCKET s)
{
    const DWORD on = 1;
    ::setsockopt(s, IPPROTO_IP, IP_PKTINFO, reinterpret_cast<const char*>(&on), sizeof on);
}

int recvfrom_at(SOCKET s, char* buffer, int length, int flags, sockaddr* from, int* from_length,
                in_addr* arrival)
{
    arrival->s_addr = htonl(INADDR_ANY);
    // WSARecvMsg is an extension function, found through the socket.
    static LPFN_WSARECVMSG receive_message = nullptr;
    if (receive_message == nullptr) {
        GUID id = WSAID_WSARECVMSG;
        DWORD returned = 0;
        if (WSAIoctl(s, SIO_GET_EXTENSION_FUNCTION_POINTER, &id, sizeof id, &receive_message,
                     sizeof receive_message, &returned, nullptr, nullptr) != 0)
            receive_message = nullptr;
    }
    if (receive_message == nullptr) return ::recvfrom(s, buffer, length, flags, from, from_length);

    WSABUF data;
    data.len = static_cast<ULONG>(length);
    data.buf = buffer;
    char control[WSA_CMSG_SPACE(sizeof(IN_PKTINFO))];
    WSAMSG message;
    std::memset(&message, 0, sizeof message);
    message.name = from;
    message.namelen = *from_length;
    message.lpBuffers = &data;
    message.dwBufferCount = 1;
    message.Control.len = sizeof control;
    message.Control.buf = control;
    message.dwFlags = static_cast<DWORD>(flags);
    DWORD received = 0;
    if (receive_message(s, &message, &received, nullptr, nullptr) != 0) return SOCKET_ERROR;
    *from_length = message.namelen;
    for (WSACMSGHDR* header = WSA_CMSG_FIRSTHDR(&message); header != nullptr;
         header = WSA_CMSG_NXTHDR(&message, header)) {
        if (header->cmsg_level != IPPROTO_IP || header->cmsg_type != IP_PKTINFO) continue;
        IN_PKTINFO info;
        std::memcpy(&info, WSA_CMSG_DATA(header), sizeof info);
        *arrival = info.ipi_addr;
    }
    return static_cast<int>(received);
}

int recvfrom_queued(SOCKET s, char* buffers, int length, queued_datagram* datagrams, int count)
{
    if (count > MOST_QUEUED_DATAGRAMS) count = MOST_QUEUED_DATAGRAMS;
    int taken = 0;
    for (; taken < count; ++taken) {
        // The socket stays in blocking mode: a wait of no time tells whether
        // a datagram is queued, an empty one included.
        fd_set read_set;
        FD_ZERO(&read_set);
        FD_SET(s, &read_set);
        timeval no_wait = {0, 0};
        const int ready = ::select(0, &read_set, nullptr, nullptr, &no_wait);
        if (ready < 0) return taken > 0 ? taken : SOCKET_ERROR;
        if (ready == 0) break;
        queued_datagram& datagram = datagrams[taken];
        datagram.from_length = sizeof datagram.from;
        datagram.length =
            recvfrom_at(s, buffers + taken * length, length, 0,
                        reinterpret_cast<sockaddr*>(&datagram.from), &datagram.from_length,
                        &datagram.arrival);
        // IN_PKTINFO holds the header's destination: a multicast group or
        // the limited broadcast address is no unicast one.
        const unsigned long destination = ntohl(datagram.arrival.s_addr);
        datagram.to_unicast = !IN_MULTICAST(destination) && destination != INADDR_BROADCAST;
    }
    return taken;
}

int sendto_from(SOCKET s, const char* buffer, int length, int flags, const sockaddr* to,
                int to_length, in_addr source)
{
    if (source.s_addr == htonl(INADDR_ANY)) return ::sendto(s, buffer, length, flags, to, to_length);
    WSABUF data;
    data.len = static_cast<ULONG>(length);
    data.buf = const_cast<char*>(buffer);
    char control[WSA_CMSG_SPACE(sizeof(IN_PKTINFO))];
    std::memset(control, 0, sizeof control);
    WSAMSG message;
    std::memset(&message, 0, sizeof message);
    message.name = const_cast<sockaddr*>(to);
    message.namelen = to_length;
    message.lpBuffers = &data;
    message.dwBufferCount = 1;
    message.Control.len = sizeof control;
    message.Control.buf = control;
    WSACMSGHDR* header = WSA_CMSG_FIRSTHDR(&message);
    header->cmsg_level = IPPROTO_IP;
    header->cmsg_type = IP_PKTINFO;
    header->cmsg_len = WSA_CMSG_LEN(sizeof(IN_PKTINFO));
    IN_PKTINFO info;
    std::memset(&info, 0, sizeof info);
    info.ipi_addr = source;
    std::memcpy(WSA_CMSG_DATA(header), &info, sizeof info);
    DWORD sent = 0;
    if (WSASendMsg(s, &message, static_cast<DWORD>(flags), &sent, nullptr, nullptr) != 0)
        return SOCKET_ERROR;
    return static_cast<int>(sent);
}

}  // namespace net

#else

#include <fcntl.h>
#include <signal.h>
#include <sys/uio.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <cstring>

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

void Sleep(unsigned long milliseconds)
{
    timespec left{static_cast<time_t>(milliseconds / 1000),
                  static_cast<long>(milliseconds % 1000) * 1000000L};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

long long monotonic_microseconds()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

void allow_quick_restart(SOCKET s)
{
    // Plain SO_REUSEADDR: Linux still refuses a second listener on the port,
    // so a running server keeps its port.
    const int on = 1;
    ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
}

void ignore_port_unreachable(SOCKET) {}

bool is_icmp_error(int error)
{
    switch (error) {
        case ECONNREFUSED:
        case ENOPROTOOPT:
        case EMSGSIZE:
        case ENETUNREACH:
        case EHOSTDOWN:
        case ENONET:
        case EHOSTUNREACH:
        case EPROTO:
            return true;
        default:
            return false;
    }
}

void report_arrival_address(SOCKET s)
{
    const int on = 1;
    ::setsockopt(s, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
}

int recvfrom_at(SOCKET s, char* buffer, int length, int flags, sockaddr* from, int* from_length,
                in_addr* arrival)
{
    arrival->s_addr = htonl(INADDR_ANY);
    iovec data = {buffer, static_cast<size_t>(length)};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))];
    msghdr message;
    std::memset(&message, 0, sizeof message);
    message.msg_name = from;
    message.msg_namelen = static_cast<socklen_t>(*from_length);
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    // MSG_TRUNC: the real length of a datagram longer than the buffer.
    const ssize_t result = ::recvmsg(s, &message, flags | MSG_TRUNC);
    if (result < 0) return SOCKET_ERROR;
    *from_length = static_cast<int>(message.msg_namelen);
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr;
         header = CMSG_NXTHDR(&message, header)) {
        if (header->cmsg_level != IPPROTO_IP || header->cmsg_type != IP_PKTINFO) continue;
        in_pktinfo info;
        std::memcpy(&info, CMSG_DATA(header), sizeof info);
        // The local address that an answer should leave from: the header's
        // destination for a unicast datagram.
        *arrival = info.ipi_spec_dst;
    }
    if (result > length) {
        errno = EMSGSIZE;
        return SOCKET_ERROR;
    }
    return static_cast<int>(result);
}

int recvfrom_queued(SOCKET s, char* buffers, int length, queued_datagram* datagrams, int count)
{
    // One call takes them all: a receive call per datagram is most of the
    // cost of draining a flood.
    constexpr int MOST = MOST_QUEUED_DATAGRAMS;
    if (count > MOST) count = MOST;
    mmsghdr headers[MOST];
    iovec data[MOST];
    alignas(cmsghdr) char control[MOST][CMSG_SPACE(sizeof(in_pktinfo))];
    std::memset(headers, 0, sizeof headers);
    for (int i = 0; i < count; ++i) {
        data[i].iov_base = buffers + i * length;
        data[i].iov_len = static_cast<size_t>(length);
        msghdr& message = headers[i].msg_hdr;
        message.msg_name = &datagrams[i].from;
        message.msg_namelen = sizeof datagrams[i].from;
        message.msg_iov = &data[i];
        message.msg_iovlen = 1;
        message.msg_control = control[i];
        message.msg_controllen = sizeof control[i];
    }
    // MSG_TRUNC: the real length of a datagram longer than its buffer.
    const int taken = ::recvmmsg(s, headers, static_cast<unsigned int>(count),
                                 MSG_DONTWAIT | MSG_TRUNC, nullptr);
    if (taken < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : SOCKET_ERROR;
    for (int i = 0; i < taken; ++i) {
        msghdr& message = headers[i].msg_hdr;
        queued_datagram& datagram = datagrams[i];
        datagram.from_length = static_cast<int>(message.msg_namelen);
        datagram.length = headers[i].msg_len > static_cast<unsigned int>(length)
                              ? SOCKET_ERROR
                              : static_cast<int>(headers[i].msg_len);
        datagram.arrival.s_addr = htonl(INADDR_ANY);
        datagram.to_unicast = true;
        for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr;
             header = CMSG_NXTHDR(&message, header)) {
            if (header->cmsg_level != IPPROTO_IP || header->cmsg_type != IP_PKTINFO) continue;
            in_pktinfo info;
            std::memcpy(&info, CMSG_DATA(header), sizeof info);
            datagram.arrival = info.ipi_spec_dst;
            // Linux gives the header's destination as the address to answer
            // from only when it is a local unicast one; for a broadcast or
            // multicast datagram it names a unicast address of the host.
            datagram.to_unicast = info.ipi_spec_dst.s_addr == info.ipi_addr.s_addr;
        }
    }
    return taken;
}

int sendto_from(SOCKET s, const char* buffer, int length, int flags, const sockaddr* to,
                int to_length, in_addr source)
{
    if (source.s_addr == htonl(INADDR_ANY)) return sendto(s, buffer, length, flags, to, to_length);
    iovec data = {const_cast<char*>(buffer), static_cast<size_t>(length)};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))];
    std::memset(control, 0, sizeof control);
    msghdr message;
    std::memset(&message, 0, sizeof message);
    message.msg_name = const_cast<sockaddr*>(to);
    message.msg_namelen = static_cast<socklen_t>(to_length);
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = IPPROTO_IP;
    header->cmsg_type = IP_PKTINFO;
    header->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
    in_pktinfo info;
    std::memset(&info, 0, sizeof info);
    info.ipi_spec_dst = source;
    std::memcpy(CMSG_DATA(header), &info, sizeof info);
    return static_cast<int>(::sendmsg(s, &message, flags | MSG_NOSIGNAL));
}

bool is_message_too_long(int error) { return error == EMSGSIZE; }

}  // namespace net

#endif

namespace net {

timeval time_until(long long deadline)
{
    const long long left = deadline - monotonic_microseconds();
    const long long micros = left > 0 ? left : 0;
    timeval wait;
    wait.tv_sec = static_cast<decltype(wait.tv_sec)>(micros / 1000000);
    wait.tv_usec = static_cast<decltype(wait.tv_usec)>(micros % 1000000);
    return wait;
}

}  // namespace net

#ifdef _WIN32
#include <bcrypt.h>

namespace net {

int random_bytes(void* buffer, int length)
{
    if (length < 0) return -1;
    const NTSTATUS status = BCryptGenRandom(nullptr, static_cast<PUCHAR>(buffer),
                                            static_cast<ULONG>(length),
                                            BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    return status >= 0 ? 0 : -1;
}

}  // namespace net

#else
#include <sys/random.h>

namespace net {

int random_bytes(void* buffer, int length)
{
    if (length < 0) return -1;
    unsigned char* next = static_cast<unsigned char*>(buffer);
    size_t left = static_cast<size_t>(length);
    // getrandom may return fewer bytes than asked, or be interrupted by a
    // signal; it blocks only until the kernel's pool was first seeded.
    while (left > 0) {
        const ssize_t got = ::getrandom(next, left, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        next += got;
        left -= static_cast<size_t>(got);
    }
    return 0;
}

}  // namespace net

#endif
