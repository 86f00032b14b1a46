#include "tcp_hello.h"

#include <cstring>

#include "cat/report.h"
#include "common/tcp_stream.h"

static_assert(sizeof TCP_HELLO == TCP_HELLO_LENGTH + 1, "the hello is 8 bytes and a NUL");

int confirm_tcp_path(SOCKET connection, void* seen)
{
    tcp_opening_seen& opening = *static_cast<tcp_opening_seen*>(seen);
    char hello[TCP_HELLO_LENGTH];
    read_end got = read_end::failed;
    // A send to a connection that the peer has already closed may fail, or
    // be answered with a reset that the read then meets.
    if (net::send(connection, TCP_HELLO, TCP_HELLO_LENGTH, 0) == TCP_HELLO_LENGTH)
        got = read_exactly(connection, hello, TCP_HELLO_LENGTH, opening.watch->deadline);
    if (got == read_end::whole && std::memcmp(hello, TCP_HELLO, TCP_HELLO_LENGTH) == 0) return 1;
    if (got == read_end::closed || got == read_end::failed) {
        ++opening.ended;
        step("The connection ended before the peer's hello");
    } else {
        ++opening.foreign;
        step("The connection carried no hello of holepunch-cat's");
    }
    return 0;
}
