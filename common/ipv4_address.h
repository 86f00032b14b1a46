// IPv4 addresses and ports as the programs read them from text, and which
// addresses name one host.
#pragma once

#include "socket_layer.h"

// What an address names: one host, or something that no answer comes from.
enum class address_kind {
    unicast,
    this_network,       // 0.0.0.0/8, which Linux sends to itself
    multicast,          // 224.0.0.0/4, a group
    reserved,           // 240.0.0.0/4 but the limited broadcast
    limited_broadcast,  // 255.255.255.255
};

address_kind kind_of_address(in_addr address);

// True when the address names one host: an answer comes from the address of
// one host, so a program that takes answers only from where it asked would
// wait in vain on any other.
bool names_unicast_host(in_addr address);

// Reads exactly `length` characters as a dotted quad: four decimal numbers 0
// to 255 without leading zeros (no octal, no shorter forms), nothing else.
// Returns 1, or 0 for any other text.
int read_dotted_quad(const char* text, int length, in_addr& address);

// Reads exactly `length` characters as a port: decimal digits only, 1 to
// 65535. Returns 1, or 0 for any other text (however many digits it has).
int read_port_text(const char* text, int length, unsigned short& port);
