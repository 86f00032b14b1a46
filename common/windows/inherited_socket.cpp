#include "common/inherited_socket.h"

namespace net {

// No service manager passes descriptors to a Windows program.
inherited_sockets take_inherited_sockets() { return {INVALID_SOCKET, INVALID_SOCKET}; }

}  // namespace net
