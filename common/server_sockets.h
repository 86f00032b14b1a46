// The socket calls of the rendezvous server: a TCP port that a restart can
// take again at once (also holepunch-cat's --listen port), and a UDP socket
// drained in batches whose answers leave from the address that each question
// was sent to.
#pragma once

#include "socket_layer.h"

namespace net {

// Lets a restarted server bind its TCP port while connections of the last run
// linger. Does nothing on Windows, where the bind does not wait for them.
void allow_quick_restart(SOCKET s);

// Makes a UDP socket bound to every local address tell, with each datagram
// that recvfrom_queued takes, the local address that the datagram was sent to.
void report_arrival_address(SOCKET s);

// One datagram taken by recvfrom_queued: its length (SOCKET_ERROR for one
// longer than the buffer), its sender and the sender's address length, the
// local address it was sent to (INADDR_ANY when the socket layer cannot
// tell), and whether it was sent to that address alone: false for a
// broadcast or a multicast datagram, which any answer leaves from another
// address than.
struct queued_datagram {
    int length;
    sockaddr_in from;
    int from_length;
    in_addr arrival;
    bool to_unicast;
};

// The most datagrams that one call of recvfrom_queued takes.
constexpr int MOST_QUEUED_DATAGRAMS = 64;

// Takes up to `count` datagrams (at most MOST_QUEUED_DATAGRAMS) already
// queued on a UDP socket, without waiting: datagram i goes into `length`
// bytes at buffers + i * length, and its record into datagrams[i]. Returns
// how many it took (0 when none was queued), or SOCKET_ERROR when the
// receive failed.
int recvfrom_queued(SOCKET s, char* buffers, int length, queued_datagram* datagrams, int count);

// As sendto, from the local address `source`, so that an answer leaves from
// the address that its question was sent to. INADDR_ANY lets the platform
// choose, as sendto does.
int sendto_from(SOCKET s, const char* buffer, int length, int flags, const sockaddr* to,
                int to_length, in_addr source);

}  // namespace net
