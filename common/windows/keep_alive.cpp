#include "common/keep_alive.h"

#include <mstcpip.h>

int set_keep_alive(SOCKET s, int idle_seconds, int interval_seconds, int count)
{
    // SIO_KEEPALIVE_VALS turns keep-alive on and sets both times, in
    // milliseconds, on every Windows since 2000.
    tcp_keepalive values;
    values.onoff = 1;
    values.keepalivetime = static_cast<ULONG>(idle_seconds) * 1000;
    values.keepaliveinterval = static_cast<ULONG>(interval_seconds) * 1000;
    DWORD returned = 0;
    if (WSAIoctl(s, SIO_KEEPALIVE_VALS, &values, sizeof values, nullptr, 0, &returned, nullptr,
                 nullptr) != 0)
        return -1;
#ifdef TCP_KEEPCNT
    // Windows 10 1703 and later; older systems refuse it and send 10 probes.
    const DWORD probes = static_cast<DWORD>(count);
    ::setsockopt(s, IPPROTO_TCP, TCP_KEEPCNT, reinterpret_cast<const char*>(&probes),
                 sizeof probes);
#else
    (void)count;
#endif
    return 0;
}
