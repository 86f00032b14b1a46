#include "tcp_join.h"

#include "cat/report.h"
#include "common/keep_alive.h"

namespace {

constexpr int BUFFER_LENGTH = 65536;

// NATs forget idle TCP connections after minutes (RFC 5382 asks two hours,
// many home routers keep far less): a probe after 30 idle seconds keeps the
// mapping, and a path whose peer has gone is dropped a minute later.
constexpr int KEEP_ALIVE_IDLE_SECONDS = 30;
constexpr int KEEP_ALIVE_INTERVAL_SECONDS = 10;
constexpr int KEEP_ALIVE_COUNT = 6;

// One direction: what was read from its source and not yet written to its sink.
struct flow {
    char buffer[BUFFER_LENGTH];
    int length;       // bytes in the buffer
    int offset;       // of them, already written
    bool ended;       // the source has ended and the sink has been told
    long long bytes;  // carried so far
};

flow to_path;
flow from_path;

void reset(flow& f)
{
    f.length = 0;
    f.offset = 0;
    f.ended = false;
    f.bytes = 0;
}

void advance(flow& f, int written)
{
    f.offset += written;
    f.bytes += written;
    if (f.offset == f.length) f.length = f.offset = 0;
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
        if (!to_path.ended && to_path.length == 0) FD_SET(local.input, &read_set);
        if (to_path.length > 0) FD_SET(path, &write_set);
        if (!from_path.ended && from_path.length == 0) FD_SET(path, &read_set);
        if (from_path.length > 0) FD_SET(local.output, &write_set);
        if (net::select(0, &read_set, &write_set, nullptr, nullptr) < 0)
            return path_failed(peer, "select failed", net::WSAGetLastError());

        if (!to_path.ended && to_path.length == 0 && FD_ISSET(local.input, &read_set)) {
            const int got = read_local(local.input, to_path.buffer, BUFFER_LENGTH);
            if (got > 0) {
                to_path.length = got;
            } else {
                // The end of the input is a half close: the peer reads the
                // end, and its data still comes.
                net::shutdown(path, SD_SEND);
                to_path.ended = true;
                step("Local input ended");
            }
        }
        // What was just read goes out at once where the path takes it, without
        // a wait on select first; the rest waits until the path is writable.
        if (to_path.length > 0) {
            const int sent = net::send_now(path, to_path.buffer + to_path.offset,
                                           to_path.length - to_path.offset);
            if (sent < 0) return path_failed(peer, "a send failed", net::WSAGetLastError());
            advance(to_path, sent);
        }
        if (!from_path.ended && from_path.length == 0 && FD_ISSET(path, &read_set)) {
            const int got = net::recv(path, from_path.buffer, BUFFER_LENGTH, 0);
            if (got < 0 && !net::is_would_block(net::WSAGetLastError()))
                return path_failed(peer, "the connection was reset", net::WSAGetLastError());
            if (got == 0) {
                end_local_output(local);
                from_path.ended = true;
                step("The peer's data ended");
            } else if (got > 0 && output_gone) {
                from_path.bytes += got;
            } else if (got > 0) {
                from_path.length = got;
            }
        }
        if (from_path.length > 0) {
            const int written = write_local(local.output, from_path.buffer + from_path.offset,
                                            from_path.length - from_path.offset);
            if (written < 0) {
                step("Local output failed: the rest of the peer's data is dropped");
                output_gone = true;
                from_path.bytes += from_path.length - from_path.offset;
                from_path.length = from_path.offset = 0;
            } else {
                advance(from_path, written);
            }
        }
    }
    finish_local_output(local);
    net::closesocket(path);
    step("Sent %lld bytes, received %lld bytes", to_path.bytes, from_path.bytes);
    return 0;
}
