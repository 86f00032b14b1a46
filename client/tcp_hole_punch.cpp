#include "tcp_hole_punch.h"

#include <cstring>

#include "common/clock.h"
#include "common/log.h"
#include "common/tcp_stream.h"

namespace {

constexpr int IMMEDIATE_FAILURE_LIMIT = 10;
constexpr int LISTEN_BACKLOG = 10;
// How long the listener is watched after a connect was answered with a reset.
constexpr long BACK_OFF_MICROSECONDS = 100000;
// After a failed accept (descriptors exhausted, say) the connection stays
// queued and the listener readable: a pause keeps the punch from spinning.
constexpr unsigned long FAILED_ACCEPT_PAUSE_MILLISECONDS = 100;

// How make_shared_socket ended.
enum class made { bound, not_bound, no_socket };

// Makes a socket in `sock` that may share the local endpoint and binds it
// there. On failure the failed socket (or INVALID_SOCKET) is left in `sock`.
// A socket that cannot be made (no descriptor left, say) is reported with
// the failed bind's line and its own error number: the punch cannot go on.
made make_shared_socket(const endpoint_record& local, int local_len, SOCKET& sock)
{
    sock = net::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (sock == INVALID_SOCKET) {
        log_line("Failed to bind socket %d\n", net::WSAGetLastError());
        return made::no_socket;
    }
    if (bind_shared(sock, local, local_len) != 0) {
        log_line("Failed to bind socket %d\n", net::WSAGetLastError());
        return made::not_bound;
    }
    return made::bound;
}

// True when the watch's confirm takes `connection` as the path, or there is
// none; a connection that it turns down is closed.
bool confirmed(SOCKET connection, punch_watch* watch)
{
    if (watch == nullptr || watch->confirm == nullptr) return true;
    if (watch->confirm(connection, watch->confirm_context) == 1) return true;
    ++watch->turned_down;
    net::closesocket(connection);
    return false;
}

// Takes one connection waiting on the listener. Returns it when it comes from
// the peer's exact endpoint and is confirmed; a stranger's connection is
// closed, noted in the watch and INVALID_SOCKET returned, as is one that the
// watch's confirm turned down.
SOCKET accept_from_peer(SOCKET listener, const endpoint_record& peer, punch_watch* watch)
{
    endpoint_record accepted;
    std::memset(&accepted, 0, sizeof accepted);
    int accepted_len = ENDPOINT_RECORD_LENGTH;
    const SOCKET connection =
        net::accept(listener, reinterpret_cast<sockaddr*>(&accepted), &accepted_len);
    if (connection == INVALID_SOCKET) {
        net::Sleep(FAILED_ACCEPT_PAUSE_MILLISECONDS);
        return INVALID_SOCKET;
    }
    if (!endpoints_equal(accepted, peer, accepted_len)) {
        watch_sender(watch, accepted);
        net::closesocket(connection);
        return INVALID_SOCKET;
    }
    char address[ADDRESS_TEXT_SIZE];
    address_text(accepted, address);
    log_line("Accepted connection from %s:%d\n", address, endpoint_port(accepted));
    return confirmed(connection, watch) ? connection : INVALID_SOCKET;
}

// Waits up to `microseconds` on the listener and puts the peer's connection
// in `accepted` (INVALID_SOCKET when none came). A stranger's connection is
// closed and the wait goes on for the rest of the time, so that strangers
// cannot shorten it. Returns false when the wait failed.
bool wait_on_listener(SOCKET listener, const endpoint_record& peer, long microseconds,
                      SOCKET& accepted, punch_watch* watch)
{
    accepted = INVALID_SOCKET;
    if (listener == INVALID_SOCKET) return true;
    const long long deadline = net::monotonic_microseconds() + microseconds;
    // A zero wait looks once; a stranger's connection then ends it too.
    for (bool first = true; first || net::monotonic_microseconds() < deadline; first = false) {
        timeval wait = net::time_until(deadline);
        fd_set read_set;
        FD_ZERO(&read_set);
        FD_SET(listener, &read_set);
        const int ready = net::select(0, &read_set, nullptr, nullptr, &wait);
        if (ready < 0) return false;
        if (ready == 0 || !FD_ISSET(listener, &read_set)) return true;
        accepted = accept_from_peer(listener, peer, watch);
        if (accepted != INVALID_SOCKET) return true;
    }
    return true;
}

// Closes the control connection, which releases the server, and puts the
// connection with the peer in its place. Returns 1, the punch's success.
int hand_back(SOCKET& sock, SOCKET connection)
{
    net::closesocket(sock);
    sock = connection;
    return 1;
}

void close_if_open(SOCKET sock)
{
    if (sock != INVALID_SOCKET) net::closesocket(sock);
}

}  // namespace

