#include "common/random.h"

// bcrypt.h needs the types of windows.h ahead of it.
#include <windows.h>

#include <bcrypt.h>

namespace net {

int random_bytes(void* buffer, int length)
{
    if (length < 0) return -1;
    const NTSTATUS status =
        BCryptGenRandom(nullptr, static_cast<PUCHAR>(buffer), static_cast<ULONG>(length),
                        BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    return status >= 0 ? 0 : -1;
}

}  // namespace net
