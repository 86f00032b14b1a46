// The Windows half of the socket layer: Winsock's own calls under their own
// names. Included through common/socket_layer.h, never on its own.
#pragma once

#include <winsock2.h>
#include <ws2tcpip.h>

namespace net {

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
using ::shutdown;
using ::socket;
using ::WSAGetLastError;
using ::WSAStartup;

}  // namespace net
