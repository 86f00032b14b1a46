// The Linux half of the socket layer: Winsock's names and types over Linux
// sockets, with the traits that common/socket_layer.h lists. Included through
// common/socket_layer.h, never on its own.
#pragma once

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <cerrno>

using SOCKET = int;
constexpr SOCKET INVALID_SOCKET = -1;
constexpr int SOCKET_ERROR = -1;

// A background connect on Linux reports EINPROGRESS where Winsock reports
// WSAEWOULDBLOCK; it is only ever compared with the error of a connect.
constexpr int WSAEWOULDBLOCK = EINPROGRESS;

// shutdown's directions under their Winsock names.
constexpr int SD_RECEIVE = SHUT_RD;
constexpr int SD_SEND = SHUT_WR;

struct WSADATA {
    int unused;
};

namespace net {

using ::gethostbyname;
using ::inet_addr;
using ::inet_ntoa;
using ::listen;
using ::shutdown;

// Opens a socket as socket(2) does. A Linux fd_set is a bitmap of FD_SETSIZE
// (1024) descriptor numbers, and FD_SET writes past it for any higher number;
// a program started with most numbers taken by its parent would get such a
// socket. A new socket is the lowest free number, so one at FD_SETSIZE or
// above means that no lower number is free: socket and accept then close it
// and fail with EMFILE, as when no descriptor at all is left. (A Winsock
// fd_set is an array of up to FD_SETSIZE handles, filled in order, which any
// handle value fits.)
SOCKET socket(int family, int type, int protocol);

// Makes a send on a closed connection fail instead of ending the process, and
// gives standard input, output and error a descriptor when the program was
// started without them. Returns 0, or -1 when /dev/null cannot be opened.
int WSAStartup(unsigned short version, WSADATA* data);

// Returns the error number of the last failed call (errno).
int WSAGetLastError();

// Closes the socket and forgets its type. Returns 0 or SOCKET_ERROR.
int closesocket(SOCKET s);

// FIONBIO alone: sets (non-zero *argument) or clears non-blocking mode.
// Returns 0, or SOCKET_ERROR (EINVAL for any other command).
int ioctlsocket(SOCKET s, long command, unsigned long* argument);

// Takes one waiting connection, as accept(2) does, with socket's limit on
// its descriptor. Returns it, or INVALID_SOCKET.
SOCKET accept(SOCKET s, sockaddr* address, int* address_length);

// As bind(2), getsockname(2) and getpeername(2), with an int length.
int bind(SOCKET s, const sockaddr* address, int address_length);
int getsockname(SOCKET s, sockaddr* address, int* address_length);
int getpeername(SOCKET s, sockaddr* address, int* address_length);

// As setsockopt(2); SO_REUSEADDR also sets SO_REUSEPORT, so that a listener
// and a connector share one local endpoint as under Winsock.
int setsockopt(SOCKET s, int level, int name, const char* value, int value_length);

// As send(2) and sendto(2), without SIGPIPE. Return the bytes sent or SOCKET_ERROR.
int send(SOCKET s, const char* buffer, int length, int flags);
int sendto(SOCKET s, const char* buffer, int length, int flags, const sockaddr* to, int to_length);

// As recv(2) and recvfrom(2); a datagram longer than the buffer fails with
// EMSGSIZE. Return the bytes received, 0 for a closed stream, or SOCKET_ERROR.
int recv(SOCKET s, char* buffer, int length, int flags);
int recvfrom(SOCKET s, char* buffer, int length, int flags, sockaddr* from, int* from_length);

// As select(2) over the given sets (the first argument is ignored), leaving
// the time-out unchanged and reporting a failed background connect in the
// exception set. Returns how many are ready, 0 on time-out, or SOCKET_ERROR.
int select(int unused, fd_set* read_set, fd_set* write_set, fd_set* exception_set,
           timeval* timeout);

}  // namespace net
