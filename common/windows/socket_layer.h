// The Windows half of the socket layer: Winsock's own calls under their own
// names. Included through common/socket_layer.h, never on its own.
#pragma once

#include <winsock2.h>
#include <ws2tcpip.h>

// The most that one send on a non-blocking stream socket is given. A send
// that the system takes only in part is reported by Wine as whole, with the
// rest sent later in the background, and a shutdown for sending before then
// cuts that rest off. A socket that select finds writable takes this much
// whole.
constexpr int STREAM_SEND_LIMIT = 16384;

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
