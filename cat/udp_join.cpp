#include "udp_join.h"

#include <cstring>

#include "cat/report.h"
#include "cat/udp_frame.h"
#include "common/clock.h"

namespace {

// A hello is repeated this often until the peer's comes.
constexpr long long HELLO_INTERVAL_MICROSECONDS = 200000;
// An idle path sends a keep-alive this often: NATs that keep an idle UDP
// mapping for 30 s (RFC 4787 asks 2 min; many keep less) keep this one.
constexpr long long KEEP_ALIVE_MICROSECONDS = 10000000;
// The path has failed when nothing came for this many keep-alive periods.
constexpr int SILENT_PERIODS = 3;
// The end of the input is sent this many times, this far apart: datagrams get lost.
constexpr int END_SENDS = 3;
constexpr unsigned long END_GAP_MILLISECONDS = 100;

// A received datagram, or one being built, with room for the trailer.
char datagram[LARGEST_UDP_PAYLOAD];
// The peer's data waiting for the local output.
char pending[LARGEST_UDP_PAYLOAD];

void send_frame(SOCKET path, frame_kind kind)
{
    char frame[FRAME_TRAILER_LENGTH];
    const int length = add_trailer(frame, 0, kind);
    net::send(path, frame, length, 0);
}

// Receives one datagram from the path into `datagram`. Returns its length, or
// -1 for a failed receive (an ICMP error, say) or a datagram from another
// endpoint that was queued before the socket was connected.
int receive_from_peer(SOCKET path, const endpoint_record& peer, endpoint_record& sender)
{
    std::memset(&sender, 0, sizeof sender);
    int sender_length = ENDPOINT_RECORD_LENGTH;
    const int got = net::recvfrom(path, datagram, LARGEST_UDP_PAYLOAD, 0,
                                  reinterpret_cast<sockaddr*>(&sender), &sender_length);
    if (got < 0 || !endpoints_equal(sender, peer, sender_length)) return -1;
    return got;
}

// What the relay keeps between its rounds.
struct relay_state {
    long long sent_datagrams;
    long long sent_bytes;
    long long received_datagrams;
    long long received_bytes;
    int pending_length;  // the peer's data in `pending`, waiting for the local output
    int pending_offset;  // of it, already written
    bool peer_ended;
    long long last_heard;
};

// Takes one datagram of `length` bytes (-1: none) from the peer, in
// `datagram`: data goes to the local end, a hello is answered, the end is noted.
void take_path_datagram(SOCKET path, local_end& end, int length, relay_state& state)
{
    int payload_length = 0;
    const frame_kind kind =
        length < 0 ? frame_kind::none : read_frame(datagram, length, payload_length);
    if (kind == frame_kind::none) return;
    state.last_heard = net::monotonic_microseconds();
    if (kind == frame_kind::hello) send_frame(path, frame_kind::hello_heard);
    if (kind == frame_kind::end) {
        step("The peer's data ended");
        state.peer_ended = true;
    }
    if (kind != frame_kind::data) return;
    ++state.received_datagrams;
    state.received_bytes += payload_length;
    if (end.datagrams && end.application_known) {
        net::sendto(end.datagram_socket, datagram, payload_length, 0,
                    reinterpret_cast<const sockaddr*>(&end.application), ENDPOINT_RECORD_LENGTH);
    } else if (!end.datagrams && end.streams.output != INVALID_SOCKET) {
        std::memcpy(pending, datagram, static_cast<size_t>(payload_length));
        state.pending_length = payload_length;
        state.pending_offset = 0;
    }
}

}  // namespace

int open_udp_path(SOCKET path, punch_watch& watch, udp_opening_seen& seen, int& held_length)
{
    held_length = -1;
    seen.time_messages = 0;
    seen.other = 0;
    long long next_hello = net::monotonic_microseconds();
    for (;;) {
        const long long now = net::monotonic_microseconds();
        if (now >= watch.deadline) return 0;
        if (now >= next_hello) {
            send_frame(path, frame_kind::hello);
            next_hello = now + HELLO_INTERVAL_MICROSECONDS;
        }
        fd_set read_set;
        FD_ZERO(&read_set);
        FD_SET(path, &read_set);
        timeval wait = watch_cap(&watch, net::time_until(next_hello));
        if (net::select(0, &read_set, nullptr, nullptr, &wait) <= 0) continue;

        endpoint_record sender;
        std::memset(&sender, 0, sizeof sender);
        int sender_length = ENDPOINT_RECORD_LENGTH;
        const int got = net::recvfrom(path, datagram, LARGEST_UDP_PAYLOAD, 0,
                                      reinterpret_cast<sockaddr*>(&sender), &sender_length);
        if (got < 0) continue;
        if (!endpoints_equal(sender, watch.peer, sender_length)) {
            watch_sender(&watch, sender);
            continue;
        }
        int payload_length = 0;
        const frame_kind kind = read_frame(datagram, got, payload_length);
        if (kind == frame_kind::none) {
            if (got == TIME_MESSAGE_LENGTH) {
                ++seen.time_messages;
            } else {
                ++seen.other;
            }
            continue;
        }
        // The peer may still be waiting for a frame of ours.
        if (kind == frame_kind::hello) send_frame(path, frame_kind::hello_heard);
        // Data that overtook the peer's hello is the relay's to deliver.
        held_length = kind == frame_kind::hello || kind == frame_kind::hello_heard ? -1 : got;
        return 1;
    }
}

