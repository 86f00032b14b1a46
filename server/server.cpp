// The rendezvous server: pairs the first two clients of one transport, sends
// each the other's endpoint as this host sees it, and ends.
#include <cstring>

#include "../common/clock.h"
#include "../common/inherited_socket.h"
#include "../common/log.h"
#include "../common/server_sockets.h"
#include "../common/socket_layer.h"
#include "../common/wire.h"

namespace {

struct peer_slot {
    SOCKET sock;
    endpoint_record endpoint;
    // UDP: the local address that the registering probe was sent to. The
    // notice leaves from it, since a client drops what comes from any other
    // address than the one it probed.
    in_addr reached_at;
};

// After a failed accept (descriptors exhausted, say) the connection stays
// queued and the listener readable: a pause keeps the wait from spinning.
constexpr unsigned long FAILED_ACCEPT_PAUSE_MILLISECONDS = 100;

// How long the two TCP releases may take together, from the notices on. In
// the NAT lab a punch released the server within 0.15 s wherever a path
// forms at once; only a punch that races a router's resets took longer (up
// to 6.5 s, on a SYN sent again), and that punch goes on unharmed when the
// run has ended: a client needs the server no more once it has its notice.
// A connection that stays silent (a stranger's, or a client whose punch
// keeps failing) holds the run, and every client after it, this long.
constexpr long long RELEASE_WAIT_MICROSECONDS = 3 * 1000 * 1000;

// The most datagrams that a run drops as queued before it began: far more
// than a socket's receive queue holds, so that a flood cannot keep the run
// from its own clients.
constexpr int MOST_STALE_DATAGRAMS = 16 * net::MOST_QUEUED_DATAGRAMS;

// The most datagrams taken from the UDP socket between two waits.
constexpr int DRAIN_BATCH = net::MOST_QUEUED_DATAGRAMS;

// Prints the two pairing lines of one transport: each client's endpoint
// followed, in parentheses, by its peer's.
void print_pairing(const char* transport, const peer_slot (&slots)[2])
{
    char first[ADDRESS_TEXT_SIZE];
    char second[ADDRESS_TEXT_SIZE];
    address_text(slots[0].endpoint, first);
    address_text(slots[1].endpoint, second);
    const int first_port = endpoint_port(slots[0].endpoint);
    const int second_port = endpoint_port(slots[1].endpoint);
    log_line("Notify client 1 %s %s:%d (%s:%d)\n", transport, first, first_port, second,
             second_port);
    log_line("Notify client 2 %s %s:%d (%s:%d)\n", transport, second, second_port, first,
             first_port);
}

// Reads one client's release (one byte, or the end of its connection) once
// it has come; gives up on it at `deadline` (a monotonic_microseconds value).
void wait_for_release(SOCKET connection, long long deadline)
{
    fd_set read_set;
    FD_ZERO(&read_set);
    FD_SET(connection, &read_set);
    timeval left = net::time_until(deadline);
    if (net::select(0, &read_set, nullptr, nullptr, &left) <= 0) return;
    char release = 0;
    net::recv(connection, &release, 1, 0);
}

// Sends each TCP client its peer's endpoint, client 1 first, then waits for
// client 1's release and after it client 2's, both within
// RELEASE_WAIT_MICROSECONDS of the notices.
void pair_tcp_clients(const peer_slot (&slots)[2])
{
    print_pairing("TCP", slots);
    net::send(slots[0].sock, reinterpret_cast<const char*>(&slots[1].endpoint),
              ENDPOINT_RECORD_LENGTH, 0);
    net::send(slots[1].sock, reinterpret_cast<const char*>(&slots[0].endpoint),
              ENDPOINT_RECORD_LENGTH, 0);
    const long long deadline = net::monotonic_microseconds() + RELEASE_WAIT_MICROSECONDS;
    wait_for_release(slots[0].sock, deadline);
    wait_for_release(slots[1].sock, deadline);
}

// Sends each UDP client its peer's endpoint, client 2 first.
void pair_udp_clients(SOCKET udp_socket, const peer_slot (&slots)[2], int addr_len)
{
    print_pairing("UDP", slots);
    net::sendto_from(udp_socket, reinterpret_cast<const char*>(&slots[0].endpoint), addr_len, 0,
                     reinterpret_cast<const sockaddr*>(&slots[1].endpoint), addr_len,
                     slots[1].reached_at);
    net::sendto_from(udp_socket, reinterpret_cast<const char*>(&slots[1].endpoint), addr_len, 0,
                     reinterpret_cast<const sockaddr*>(&slots[0].endpoint), addr_len,
                     slots[0].reached_at);
}

// True when a registered client's connection has ended (or failed): it is
// readable and has nothing to read. A byte that waits is an early release
// of a client that is still there.
bool connection_has_ended(SOCKET connection)
{
    fd_set read_set;
    FD_ZERO(&read_set);
    FD_SET(connection, &read_set);
    timeval no_wait = {0, 0};
    if (net::select(0, &read_set, nullptr, nullptr, &no_wait) <= 0) return false;
    char waiting = 0;
    return net::recv(connection, &waiting, 1, MSG_PEEK) <= 0;
}

// Drops the registered TCP clients whose connections have ended, so that a
// client who left is never paired: the clients after them move up a slot.
// Returns how many are left.
int drop_ended_clients(peer_slot (&slots)[2], int count)
{
    int kept = 0;
    for (int i = 0; i < count; ++i) {
        if (connection_has_ended(slots[i].sock)) {
            net::closesocket(slots[i].sock);
            continue;
        }
        slots[kept++] = slots[i];
    }
    return kept;
}

// Drops every datagram that a passed UDP socket had queued before this run
// began, up to MOST_STALE_DATAGRAMS: it may be the last probe of a client
// that an earlier run paired, which must not be paired again. A client that
// still waits probes again within a second.
void drop_datagrams_queued_before_the_run(SOCKET udp_socket, char* bytes,
                                          net::queued_datagram* batch)
{
    for (int dropped = 0; dropped < MOST_STALE_DATAGRAMS; dropped += DRAIN_BATCH) {
        if (net::recvfrom_queued(udp_socket, bytes, PROBE_LENGTH, batch, DRAIN_BATCH) < DRAIN_BATCH)
            return;
    }
}

// The number of bytes of a reported address to copy into a record.
size_t copied_length(int addr_len)
{
    return addr_len < 0 || addr_len > ENDPOINT_RECORD_LENGTH ? ENDPOINT_RECORD_LENGTH
                                                             : static_cast<size_t>(addr_len);
}

}  // namespace

