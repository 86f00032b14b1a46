// The default gateway: the router that this host sends to for any address
// it has no route of its own for. Where it is found is the platform's
// business (the kernel's route table on Linux, IP Helper on Windows).
#pragma once

#include "socket_layer.h"

// Finds the next hop of this host's IPv4 default route; of several, the one
// with the lowest metric. Returns 1 with `gateway` filled, or 0 when there
// is no default route through a gateway (none, or only on-link ones) or the
// route table cannot be read.
int default_gateway(in_addr& gateway);
