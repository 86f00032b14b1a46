// Sockets that a service manager opened and passed to the program it started.
//
// A socket unit holds the server's port between two runs, so that a client
// who connects while no run is there waits in the listen queue instead of
// being refused. The manager tells the program which descriptors it passed in
// two environment variables: LISTEN_PID, the pid that they are meant for, and
// LISTEN_FDS, how many there are, from descriptor 3 on. Variables meant for
// another process (a parent that did not clear them) are not ours.
#pragma once

#include "socket_layer.h"

namespace net {

// The passed sockets that the server can use, each INVALID_SOCKET when none
// of its kind was passed.
struct inherited_sockets {
    SOCKET tcp_listener;  // an IPv4 TCP socket that already listens
    SOCKET udp;           // an IPv4 UDP socket, already bound
};

// Finds the sockets passed to this process, by kind, and puts them in
// blocking mode, as the program's own sockets are. Descriptors of another
// kind (an IPv6 socket, a file) and a second socket of one kind are left
// alone. Always none on Windows, where no manager passes descriptors.
inherited_sockets take_inherited_sockets();

}  // namespace net
