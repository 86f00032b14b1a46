#include "resolve_host.h"

#include <cstring>

namespace {

// True for an address that names one host: not 0.0.0.0/8 ("this network",
// which Linux sends to itself), not a multicast group and not the limited
// broadcast. An answer comes from the address of one host, so a program that
// takes answers only from the address it asked would wait in vain on any
// other.
bool is_unicast_host(const in_addr& address)
{
    const unsigned long host_order = ntohl(address.s_addr);
    return (host_order >> 24) != 0 && !IN_MULTICAST(host_order) && host_order != INADDR_BROADCAST;
}

}  // namespace

int resolve_host(const char* host, in_addr& address)
{
    // 255.255.255.255 reads as INADDR_NONE here, so it goes to the name lookup.
    address.s_addr = net::inet_addr(host);
    if (address.s_addr != INADDR_NONE) return is_unicast_host(address) ? 1 : 0;

    const hostent* entry = net::gethostbyname(host);
    if (entry == nullptr || entry->h_addrtype != AF_INET || entry->h_length != 4 ||
        entry->h_addr_list[0] == nullptr)
        return 0;
    std::memcpy(&address.s_addr, entry->h_addr_list[0], 4);
    return is_unicast_host(address) ? 1 : 0;
}
