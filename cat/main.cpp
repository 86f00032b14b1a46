// holepunch-cat: registers with the rendezvous server as the client does,
// opens the client's direct path to the peer, and carries the user's data
// over it: standard input and output, a command's, or a local service's.
#include <cstdio>
#include <cstring>

#include "cat/local_end.h"
#include "cat/no_path.h"
#include "cat/options.h"
#include "cat/report.h"
#include "cat/tcp_hello.h"
#include "cat/tcp_join.h"
#include "cat/udp_join.h"
#include "client/tcp_hole_punch.h"
#include "client/udp_peer_lookup.h"
#include "common/log.h"
#include "common/resolve_host.h"

namespace {

const char USAGE[] =
    "Usage: holepunch-cat [-v] [-w SECONDS] [-e COMMAND | --to HOST:PORT | --listen "
    "[ADDRESS:]PORT]\n"
    "                     HOST PORT [tcp|udp]\n";

constexpr int STATUS_START_UP = 1;
constexpr int STATUS_NO_PATH = 2;

}  // namespace

int main(int argc, char** argv)
{
    cat_options options;
    char error[256];
    if (read_cat_options(argc, argv, options, error) == 0) {
        report("%s", error);
        std::fprintf(stderr, "%s", USAGE);
        return STATUS_START_UP;
    }

    WSADATA wsa_data;
    if (net::WSAStartup(0x0202, &wsa_data) != 0) {
        report("cannot start the socket layer");
        return STATUS_START_UP;
    }
    // Standard output carries the peer's data: the client's steps print
    // their lines beside the program's own under -v, and nowhere otherwise.
    log_to(options.verbose ? stderr : nullptr);
    show_steps(options.verbose);

    in_addr server_host;
    if (resolve_host(options.server_host, server_host) == 0) {
        report("cannot resolve host %s", options.server_host);
        return STATUS_START_UP;
    }
    const endpoint_record server = endpoint_at(server_host, options.server_port);
    endpoint_record local_endpoint;
    if (resolve_local_endpoint(options, local_endpoint) == 0) return STATUS_START_UP;
    const SOCKET listener = open_listener(options, local_endpoint);
    if (options.local == local_kind::listen_on && listener == INVALID_SOCKET)
        return STATUS_START_UP;

    SOCKET path = options.tcp ? net::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP)
                              : net::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (path == INVALID_SOCKET) {
        report("cannot open a socket: error %d", net::WSAGetLastError());
        return STATUS_START_UP;
    }

    char address[ADDRESS_TEXT_SIZE];
    address_text(server, address);
    step("Registering with %s:%d over %s", address, options.server_port,
         options.tcp ? "TCP" : "UDP");
    punch_watch watch = watch_with_bound(static_cast<long long>(options.wait_seconds) * 1000000);
    early_time_message early;
    std::memset(&early, 0, sizeof early);
    // Over TCP a connection is the path only once the peer's hello has come
    // on it: the peer's side closes a connection that it does not take.
    tcp_opening_seen tcp_seen = {&watch, 0, 0};
    if (options.tcp) {
        watch.confirm = confirm_tcp_path;
        watch.confirm_context = &tcp_seen;
    }
    const int punched = options.tcp ? tcp_hole_punch(server, path, &watch)
                                    : udp_peer_lookup(path, server, early, &watch);
    if (punched != 1) {
        net::closesocket(path);
        if (!watch.notice_received) {
            report("no peer notice from the server %s:%d%s", address, options.server_port,
                   options.verbose ? "" : " (-v shows the steps)");
            return STATUS_START_UP;
        }
        explain_no_path(watch, options.wait_seconds, options.tcp ? &tcp_seen : nullptr, nullptr);
        return STATUS_NO_PATH;
    }
    keep_from_commands(path);

    int held_length = -1;
    if (!options.tcp) {
        udp_opening_seen seen;
        if (open_udp_path(path, watch, seen, held_length) == 0) {
            net::closesocket(path);
            explain_no_path(watch, options.wait_seconds, nullptr, &seen);
            return STATUS_NO_PATH;
        }
    }
    char peer_address[ADDRESS_TEXT_SIZE];
    address_text(watch.peer, peer_address);
    step("Path open to %s:%d over %s", peer_address, endpoint_port(watch.peer),
         options.tcp ? "TCP" : "UDP");

    local_end end;
    if (open_local_end(options, local_endpoint, listener, end) == 0) {
        net::closesocket(path);
        return STATUS_START_UP;
    }
    return options.tcp ? join_tcp(path, watch.peer, end)
                       : relay_udp(path, watch.peer, end, held_length);
}
