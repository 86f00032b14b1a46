#include "common/random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstddef>

namespace net {

int random_bytes(void* buffer, int length)
{
    if (length < 0) return -1;
    unsigned char* next = static_cast<unsigned char*>(buffer);
    size_t left = static_cast<size_t>(length);
    // getrandom may return fewer bytes than asked, or be interrupted by a
    // signal; it blocks only until the kernel's pool was first seeded.
    while (left > 0) {
        const ssize_t got = ::getrandom(next, left, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        next += got;
        left -= static_cast<size_t>(got);
    }
    return 0;
}

}  // namespace net
