#include "common/socket_layer.h"

#include <mstcpip.h>

#ifndef SIO_UDP_CONNRESET
#define SIO_UDP_CONNRESET _WSAIOW(IOC_VENDOR, 12)
#endif

namespace net {

namespace {

// The most that send_now gives one send (see there).
constexpr int SEND_NOW_LIMIT = 16384;

}  // namespace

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

void ignore_port_unreachable(SOCKET s)
{
    BOOL report = FALSE;
    DWORD returned = 0;
    WSAIoctl(s, SIO_UDP_CONNRESET, &report, sizeof report, nullptr, 0, &returned, nullptr, nullptr);
}

bool is_message_too_long(int error) { return error == WSAEMSGSIZE; }

bool is_would_block(int error) { return error == WSAEWOULDBLOCK; }

int send_now(SOCKET s, const char* buffer, int length)
{
    // Wine reports a send that the kernel took only in part as whole, and
    // sends the rest later in the background: a shutdown for sending before
    // then cuts that rest off (Windows itself never reports a short send). A
    // socket that select finds writable takes SEND_NOW_LIMIT bytes whole.
    fd_set writable;
    FD_ZERO(&writable);
    FD_SET(s, &writable);
    timeval no_wait = {0, 0};
    if (::select(0, nullptr, &writable, nullptr, &no_wait) != 1) return 0;
    const int sent = ::send(s, buffer, length < SEND_NOW_LIMIT ? length : SEND_NOW_LIMIT, 0);
    if (sent < 0 && ::WSAGetLastError() == WSAEWOULDBLOCK) return 0;
    return sent;
}

}  // namespace net
