#include "time_exchange.h"

#include <cinttypes>
#include <cstdint>
#include <ctime>

#include "common/log.h"
#include "common/wire.h"

namespace {

constexpr int MISS_LIMIT = 10;
constexpr unsigned long PAUSE_MILLISECONDS = 1000;

}  // namespace

void time_exchange(SOCKET sock, int transport, const early_time_message& early)
{
    const bool stream = transport == IPPROTO_TCP;
    timeval wait = {1, 0};
    int misses = 0;
    // A TCP time message may arrive in pieces: the bytes of a partial message
    // stay here until the rest has come.
    unsigned char message[TIME_MESSAGE_LENGTH];
    int buffered = 0;
    bool early_held = early.held;

    for (;;) {
        const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
        unsigned char own_time[TIME_MESSAGE_LENGTH];
        encode_time(now, own_time);
        log_line("Sending current time %" PRId64 "\n", now);
        if (net::send(sock, reinterpret_cast<const char*>(own_time), TIME_MESSAGE_LENGTH, 0) !=
            TIME_MESSAGE_LENGTH) {
            // A port-unreachable answer to an earlier message, reported by
            // this send, says no more than the same answer reported by a
            // receive: any host can forge one, and a late one says nothing of
            // the peer now. It counts as a silent wait and takes its second.
            if (!stream && net::is_port_unreachable(net::WSAGetLastError())) {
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

        fd_set read_set;
        FD_ZERO(&read_set);
        FD_SET(sock, &read_set);
        const int ready = net::select(0, &read_set, nullptr, nullptr, &wait);
        if (ready <= 0) ++misses;

        if (ready > 0 && FD_ISSET(sock, &read_set)) {
            const int received = net::recv(sock, reinterpret_cast<char*>(message) + buffered,
                                           TIME_MESSAGE_LENGTH - buffered, 0);
            if (received == 0) {
                log_line("Failed to receive time\n");
                break;
            }
            bool complete = false;
            if (received > 0 && stream) {
                buffered += received;
                complete = buffered == TIME_MESSAGE_LENGTH;
            } else if (received == TIME_MESSAGE_LENGTH) {
                complete = true;
            } else if (received < 0 && !stream &&
                       net::is_port_unreachable(net::WSAGetLastError())) {
                // The peer's endpoint answered port-unreachable: it may have
                // gone. That is a miss, and it takes the second of a silent
                // wait, so that a peer gets the same ten seconds to come back.
                ++misses;
                net::Sleep(PAUSE_MILLISECONDS);
            }
            if (complete) {
                buffered = 0;
                log_line("Got time %" PRId64 "\n", decode_time(message));
                misses = 0;
                net::Sleep(PAUSE_MILLISECONDS);
                continue;
            }
        }
        if (misses >= MISS_LIMIT) break;
    }
    net::closesocket(sock);
}
