// The steps of the port-mapping look that port_mapping.cpp drives: the
// sockets' small helpers (port_mapping_sockets.cpp) and UPnP IGD's SSDP and
// HTTP steps (port_mapping_upnp.cpp).
#pragma once

#include "netcheck/port_mapping.h"

// Closes `sock` when it is open, and marks it closed.
void close_socket(SOCKET& sock);

// A UDP socket connected to `to`, so that only `to` can answer it and an
// ICMP port-unreachable answer shows in its next receive.
SOCKET connected_udp_socket(const endpoint_record& to);

// Sends on a connected socket. Returns false when the send reports an ICMP
// error that answered an earlier datagram: Linux hands a pending error to the
// next send or receive alike, so either may be the one to see it.
bool send_on(SOCKET sock, const void* data, int length);

// Reads one datagram from a socket of the look. Returns its length; 0 when
// it was not one to read (too long, or nothing); -1 when the receive reports
// an ICMP error, which ends the protocol; -2 for any other failure.
int receive_datagram(SOCKET sock, unsigned char (&buffer)[PORT_MAPPING_ANSWER_MAX],
                     endpoint_record& sender);

// Adds an open socket to `set`, counting it in `count`.
void watch(SOCKET sock, fd_set& set, int& count);

// An open socket that is in `set`.
bool ready_in(SOCKET sock, const fd_set& set);

// Sets a protocol's outcome.
void settle(mapping_service& service, mapping_service_state state, const char* note);

// The outcome of a success that carries `external`: answered, or, when the
// address names no host (0.0.0.0, what a router whose public side is down
// answers, broadcast, multicast), no_address.
void settle_success(mapping_service& service, in_addr external);

// Sends the SSDP search to the group and to the gateway itself.
void send_ssdp(port_mapping_probe& probe, long long now);

// Reads an SSDP answer on `sock` (the group's socket or the gateway's), and
// starts the HTTP steps on the gateway's.
void read_ssdp(port_mapping_probe& probe, SOCKET& sock);

// Adds the HTTP step's socket to the sets of the next wait.
void watch_http(const port_mapping_probe& probe, fd_set& read_set, fd_set& write_set,
                fd_set& failure_set, int& reads, int& writes);

// Goes on with the HTTP step after a wait whose sets are given.
void serve_http(port_mapping_probe& probe, const fd_set& read_set, const fd_set& write_set,
                const fd_set& failure_set);
