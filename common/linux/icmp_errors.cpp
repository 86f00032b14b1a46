/*
 * Sorts error numbers by a fixed list, touching no socket.
 */
#include "common/icmp_errors.h"

#include <cerrno>

namespace net {

bool is_icmp_error(int error)
{
    switch (error) {
        case ECONNREFUSED:
        case ENOPROTOOPT:
        case EMSGSIZE:
        case ENETUNREACH:
        case EHOSTDOWN:
        case ENONET:
        case EHOSTUNREACH:
        case EPROTO:
            return true;
        // EAGAIN lands here: an empty queue reports no ICMP error.
        default:
            return false;
    }
}

}  // namespace net