int main()
{
    WSADATA wsa_data;
    if (net::WSAStartup(0x0202, &wsa_data) != 0) {
        log_line("Failed to initialize WINSOCK 2.2\n");
        return 1;
    }

    // Under a socket unit the service manager holds the port between runs
    // and passes its sockets on; a socket that it did not pass is made here.
    const net::inherited_sockets inherited = net::take_inherited_sockets();
    const SOCKET udp_socket = inherited.udp != INVALID_SOCKET
                                  ? inherited.udp
                                  : net::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    const SOCKET tcp_socket = inherited.tcp_listener != INVALID_SOCKET
                                  ? inherited.tcp_listener
                                  : net::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);

    in_addr any_address;
    any_address.s_addr = htonl(INADDR_ANY);
    const endpoint_record bind_address = endpoint_at(any_address, RENDEZVOUS_PORT);

    if (inherited.udp == INVALID_SOCKET &&
        net::bind(udp_socket, reinterpret_cast<const sockaddr*>(&bind_address),
                  ENDPOINT_RECORD_LENGTH) != 0) {
        log_line("Failed to bind UDP socket\n");
        return 1;
    }
    net::report_arrival_address(udp_socket);
    if (inherited.tcp_listener == INVALID_SOCKET) {
        net::allow_quick_restart(tcp_socket);
        if (net::bind(tcp_socket, reinterpret_cast<const sockaddr*>(&bind_address),
                      ENDPOINT_RECORD_LENGTH) != 0) {
            // One text serves both binds.
            log_line("Failed to bind UDP socket\n");
            return 1;
        }
        if (net::listen(tcp_socket, 10) != 0) {
            log_line("Failed to listen\n");
            return 1;
        }
    }

    peer_slot tcp_slots[2];
    peer_slot udp_slots[2];
    std::memset(tcp_slots, 0, sizeof tcp_slots);
    std::memset(udp_slots, 0, sizeof udp_slots);
    int tcp_count = 0;
    int udp_count = 0;
    int addr_len = ENDPOINT_RECORD_LENGTH;
    endpoint_record sender;
    std::memset(&sender, 0, sizeof sender);
    // One receive byte per datagram of a batch.
    char batch_bytes[DRAIN_BATCH];
    net::queued_datagram batch[DRAIN_BATCH];

    if (inherited.udp != INVALID_SOCKET)
        drop_datagrams_queued_before_the_run(udp_socket, batch_bytes, batch);
    // A client that the last run registered but could not pair: client 1
    // again, at the endpoint that its connection comes from.
    if (inherited.tcp_client != INVALID_SOCKET) {
        peer_slot& slot = tcp_slots[0];
        int length = ENDPOINT_RECORD_LENGTH;
        if (net::getpeername(inherited.tcp_client, reinterpret_cast<sockaddr*>(&slot.endpoint),
                             &length) == 0) {
            slot.sock = inherited.tcp_client;
            tcp_count = 1;
        }
        net::forget_handed_on_client();
    }

    for (;;) {
        fd_set read_set;
        FD_ZERO(&read_set);
        FD_SET(tcp_socket, &read_set);
        FD_SET(udp_socket, &read_set);
        if (net::select(0, &read_set, nullptr, nullptr, nullptr) < 0) return 0;

        if (FD_ISSET(tcp_socket, &read_set)) {
            peer_slot& slot = tcp_slots[tcp_count];
            slot.sock =
                net::accept(tcp_socket, reinterpret_cast<sockaddr*>(&slot.endpoint), &addr_len);
            if (slot.sock != INVALID_SOCKET) {
                char address[ADDRESS_TEXT_SIZE];
                address_text(slot.endpoint, address);
                log_line("Accepted TCP %s:%d\n", address, endpoint_port(slot.endpoint));
                ++tcp_count;
            } else {
                net::Sleep(FAILED_ACCEPT_PAUSE_MILLISECONDS);
            }
            if (tcp_count == 2) tcp_count = drop_ended_clients(tcp_slots, tcp_count);
            if (tcp_count == 2) {
                // The UDP socket is not read again once this pairing starts.
                pair_tcp_clients(tcp_slots);
                return 0;
            }
        }

        if (!FD_ISSET(udp_socket, &read_set)) continue;
        // Every datagram already queued, up to a batch, before the next wait:
        // a flood is drained at the rate of the receives alone. The wait
        // between batches looks at the listener too, so that neither
        // transport starves the other.
        const int taken =
            net::recvfrom_queued(udp_socket, batch_bytes, PROBE_LENGTH, batch, DRAIN_BATCH);
        for (int i = 0; i < taken; ++i) {
            const int length = batch[i].length;
            if (length < 0) continue;
            std::memcpy(&sender, &batch[i].from, sizeof sender);
            addr_len = batch[i].from_length;
            if (length < 1 || batch_bytes[i] != PROBE_BYTE) continue;
            // A probe sent to a broadcast or multicast address would be
            // answered from a unicast one, whose notice its client drops:
            // it would take the run's one pairing and reach nobody.
            if (!batch[i].to_unicast) continue;

            char address[ADDRESS_TEXT_SIZE];
            address_text(sender, address);
            log_line("Got UDP from %s:%d\n", address, endpoint_port(sender));

            const bool repeat =
                udp_count == 1 && endpoints_equal(sender, udp_slots[0].endpoint, addr_len);
            if (!repeat) {
                peer_slot& slot = udp_slots[udp_count];
                std::memcpy(&slot.endpoint, &sender, copied_length(addr_len));
                slot.sock = udp_socket;
                slot.reached_at = batch[i].arrival;
                ++udp_count;
            }
            if (udp_count == 2) {
                pair_udp_clients(udp_socket, udp_slots, addr_len);
                // The TCP client who waits goes on waiting, in the next run.
                if (tcp_count == 1 && !connection_has_ended(tcp_slots[0].sock))
                    net::hand_on_client(tcp_slots[0].sock);
                return 0;
            }
        }
    }
}
