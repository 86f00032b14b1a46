#include "common/socket_layer.h"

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

void ignore_port_unreachable(SOCKET s)
{
    BOOL report = FALSE;
    DWORD returned = 0;
    WSAIoctl(s, SIO_UDP_CONNRESET, &report, sizeof report, nullptr, 0, &returned, nullptr, nullptr);
}

bool is_message_too_long(int error) { return error == WSAEMSGSIZE; }

bool is_would_block(int error) { return error == WSAEWOULDBLOCK; }

}  // namespace net
