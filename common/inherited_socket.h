// Sockets that a service manager opened and passed to the program it started,
// and a client's connection that a run hands back to it for the next run.
//
// A socket unit holds the server's ports between two runs, so that a client
// who connects while no run is there waits in the listen queue instead of
// being refused, and so that no other program can take the UDP port. The
// manager tells the program which descriptors it passed in two environment
// variables: LISTEN_PID, the pid that they are meant for, and LISTEN_FDS, how
// many there are, from descriptor 3 on. Variables meant for another process
// (a parent that did not clear them) are not ours.
//
// A run that ends on a UDP pair while a TCP client waits registered would
// close that client's connection. Under a manager that keeps descriptors for
// a service (its NOTIFY_SOCKET names the socket to tell it on), the run hands
// the connection to the manager instead, and the manager passes it to the
// next run among the others.
#pragma once

#include "socket_layer.h"

namespace net {

// The passed sockets that the server can use, each INVALID_SOCKET when none
// of its kind was passed.
struct inherited_sockets {
    SOCKET tcp_listener;  // an IPv4 TCP socket that already listens
    SOCKET udp;           // an IPv4 UDP socket, already bound
    SOCKET tcp_client;    // an IPv4 TCP connection: a client that the last run registered
};

// Finds the sockets passed to this process, by kind, and puts them in
// blocking mode, as the program's own sockets are; a UDP socket loses
// SO_REUSEADDR, so that no other program can bind its port beside it.
// Descriptors of another kind (an IPv6 socket, a file, a TCP socket that
// neither listens nor is connected) and a second socket of one kind are left
// alone. Always none on Windows, where no manager passes descriptors.
inherited_sockets take_inherited_sockets();

// Hands a registered client's connection to the service manager, to be
// passed to the next run, and waits (briefly) until the manager has read the
// message. True when a manager was there to tell; false without one (always
// on Windows), and the connection then goes away with the run as before.
bool hand_on_client(SOCKET connection);

// Tells the manager to let go of the client that it passed to this run: the
// run holds it now, and it must not be passed to a later run as well.
void forget_handed_on_client();

}  // namespace net
