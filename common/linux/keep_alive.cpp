#include "common/keep_alive.h"

#include <netinet/tcp.h>

int set_keep_alive(SOCKET s, int idle_seconds, int interval_seconds, int count)
{
    const int on = 1;
    if (::setsockopt(s, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0) return -1;
    // The times are Linux's own options; without them the first probe would
    // come after two hours, long after most NATs forget an idle connection.
    ::setsockopt(s, IPPROTO_TCP, TCP_KEEPIDLE, &idle_seconds, sizeof idle_seconds);
    ::setsockopt(s, IPPROTO_TCP, TCP_KEEPINTVL, &interval_seconds, sizeof interval_seconds);
    ::setsockopt(s, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
    return 0;
}
