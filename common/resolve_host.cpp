#include "resolve_host.h"

#include <cstring>

#include "ipv4_address.h"

namespace {

// The client refuses what names no single host: "this network", a group and
// the limited broadcast. A reserved address (240.0.0.0/4) it still takes: its
// page refuses only those three.
bool names_one_host(const in_addr& address)
{
    const address_kind kind = kind_of_address(address);
    return kind != address_kind::this_network && kind != address_kind::multicast &&
           kind != address_kind::limited_broadcast;
}

}  // namespace

int resolve_host(const char* host, in_addr& address)
{
    // 255.255.255.255 reads as INADDR_NONE here, so it goes to the name lookup.
    address.s_addr = net::inet_addr(host);
    if (address.s_addr != INADDR_NONE) return names_one_host(address) ? 1 : 0;

    const hostent* entry = net::gethostbyname(host);
    if (entry == nullptr || entry->h_addrtype != AF_INET || entry->h_length != 4 ||
        entry->h_addr_list[0] == nullptr)
        return 0;
    std::memcpy(&address.s_addr, entry->h_addr_list[0], 4);
    return names_one_host(address) ? 1 : 0;
}
