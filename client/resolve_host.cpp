#include "resolve_host.h"

#include <cstring>

int resolve_host(const char* host, in_addr& address)
{
    // 255.255.255.255 reads as INADDR_NONE here, so it goes to the name lookup.
    address.s_addr = net::inet_addr(host);
    if (address.s_addr != INADDR_NONE) return 1;

    const hostent* entry = net::gethostbyname(host);
    if (entry == nullptr || entry->h_addrtype != AF_INET || entry->h_length != 4 ||
        entry->h_addr_list[0] == nullptr)
        return 0;
    std::memcpy(&address.s_addr, entry->h_addr_list[0], 4);
    return 1;
}
