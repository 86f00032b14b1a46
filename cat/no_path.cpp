#include "no_path.h"

#include <cstdio>

#include "cat/report.h"

void explain_no_path(const punch_watch& watch, int wait_seconds, const tcp_opening_seen* tcp_seen,
                     const udp_opening_seen* udp_seen)
{
    const bool tcp = tcp_seen != nullptr;
    char address[ADDRESS_TEXT_SIZE];
    address_text(watch.peer, address);
    const int port = endpoint_port(watch.peer);
    const char* what = tcp ? "connections" : "datagrams";

    char seen[256];
    if (watch.from_other_port > 0) {
        std::snprintf(seen, sizeof seen,
                      "%lld %s came from %s on port %d, not %d: the peer's NAT gives each "
                      "destination a port of its own",
                      watch.from_other_port, what, address, watch.other_port, port);
    } else if (tcp && tcp_seen->foreign > 0) {
        std::snprintf(seen, sizeof seen,
                      "%lld connections with it carried no hello of holepunch-cat's: the peer "
                      "is not holepunch-cat",
                      tcp_seen->foreign);
    } else if (tcp && tcp_seen->ended > 0) {
        std::snprintf(seen, sizeof seen,
                      "%lld connections with it ended at once, before holepunch-cat's hello: "
                      "the peer's side took them for a stranger's, as when this host's NAT gives "
                      "each destination a port of its own",
                      tcp_seen->ended);
    } else if (udp_seen != nullptr && udp_seen->time_messages > 0) {
        std::snprintf(seen, sizeof seen,
                      "the peer sends time messages: it is a holepunch-client, not holepunch-cat");
    } else if (udp_seen != nullptr) {
        std::snprintf(seen, sizeof seen,
                      "the peer's probes came, but never a frame of holepunch-cat's "
                      "(%lld datagrams of other kinds)",
                      udp_seen->other);
    } else if (tcp && watch.resets > 0) {
        std::snprintf(seen, sizeof seen,
                      "every connect toward it was reset (%lld resets): its router refuses "
                      "connections that it does not know",
                      watch.resets);
    } else {
        std::snprintf(seen, sizeof seen,
                      "nothing at all came from %s: a filter on the way drops it, or the peer "
                      "never punched",
                      address);
    }
    char strangers[96] = "";
    if (watch.from_strangers > 0)
        std::snprintf(strangers, sizeof strangers, "; %lld %s from other hosts were dropped",
                      watch.from_strangers, what);
    report("no path to %s:%d within %d s: %s%s; holepunch-netcheck(1) on both hosts tells more",
           address, port, wait_seconds, seen, strangers);
}
