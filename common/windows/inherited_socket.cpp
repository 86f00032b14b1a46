#include "common/inherited_socket.h"

namespace net {

// No service manager passes descriptors to a Windows program, nor keeps any.
inherited_sockets take_inherited_sockets()
{
    return {INVALID_SOCKET, INVALID_SOCKET, INVALID_SOCKET};
}

bool hand_on_client(SOCKET) { return false; }

void forget_handed_on_client() {}

}  // namespace net