int relay_udp(SOCKET path, const endpoint_record& peer, local_end& end, int held_length)
{
    relay_state state;
    std::memset(&state, 0, sizeof state);
    long long last_sent = net::monotonic_microseconds();
    state.last_heard = last_sent;
    const SOCKET local_input = end.datagrams ? end.datagram_socket : end.streams.input;
    // The opening's last datagram, when it was already data (or an end).
    if (held_length >= 0) take_path_datagram(path, end, held_length, state);

    for (;;) {
        const long long now = net::monotonic_microseconds();
        if (now - state.last_heard >= SILENT_PERIODS * KEEP_ALIVE_MICROSECONDS) {
            char address[ADDRESS_TEXT_SIZE];
            address_text(peer, address);
            report("the path to %s:%d failed: nothing came from the peer for %lld s", address,
                   endpoint_port(peer), SILENT_PERIODS * KEEP_ALIVE_MICROSECONDS / 1000000);
            return 3;
        }
        if (now - last_sent >= KEEP_ALIVE_MICROSECONDS) {
            send_frame(path, frame_kind::keep_alive);
            last_sent = now;
        }
        if (state.peer_ended && state.pending_length == 0) break;

        fd_set read_set;
        fd_set write_set;
        FD_ZERO(&read_set);
        FD_ZERO(&write_set);
        if (state.pending_length == 0) FD_SET(path, &read_set);
        if (!state.peer_ended) FD_SET(local_input, &read_set);
        if (state.pending_length > 0) FD_SET(end.streams.output, &write_set);
        const long long next_keep_alive = last_sent + KEEP_ALIVE_MICROSECONDS;
        const long long give_up = state.last_heard + SILENT_PERIODS * KEEP_ALIVE_MICROSECONDS;
        timeval wait = net::time_until(next_keep_alive < give_up ? next_keep_alive : give_up);
        if (net::select(0, &read_set, &write_set, nullptr, &wait) <= 0) continue;

        if (state.pending_length == 0 && FD_ISSET(path, &read_set)) {
            endpoint_record sender;
            take_path_datagram(path, end, receive_from_peer(path, peer, sender), state);
        }

        if (!state.peer_ended && FD_ISSET(local_input, &read_set)) {
            int payload_length = -1;
            if (end.datagrams) {
                endpoint_record sender;
                std::memset(&sender, 0, sizeof sender);
                int sender_length = ENDPOINT_RECORD_LENGTH;
                const int got = net::recvfrom(end.datagram_socket, datagram, LARGEST_FRAMED_DATA, 0,
                                              reinterpret_cast<sockaddr*>(&sender), &sender_length);
                // --to hears only its service; --listen takes the last
                // sender as the application that the path's datagrams go to.
                const bool from_application =
                    !end.application_fixed ||
                    endpoints_equal(sender, end.application, sender_length);
                if (got >= 0 && from_application) {
                    end.application = sender;
                    end.application_known = true;
                    payload_length = got;
                }
            } else {
                const int got = read_local(end.streams.input, datagram, STREAM_DATAGRAM_LENGTH);
                if (got <= 0) {
                    step("Local input ended");
                    for (int i = 0; i < END_SENDS; ++i) {
                        if (i > 0) net::Sleep(END_GAP_MILLISECONDS);
                        send_frame(path, frame_kind::end);
                    }
                    break;
                }
                payload_length = got;
            }
            if (payload_length >= 0) {
                const int length = add_trailer(datagram, payload_length, frame_kind::data);
                if (net::send(path, datagram, length, 0) == length) {
                    ++state.sent_datagrams;
                    state.sent_bytes += payload_length;
                    last_sent = net::monotonic_microseconds();
                }
            }
        }

        if (state.pending_length > 0 && FD_ISSET(end.streams.output, &write_set)) {
            const int written = write_local(end.streams.output, pending + state.pending_offset,
                                            state.pending_length - state.pending_offset);
            if (written < 0) {
                // Nobody reads the output any more: the peer's data is dropped.
                step("Local output failed: the rest of the peer's data is dropped");
                end_local_output(end.streams);
                state.pending_length = state.pending_offset = 0;
            } else {
                state.pending_offset += written;
                if (state.pending_offset == state.pending_length)
                    state.pending_length = state.pending_offset = 0;
            }
        }
    }
    if (!end.datagrams) {
        end_local_output(end.streams);
        finish_local_output(end.streams);
    }
    step("Sent %lld datagrams (%lld bytes), received %lld datagrams (%lld bytes)",
         state.sent_datagrams, state.sent_bytes, state.received_datagrams, state.received_bytes);
    return 0;
}
