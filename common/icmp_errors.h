// What a failed send or receive on a connected UDP socket says about the
// path: the client's time exchange reads it.
#pragma once

namespace net {

// True when a failed send or receive on a connected UDP socket reports an
// ICMP error that answered an earlier datagram: any host on the way, or one
// that forges it, may send one, so it says nothing for sure about the peer.
//
// Linux (tests/robustness/icmp_errors.py shows each on this kernel) reports
// only the errors it takes as hard, to the next send or receive alike:
//   destination unreachable: protocol (3/2) ENOPROTOOPT, port (3/3)
//   ECONNREFUSED, fragmentation needed (3/4) EMSGSIZE, net unknown (3/6) and
//   net prohibited (3/9) ENETUNREACH, host unknown (3/7) EHOSTDOWN, host
//   isolated (3/8) ENONET, host prohibited (3/10), communication prohibited
//   (3/13), precedence (3/14, 3/15) EHOSTUNREACH; parameter problem (12/x)
//   EPROTO. Net and host unreachable (3/0, 3/1), source route failed (3/5),
//   the TOS codes (3/11, 3/12), source quench (4) and time exceeded (11)
//   leave no error at all.
// Winsock documents, for a datagram socket, WSAECONNRESET after a
// port-unreachable and WSAENETRESET after a time-exceeded, and
// WSAEHOSTUNREACH and WSAENETUNREACH for a destination that cannot be
// reached; Wine passes on its host's error in Winsock's numbering
// (WSAECONNREFUSED, WSAEHOSTUNREACH, WSAENETUNREACH, WSAENOPROTOOPT,
// WSAEHOSTDOWN, WSAEMSGSIZE).
bool is_icmp_error(int error);

}  // namespace net
