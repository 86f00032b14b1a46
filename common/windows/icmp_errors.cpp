#include "common/icmp_errors.h"

#include <winsock2.h>

namespace net {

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

}  // namespace net
