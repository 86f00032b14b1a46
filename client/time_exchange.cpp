#include "time_exchange.h"

#include <cinttypes>
#include <cstdint>
#include <cstring>
#include <ctime>

#include "common/clock.h"
#include "common/icmp_errors.h"
#include "common/log.h"
#include "common/wire.h"

namespace {

constexpr int MISS_LIMIT = 10;
constexpr unsigned long PAUSE_MILLISECONDS = 1000;
constexpr long long WAIT_MICROSECONDS = 1000000;

// How one cycle's wait for the peer's time message ended.
enum class wait_end {
    time_message,  // a whole time message from the peer is in the buffer
    closed,        // the TCP peer closed the connection, or the UDP peer sent an empty datagram
    silent,        // the second passed without a time message, or the wait failed
};

// Waits until `deadline` for the peer's time message. Whatever else arrives
// (a short or long datagram, a late probe, a stranger's datagram, an ICMP
// error, bytes of a TCP message that is not yet whole) is taken and the wait
// goes on: it never shortens the cycle, so that nothing another host sends
// can make the client send faster than once a second.
wait_end wait_for_time_message(SOCKET sock, bool stream, const endpoint_record& peer,
                               unsigned char (&message)[TIME_MESSAGE_LENGTH], int& buffered,
                               long long deadline)
{
    for (;;) {
        fd_set read_set;
        FD_ZERO(&read_set);
        FD_SET(sock, &read_set);
        timeval wait = net::time_until(deadline);
        const int ready = net::select(0, &read_set, nullptr, nullptr, &wait);
        if (ready <= 0) return wait_end::silent;
        if (!FD_ISSET(sock, &read_set)) continue;

        if (stream) {
            // A TCP time message may arrive in pieces: the bytes of a partial
            // message stay in the buffer until the rest has come.
            const int received = net::recv(sock, reinterpret_cast<char*>(message) + buffered,
                                           TIME_MESSAGE_LENGTH - buffered, 0);
            if (received == 0) return wait_end::closed;
            if (received < 0) {
                // A broken connection may stay readable: the rest of the
                // second is waited out without reading again.
                const timeval left = net::time_until(deadline);
                net::Sleep(static_cast<unsigned long>(left.tv_sec) * 1000 +
                           static_cast<unsigned long>(left.tv_usec) / 1000);
                return wait_end::silent;
            }
            buffered += received;
            if (buffered < TIME_MESSAGE_LENGTH) continue;
            buffered = 0;
            return wait_end::time_message;
        }

        // The socket is connected to the peer, but a datagram from another
        // endpoint that was queued before the connect is still delivered
        // (Linux keeps it): only the peer's own count.
        endpoint_record sender;
        std::memset(&sender, 0, sizeof sender);
        int sender_len = ENDPOINT_RECORD_LENGTH;
        const int received =
            net::recvfrom(sock, reinterpret_cast<char*>(message), TIME_MESSAGE_LENGTH, 0,
                          reinterpret_cast<sockaddr*>(&sender), &sender_len);
        if (received < 0 || !endpoints_equal(sender, peer, sender_len)) continue;
        if (received == 0) return wait_end::closed;
        if (received == TIME_MESSAGE_LENGTH) return wait_end::time_message;
    }
}

}  // namespace

void time_exchange(SOCKET sock, int transport, const early_time_message& early)
{
    const bool stream = transport == IPPROTO_TCP;
    int misses = 0;
    unsigned char message[TIME_MESSAGE_LENGTH];
    int buffered = 0;
    bool early_held = early.held;
    endpoint_record peer;
    std::memset(&peer, 0, sizeof peer);
    if (!stream) {
        int peer_len = ENDPOINT_RECORD_LENGTH;
        net::getpeername(sock, reinterpret_cast<sockaddr*>(&peer), &peer_len);
    }

    for (;;) {
        const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
        unsigned char own_time[TIME_MESSAGE_LENGTH];
        encode_time(now, own_time);
        log_line("Sending current time %" PRId64 "\n", now);
        if (net::send(sock, reinterpret_cast<const char*>(own_time), TIME_MESSAGE_LENGTH, 0) !=
            TIME_MESSAGE_LENGTH) {
            // An ICMP error answering an earlier message, reported by this
            // send, says no more than the same error reported by a receive:
            // any host can forge one, and a late one says nothing of the peer
            // now. It counts as a silent wait and takes its second.
            if (!stream && net::is_icmp_error(net::WSAGetLastError())) {
                ++misses;
                net::Sleep(PAUSE_MILLISECONDS);
                if (misses >= MISS_LIMIT) break;
                continue;
            }
            log_line("Failed to send time\n");
            break;
        }

        // The peer's first message came before this cycle: it is this
        // cycle's answer.
        if (early_held) {
            early_held = false;
            log_line("Got time %" PRId64 "\n", decode_time(early.message));
            misses = 0;
            net::Sleep(PAUSE_MILLISECONDS);
            continue;
        }

        const wait_end end =
            wait_for_time_message(sock, stream, peer, message, buffered,
                                  net::monotonic_microseconds() + WAIT_MICROSECONDS);
        if (end == wait_end::closed) {
            log_line("Failed to receive time\n");
            break;
        }
        if (end == wait_end::time_message) {
            log_line("Got time %" PRId64 "\n", decode_time(message));
            misses = 0;
            net::Sleep(PAUSE_MILLISECONDS);
            continue;
        }
        ++misses;
        if (misses >= MISS_LIMIT) break;
    }
    net::closesocket(sock);
}
