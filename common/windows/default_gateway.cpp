#include "common/default_gateway.h"

#include <iphlpapi.h>

int default_gateway(in_addr& gateway)
{
    // A fixed buffer holds about a thousand routes; a longer table is not read.
    alignas(MIB_IPFORWARDTABLE) static unsigned char buffer[65536];
    MIB_IPFORWARDTABLE* table = reinterpret_cast<MIB_IPFORWARDTABLE*>(buffer);
    ULONG size = sizeof buffer;
    if (GetIpForwardTable(table, &size, FALSE) != NO_ERROR) return 0;
    bool found = false;
    DWORD best_metric = 0;
    for (DWORD i = 0; i < table->dwNumEntries; ++i) {
        const MIB_IPFORWARDROW& row = table->table[i];
        // Only a route through a next hop names a gateway: for an on-link
        // (direct) route the table gives the interface's own address there.
        if (row.dwForwardDest != 0 || row.dwForwardMask != 0 || row.dwForwardNextHop == 0 ||
            row.dwForwardType != MIB_IPROUTE_TYPE_INDIRECT)
            continue;
        if (found && row.dwForwardMetric1 >= best_metric) continue;
        found = true;
        best_metric = row.dwForwardMetric1;
        gateway.s_addr = row.dwForwardNextHop;
    }
    return found ? 1 : 0;
}
