// The one place where Windows Sockets and Linux sockets differ.
//
// The rest of the code calls the socket operations by their Windows Sockets
// names inside namespace net (net::select, net::recvfrom, net::closesocket,
// net::WSAGetLastError ...). On Windows those names are Winsock itself
// (windows/socket_layer.h), but for connect, which also keeps that trait
// under Wine (see below). On Linux they are thin wrappers
// (linux/socket_layer.h) that give the traits the programs rely on:
//   - a datagram longer than the receive buffer makes the receive fail;
//   - select leaves its time-out unchanged;
//   - a failed background connect shows in the exception set, never as writable;
//   - connect may be called again on a socket whose background connect failed;
//   - SO_REUSEADDR lets a listener and a connector share one local endpoint;
//   - sending on a closed connection is an error, not a signal;
//   - the last error is a number printed with "%d";
//   - a socket never takes standard input, output or error (descriptors 0-2);
//   - every socket fits in an fd_set (see socket in linux/socket_layer.h).
//
// The clock (clock.h), the random source (random.h), the calls that only the
// server makes (server_sockets.h) and the reading of ICMP errors, which only
// the client makes (icmp_errors.h), have headers of their own.
#pragma once

#ifdef _WIN32
#include "windows/socket_layer.h"
#else
#include "linux/socket_layer.h"
#endif

namespace net {

// Connects, or starts a background connect on a non-blocking socket. Called
// again after a background connect has failed, it starts a new attempt at
// once, as Winsock does, on every platform.
int connect(SOCKET s, const sockaddr* address, int address_length);

// Stops a UDP socket from reporting port-unreachable answers to its receives.
// Does nothing on Linux, where an unconnected socket never reports them.
void ignore_port_unreachable(SOCKET s);

// True when a failed receive means that the datagram was longer than the buffer.
bool is_message_too_long(int error);

// True when a failed send or receive on a non-blocking socket means only that
// it would have had to wait.
bool is_would_block(int error);

// Sends on a connected non-blocking stream socket what it takes now, without
// waiting, whether or not select has found it writable. Returns the bytes
// sent (maybe fewer than `length`, 0 when none fit), or SOCKET_ERROR.
int send_now(SOCKET s, const char* buffer, int length);

// Closes the socket when it holds one, and leaves it INVALID_SOCKET.
inline void close_if_open(SOCKET& s)
{
    if (s != INVALID_SOCKET) closesocket(s);
    s = INVALID_SOCKET;
}

}  // namespace net
