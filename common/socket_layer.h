// The one place where Windows Sockets and POSIX sockets differ.
//
// The rest of the code calls the socket operations by their Windows Sockets
// names inside namespace net (net::select, net::recvfrom, net::closesocket,
// net::WSAGetLastError ...). On Windows those names are Winsock itself, but
// for connect, which also keeps that trait under Wine (see below). On
// POSIX they are thin wrappers that give the traits the programs rely on:
//   - a datagram longer than the receive buffer makes the receive fail;
//   - select leaves its time-out unchanged;
//   - a failed background connect shows in the exception set, never as writable;
//   - connect may be called again on a socket whose background connect failed;
//   - SO_REUSEADDR lets a listener and a connector share one local endpoint;
//   - sending on a closed connection is an error, not a signal;
//   - the last error is a number printed with "%d";
//   - a socket never takes standard input, output or error (descriptors 0-2);
//   - every socket fits in an fd_set (see socket below).
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <cerrno>
#endif

#ifndef _WIN32
using SOCKET = int;
constexpr SOCKET INVALID_SOCKET = -1;
constexpr int SOCKET_ERROR = -1;

// A background connect on POSIX reports EINPROGRESS where Winsock reports
// WSAEWOULDBLOCK; it is only ever compared with the error of a connect.
constexpr int WSAEWOULDBLOCK = EINPROGRESS;

struct WSADATA {
    int unused;
};
#endif

