#include "tcp_join.h"

#include "cat/report.h"
#include "common/keep_alive.h"

namespace {

// Each direction's ring: the source is read again as soon as there is room,
// while the sink still drains what came before. Twice a pipe's usual 64 KiB,
// so that a call moves many pages; larger rings measured slower (each copy
// then leaves the processor's cache).
constexpr int BUFFER_LENGTH = 1 << 17;

// NATs forget idle TCP connections after minutes (RFC 5382 asks two hours,
// many home routers keep far less): a probe after 30 idle seconds keeps the
// mapping, and a path whose peer has gone is dropped a minute later.
constexpr int KEEP_ALIVE_IDLE_SECONDS = 30;
constexpr int KEEP_ALIVE_INTERVAL_SECONDS = 10;
constexpr int KEEP_ALIVE_COUNT = 6;

// One direction: what was read from its source and not yet written to its
// sink, in a ring. `start` is where the oldest byte not yet written lies.
struct flow {
    char buffer[BUFFER_LENGTH];
    int start;        // of the bytes held, the first
    int length;       // bytes held, not yet written
    bool drained;     // the source has ended
    bool ended;       // the source has ended, all held was written, and the sink has been told
    bool sink_full;   // the sink took less than it was given: wait until select finds it writable
    long long bytes;  // carried so far
};

flow to_path;
flow from_path;

void reset(flow& f)
{
    f.start = 0;
    f.length = 0;
    f.drained = false;
    f.ended = false;
    f.sink_full = false;
    f.bytes = 0;
}

// The free space after the held bytes, as far as the ring's end.
char* room_start(flow& f) { return f.buffer + (f.start + f.length) % BUFFER_LENGTH; }

int room_length(const flow& f)
{
    const int end = f.start + f.length;
    return end < BUFFER_LENGTH ? BUFFER_LENGTH - end : BUFFER_LENGTH - f.length;
}

// The held bytes as far as the ring's end.
const char* held_start(const flow& f) { return f.buffer + f.start; }

int held_length(const flow& f)
{
    return f.start + f.length <= BUFFER_LENGTH ? f.length : BUFFER_LENGTH - f.start;
}

void advance(flow& f, int written)
{
    f.start = (f.start + written) % BUFFER_LENGTH;
    f.length -= written;
    f.bytes += written;
    if (f.length == 0) f.start = 0;
}

int path_failed(const endpoint_record& peer, const char* what, int error)
{
    char address[ADDRESS_TEXT_SIZE];
    address_text(peer, address);
    report("the path to %s:%d failed: %s (error %d)", address, endpoint_port(peer), what, error);
    return 3;
}

}  // namespace

int join_tcp(SOCKET path, const endpoint_record& peer, local_end& end)
{
    unsigned long non_blocking = 1;
    net::ioctlsocket(path, FIONBIO, &non_blocking);
    set_keep_alive(path, KEEP_ALIVE_IDLE_SECONDS, KEEP_ALIVE_INTERVAL_SECONDS, KEEP_ALIVE_COUNT);
    reset(to_path);
    reset(from_path);
    // Once the local output has failed, what the peer sends is taken and
    // dropped, so that the peer is never held up by a reader that has gone.
    bool output_gone = false;
    local_streams& local = end.streams;

    while (!to_path.ended || !from_path.ended) {
        fd_set read_set;
        fd_set write_set;
        FD_ZERO(&read_set);
        FD_ZERO(&write_set);
        const bool read_input = !to_path.drained && to_path.length < BUFFER_LENGTH;
        const bool read_path = !from_path.drained && from_path.length < BUFFER_LENGTH;
        const bool write_path = to_path.length > 0;
        const bool write_output = from_path.length > 0;
        if (read_input) FD_SET(local.input, &read_set);
        if (write_path) FD_SET(path, &write_set);
        if (read_path) FD_SET(path, &read_set);
        if (write_output) FD_SET(local.output, &write_set);
        if (net::select(0, &read_set, &write_set, nullptr, nullptr) < 0)
            return path_failed(peer, "select failed", net::WSAGetLastError());
        if (write_path && FD_ISSET(path, &write_set)) to_path.sink_full = false;
        if (write_output && FD_ISSET(local.output, &write_set)) from_path.sink_full = false;

        if (read_input && FD_ISSET(local.input, &read_set)) {
            const int got = read_local(local.input, room_start(to_path), room_length(to_path));
            if (got > 0) {
                to_path.length += got;
            } else {
                to_path.drained = true;
                step("Local input ended");
            }
        }
        // What was just read goes out at once where the path takes it, without
        // a wait on select first; the rest waits until the path is writable.
        // A ring's held bytes that wrap take a second send. A path that took
        // less than it was given is tried again only once it is writable.
        for (int part = 0; part < 2 && to_path.length > 0 && !to_path.sink_full; ++part) {
            const int wanted = held_length(to_path);
            const int sent = net::send_now(path, held_start(to_path), wanted);
            if (sent < 0) return path_failed(peer, "a send failed", net::WSAGetLastError());
            advance(to_path, sent);
            to_path.sink_full = sent < wanted;
        }
        if (to_path.drained && to_path.length == 0 && !to_path.ended) {
            // The end of the input is a half close: the peer reads the end,
            // and its data still comes.
            net::shutdown(path, SD_SEND);
            to_path.ended = true;
        }
        if (read_path && FD_ISSET(path, &read_set)) {
            const int got = net::recv(path, room_start(from_path), room_length(from_path), 0);
            if (got < 0 && !net::is_would_block(net::WSAGetLastError()))
                return path_failed(peer, "the connection was reset", net::WSAGetLastError());
            if (got == 0) {
                from_path.drained = true;
                step("The peer's data ended");
            } else if (got > 0 && output_gone) {
                from_path.bytes += got;
            } else if (got > 0) {
                from_path.length += got;
            }
        }
        for (int part = 0; part < 2 && from_path.length > 0 && !from_path.sink_full; ++part) {
            const int wanted = held_length(from_path);
            const int written = write_local(local.output, held_start(from_path), wanted);
            if (written < 0) {
                step("Local output failed: the rest of the peer's data is dropped");
                output_gone = true;
                from_path.bytes += from_path.length;
                from_path.start = from_path.length = 0;
                break;
            }
            advance(from_path, written);
            from_path.sink_full = written < wanted;
        }
        if (from_path.drained && from_path.length == 0 && !from_path.ended) {
            end_local_output(local);
            from_path.ended = true;
        }
    }
    finish_local_output(local);
    net::closesocket(path);
    step("Sent %lld bytes, received %lld bytes", to_path.bytes, from_path.bytes);
    return 0;
}