int tcp_hole_punch(const endpoint_record& server, SOCKET& sock, punch_watch* watch)
{
    share_endpoint(sock);

    char address[ADDRESS_TEXT_SIZE];
    address_text(server, address);
    log_line("Connecting to server %s:%d\n", address, endpoint_port(server));
    if (net::connect(sock, reinterpret_cast<const sockaddr*>(&server), ENDPOINT_RECORD_LENGTH) !=
        0) {
        log_line("Connection to server failed %d\n", net::WSAGetLastError());
        return 0;
    }

    // The notice may come in pieces: connecting to a half-written endpoint
    // would be wrong, so all 16 bytes must arrive.
    endpoint_record peer;
    std::memset(&peer, 0, sizeof peer);
    if (read_exactly(sock, &peer, ENDPOINT_RECORD_LENGTH, NO_DEADLINE) != read_end::whole) {
        log_line("Failed to receive peer address %d\n", net::WSAGetLastError());
        return 0;
    }
    watch_notice(watch, peer);

    endpoint_record local;
    std::memset(&local, 0, sizeof local);
    int local_len = ENDPOINT_RECORD_LENGTH;
    net::getsockname(sock, reinterpret_cast<sockaddr*>(&local), &local_len);

    // Both further sockets are bound before the listener listens: some socket
    // layers refuse a bind beside an endpoint that is already listening.
    SOCKET listener = INVALID_SOCKET;
    SOCKET connector = INVALID_SOCKET;
    const made listener_made = make_shared_socket(local, local_len, listener);
    made connector_made = made::not_bound;
    if (listener_made == made::bound) {
        connector_made = make_shared_socket(local, local_len, connector);
        if (connector_made == made::bound) {
            unsigned long non_blocking = 1;
            net::ioctlsocket(connector, FIONBIO, &non_blocking);
        }
        net::listen(listener, LISTEN_BACKLOG);
    }
    if (listener_made == made::no_socket || connector_made == made::no_socket) {
        close_if_open(listener);
        close_if_open(connector);
        return 0;
    }

    address_text(peer, address);
    const int peer_port = endpoint_port(peer);
    timeval wait = {1, 0};
    int immediate_failures = 0;
    bool connect_pending = false;

    for (;;) {
        if (watch_expired(watch)) break;
        // Once a connection with the peer has been turned down, a connect
        // from this endpoint would be the same connection again (or leave
        // our NAT by the same way): only the peer's own connects may still
        // come, until the bound.
        if (watch != nullptr && watch->turned_down > 0 && connector != INVALID_SOCKET) {
            net::closesocket(connector);
            connector = INVALID_SOCKET;
        }
        if (connector != INVALID_SOCKET && !connect_pending) {
            log_line("Connecting to %s:%d\n", address, peer_port);
            if (net::connect(connector, reinterpret_cast<const sockaddr*>(&peer),
                             ENDPOINT_RECORD_LENGTH) != 0 &&
                net::WSAGetLastError() != WSAEWOULDBLOCK) {
                ++immediate_failures;
                log_line("Connection failed %d\n", net::WSAGetLastError());
                // Once the peer's connection waits on the listener, every
                // connect toward the same peer fails at once: look there
                // before giving up.
                SOCKET accepted = INVALID_SOCKET;
                wait_on_listener(listener, peer, 0, accepted, watch);
                if (accepted != INVALID_SOCKET) return hand_back(sock, accepted);
                if (immediate_failures >= IMMEDIATE_FAILURE_LIMIT) break;
                continue;
            }
            connect_pending = true;
        }

        fd_set read_set;
        fd_set write_set;
        fd_set exception_set;
        FD_ZERO(&read_set);
        FD_ZERO(&write_set);
        FD_ZERO(&exception_set);
        FD_SET(listener, &read_set);
        if (connector != INVALID_SOCKET) {
            FD_SET(connector, &write_set);
            FD_SET(connector, &exception_set);
        }
        timeval this_wait = watch_cap(watch, wait);
        const int ready = net::select(0, &read_set, &write_set, &exception_set, &this_wait);
        if (ready < 0) break;
        if (ready == 0) continue;

        if (FD_ISSET(listener, &read_set)) {
            const SOCKET accepted = accept_from_peer(listener, peer, watch);
            if (accepted != INVALID_SOCKET) return hand_back(sock, accepted);
        }
        if (connector != INVALID_SOCKET && FD_ISSET(connector, &write_set)) {
            log_line("Connection succeeded\n");
            if (confirmed(connector, watch)) return hand_back(sock, connector);
            connector = INVALID_SOCKET;  // turned down, and closed
            continue;
        }
        if (connector != INVALID_SOCKET && FD_ISSET(connector, &exception_set)) {
            log_line("Connection failed\n");
            watch_reset(watch);
            connect_pending = false;
            // The connect was answered with a reset. A host or NAT that
            // resets at once would otherwise draw thousands of connects a
            // second: watch the listener for a moment before connecting
            // again. The moment is short, so that a retry still meets the
            // peer's own connect, which opens the peer's NAT toward us.
            SOCKET accepted = INVALID_SOCKET;
            if (!wait_on_listener(listener, peer, BACK_OFF_MICROSECONDS, accepted, watch)) break;
            if (accepted != INVALID_SOCKET) return hand_back(sock, accepted);
        }
    }

    close_if_open(listener);
    close_if_open(connector);
    return 0;
}