namespace net {

#ifdef _WIN32
using ::accept;
using ::bind;
using ::closesocket;
using ::gethostbyname;
using ::getpeername;
using ::getsockname;
using ::inet_addr;
using ::inet_ntoa;
using ::ioctlsocket;
using ::listen;
using ::recv;
using ::recvfrom;
using ::select;
using ::send;
using ::sendto;
using ::setsockopt;
using ::socket;
using ::WSAGetLastError;
using ::WSAStartup;
#else
using ::bind;
using ::gethostbyname;
using ::inet_addr;
using ::inet_ntoa;
using ::listen;

// A POSIX fd_set is a bitmap of FD_SETSIZE (1024) descriptor numbers, and
// FD_SET writes past it for any higher number; a program started with most
// numbers taken by its parent would get such a socket. A new socket is the
// lowest free number, so one at FD_SETSIZE or above means that no lower
// number is free: socket and accept then close it and fail with EMFILE, as
// when no descriptor at all is left. (A Winsock fd_set is an array of up to
// FD_SETSIZE handles, filled in order, which any handle value fits.)
SOCKET socket(int family, int type, int protocol);
int WSAStartup(unsigned short version, WSADATA* data);
int WSAGetLastError();
int closesocket(SOCKET s);
int ioctlsocket(SOCKET s, long command, unsigned long* argument);
SOCKET accept(SOCKET s, sockaddr* address, int* address_length);
int getsockname(SOCKET s, sockaddr* address, int* address_length);
int getpeername(SOCKET s, sockaddr* address, int* address_length);
int setsockopt(SOCKET s, int level, int name, const char* value, int value_length);
int send(SOCKET s, const char* buffer, int length, int flags);
int sendto(SOCKET s, const char* buffer, int length, int flags, const sockaddr* to, int to_length);
int recv(SOCKET s, char* buffer, int length, int flags);
int recvfrom(SOCKET s, char* buffer, int length, int flags, sockaddr* from, int* from_length);
int select(int unused, fd_set* read_set, fd_set* write_set, fd_set* exception_set,
           timeval* timeout);
#endif

// Connects, or starts a background connect on a non-blocking socket. Called
// again after a background connect has failed, it starts a new attempt at
// once, as Winsock does, on every platform.
int connect(SOCKET s, const sockaddr* address, int address_length);

// Pauses the calling thread for the given number of milliseconds.
void Sleep(unsigned long milliseconds);

// Microseconds on a clock that only moves forward, for deadlines of waits.
long long monotonic_microseconds();

// The time left until `deadline` (a monotonic_microseconds value) as a select
// time-out; zero once the deadline has passed.
timeval time_until(long long deadline);

// Lets a restarted server bind its TCP port while connections of the last run
// linger. Does nothing on Windows, where the bind does not wait for them.
void allow_quick_restart(SOCKET s);

// Stops a UDP socket from reporting port-unreachable answers to its receives.
// Does nothing on POSIX, where an unconnected socket never reports them.
void ignore_port_unreachable(SOCKET s);

// True when a failed send or receive on a connected UDP socket reports an
// ICMP error that answered an earlier datagram: any host on the way, or one
// that forges it, may send one, so it says nothing for sure about the peer.
//
// Linux (tests/robustness/icmp_errors.py shows each on this kernel) reports
// only the errors it takes as hard, to the next send or receive alike:
//   destination unreachable: protocol (3/2) ENOPROTOOPT, port (3/3)
//   ECONNREFUSED, fragmentation needed (3/4) EMSGSIZE, net unknown (3/6) and
//   net prohibited (3/9) ENETUNREACH, host unknown (3/7) EHOSTDOWN, host
//   isolated (3/8) ENONET, host prohibited (3/10), communication prohibited
//   (3/13), precedence (3/14, 3/15) EHOSTUNREACH; parameter problem (12/x)
//   EPROTO. Net and host unreachable (3/0, 3/1), source route failed (3/5),
//   the TOS codes (3/11, 3/12), source quench (4) and time exceeded (11)
//   leave no error at all.
// Winsock documents, for a datagram socket, WSAECONNRESET after a
// port-unreachable and WSAENETRESET after a time-exceeded, and
// WSAEHOSTUNREACH and WSAENETUNREACH for a destination that cannot be
// reached; Wine passes on its host's error in Winsock's numbering
// (WSAECONNREFUSED, WSAEHOSTUNREACH, WSAENETUNREACH, WSAENOPROTOOPT,
// WSAEHOSTDOWN, WSAEMSGSIZE).
bool is_icmp_error(int error);

// Makes a UDP socket bound to every local address tell, with each datagram
// that recvfrom_at takes, the local address that the datagram was sent to.
void report_arrival_address(SOCKET s);

// As recvfrom; `arrival` also gets the local address that the datagram was
// sent to (INADDR_ANY when the socket layer cannot tell).
int recvfrom_at(SOCKET s, char* buffer, int length, int flags, sockaddr* from, int* from_length,
                in_addr* arrival);

// One datagram taken by recvfrom_queued: `length` as the result of
// recvfrom_at (SOCKET_ERROR for one longer than the buffer), its sender and
// the sender's address length, the local address it was sent to, and
// whether it was sent to that address alone: false for a broadcast or a
// multicast datagram, which any answer leaves from another address than.
struct queued_datagram {
    int length;
    sockaddr_in from;
    int from_length;
    in_addr arrival;
    bool to_unicast;
};

// The most datagrams that one call of recvfrom_queued takes.
constexpr int MOST_QUEUED_DATAGRAMS = 64;

// Takes up to `count` datagrams (at most MOST_QUEUED_DATAGRAMS) already
// queued on a UDP socket, without waiting: datagram i goes into `length`
// bytes at buffers + i * length, and its record into datagrams[i]. Returns
// how many it took (0 when none was queued), or SOCKET_ERROR when the
// receive failed.
int recvfrom_queued(SOCKET s, char* buffers, int length, queued_datagram* datagrams, int count);

// As sendto, from the local address `source`, so that an answer leaves from
// the address that its question was sent to. INADDR_ANY lets the platform
// choose, as sendto does.
int sendto_from(SOCKET s, const char* buffer, int length, int flags, const sockaddr* to,
                int to_length, in_addr source);

// True when a failed receive means that the datagram was longer than the buffer.
bool is_message_too_long(int error);

}  // namespace net

namespace net {

// Fills `buffer` with `length` bytes from the platform's cryptographic random
// source (getrandom on Linux, BCryptGenRandom on Windows), for identifiers
// that a stranger on the path must not guess. Returns 0, or -1 when the
// source fails; the buffer's bytes are then not to be used.
int random_bytes(void* buffer, int length);

}  // namespace net
