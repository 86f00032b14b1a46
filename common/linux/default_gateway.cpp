#include "common/default_gateway.h"

#include <cstdio>

namespace {

// The flags of /proc/net/route (RTF_UP, RTF_GATEWAY of <linux/route.h>).
constexpr unsigned long ROUTE_UP = 0x1;
constexpr unsigned long ROUTE_GATEWAY = 0x2;

// Enough for every route of a host with many interfaces; a table longer than
// this is read up to here.
constexpr int MOST_ROUTE_LINES = 4096;

}  // namespace

int default_gateway(in_addr& gateway)
{
    // Each line: interface, destination, gateway, flags, refcount, use,
    // metric, mask ...; addresses as the kernel's 32-bit words in hex, which
    // read back into a native word are the address in network order.
    std::FILE* table = std::fopen("/proc/net/route", "r");
    if (table == nullptr) return 0;
    char line[512];
    bool found = false;
    unsigned long best_metric = 0;
    for (int n = 0; n < MOST_ROUTE_LINES && std::fgets(line, sizeof line, table) != nullptr; ++n) {
        if (n == 0) continue;  // the header
        char interface_name[64];
        unsigned int destination = 0;
        unsigned int next_hop = 0;
        unsigned int mask = 0;
        unsigned long flags = 0;
        unsigned long metric = 0;
        int refcount = 0;
        unsigned long use = 0;
        if (std::sscanf(line, "%63s %x %x %lx %d %lu %lu %x", interface_name, &destination,
                        &next_hop, &flags, &refcount, &use, &metric, &mask) != 8)
            continue;
        if (destination != 0 || mask != 0 || next_hop == 0) continue;
        if ((flags & (ROUTE_UP | ROUTE_GATEWAY)) != (ROUTE_UP | ROUTE_GATEWAY)) continue;
        if (found && metric >= best_metric) continue;
        found = true;
        best_metric = metric;
        gateway.s_addr = static_cast<in_addr_t>(next_hop);
    }
    std::fclose(table);
    return found ? 1 : 0;
}
