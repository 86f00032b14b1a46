#include "udp_peer_lookup.h"

#include <cstring>

#include "common/clock.h"
#include "common/log.h"

namespace {

constexpr long long PROBE_INTERVAL_MICROSECONDS = 1000000;

}  // namespace

int udp_peer_lookup(SOCKET& sock, const endpoint_record& server, early_time_message& early,
                    punch_watch* watch)
{
    early.held = false;
    // The first probes toward a peer often meet its NAT before the peer's own
    // probe has opened it; a port-unreachable answer must not end the lookup.
    net::ignore_port_unreachable(sock);

    const endpoint_record* target = &server;
    endpoint_record peer;
    std::memset(&peer, 0, sizeof peer);
    int addr_len = ENDPOINT_RECORD_LENGTH;
    // One probe per second of waiting, whatever arrives and is dropped in
    // that second: a probe drawn by each dropped datagram would let any host
    // make the client a reflector, and two clients that drop each other's
    // datagrams would answer each other without end.
    long long next_probe = net::monotonic_microseconds();

    for (;;) {
        if (watch_expired(watch)) return 0;
        char address[ADDRESS_TEXT_SIZE];
        // Also when a flood keeps the socket readable through the whole second.
        if (net::monotonic_microseconds() >= next_probe) {
            address_text(*target, address);
            log_line("Sending request to %s:%d\n", address, endpoint_port(*target));
            net::sendto(sock, &PROBE_BYTE, PROBE_LENGTH, 0,
                        reinterpret_cast<const sockaddr*>(target), ENDPOINT_RECORD_LENGTH);
            next_probe = net::monotonic_microseconds() + PROBE_INTERVAL_MICROSECONDS;
        }

        fd_set read_set;
        FD_ZERO(&read_set);
        FD_SET(sock, &read_set);
        timeval wait = watch_cap(watch, net::time_until(next_probe));
        const int ready = net::select(0, &read_set, nullptr, nullptr, &wait);
        if (ready < 0) {
            log_line("Select failed during UDP peer lookup\n");
            return 0;
        }
        if (ready == 0 || !FD_ISSET(sock, &read_set)) continue;

        char datagram[ENDPOINT_RECORD_LENGTH];
        endpoint_record sender;
        std::memset(&sender, 0, sizeof sender);
        const int received = net::recvfrom(sock, datagram, sizeof datagram, 0,
                                           reinterpret_cast<sockaddr*>(&sender), &addr_len);
        const bool too_long = received < 0 && net::is_message_too_long(net::WSAGetLastError());
        if (received < 0 && !too_long) {
            log_line("Failed to receive a response\n");
            return 0;
        }
        // A stranger's datagram is dropped whatever its length, so that no
        // other host can end the lookup; the wait goes on.
        if (!endpoints_equal(sender, *target, addr_len)) {
            watch_sender(watch, sender);
            continue;
        }
        if (received == 0 || too_long) {
            log_line("Failed to receive a response\n");
            return 0;
        }

        if (target == &server) {
            if (received != addr_len) continue;
            std::memcpy(&peer, datagram, static_cast<size_t>(received));
            address_text(peer, address);
            log_line("Got peer info %s:%d\n", address, endpoint_port(peer));
            watch_notice(watch, peer);
            target = &peer;
            // The first probe to the peer goes out at once.
            next_probe = net::monotonic_microseconds();
            continue;
        }

        // When the peer has begun its exchange first, this is its first time
        // message: it is the exchange's, not the lookup's, to show.
        if (received == TIME_MESSAGE_LENGTH) {
            std::memcpy(early.message, datagram, TIME_MESSAGE_LENGTH);
            early.held = true;
        }
        net::connect(sock, reinterpret_cast<const sockaddr*>(&peer), addr_len);
        return 1;
    }
}
