// The host that a command line names, as one IPv4 address.
#pragma once

#include "socket_layer.h"

// Turns the host text into an IPv4 address in network order, written to
// `address`: first as an address in text form, then as a host name (its first
// address). Returns 1 on success, 0 when the text yields no address or one
// that names no single host (0.0.0.0/8, multicast, limited broadcast).
int resolve_host(const char* host, in_addr& address);
