// The socket layer's promise that SO_REUSEADDR lets a TCP listener and a
// connector share the control connection's local endpoint, in either order
// of the binds and listen. Linux allows a bind beside a socket that already
// listens only with SO_REUSEPORT on every socket of the endpoint; the client
// binds both before it listens, which SO_REUSEADDR alone allows, so only
// these rows show whether the layer keeps the promise for the other order.
// POSIX only: Winsock's own SO_REUSEADDR has other rules (see docs/windows.md).
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/socket_layer.h"
#include "support/case_table.h"

namespace {

enum class order {
    bind_bind_listen,  // the client's order
    bind_listen_bind,  // the connector bound beside a listening socket
};

struct sharing_case {
    const char* name;
    order calls;
    bool through_layer;  // SO_REUSEADDR set through net::setsockopt, or plainly
    bool shares;
};

sockaddr_in loopback_endpoint()
{
    sockaddr_in endpoint;
    std::memset(&endpoint, 0, sizeof endpoint);
    endpoint.sin_family = AF_INET;
    endpoint.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return endpoint;
}

// Returns a TCP socket with SO_REUSEADDR, set through the layer or plainly.
int sharing_socket(bool through_layer)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    const int on = 1;
    if (through_layer)
        net::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&on),
                        sizeof on);
    else
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    return fd;
}

bool bind_to(int fd, const sockaddr_in& endpoint)
{
    return ::bind(fd, reinterpret_cast<const sockaddr*>(&endpoint), sizeof endpoint) == 0;
}

class EndpointSharing : public blackbox::case_table<sharing_case> {
protected:
    void TearDown() override
    {
        for (const int fd : {server, control, accepted, listener, connector})
            if (fd >= 0) ::close(fd);
    }

    int server = -1, control = -1, accepted = -1, listener = -1, connector = -1;
};

TEST_P(EndpointSharing, ListenerAndConnectorBindBesideTheControlConnection)
{
    const sharing_case& c = GetParam();
    // A control connection to a stand-in server, as the client makes it.
    server = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in server_endpoint = loopback_endpoint();
    ASSERT_TRUE(bind_to(server, server_endpoint));
    ASSERT_EQ(0, ::listen(server, 1));
    socklen_t length = sizeof server_endpoint;
    ASSERT_EQ(0, ::getsockname(server, reinterpret_cast<sockaddr*>(&server_endpoint), &length));
    control = sharing_socket(c.through_layer);
    ASSERT_EQ(0, ::connect(control, reinterpret_cast<const sockaddr*>(&server_endpoint),
                           sizeof server_endpoint));
    accepted = ::accept(server, nullptr, nullptr);
    sockaddr_in shared;
    length = sizeof shared;
    ASSERT_EQ(0, ::getsockname(control, reinterpret_cast<sockaddr*>(&shared), &length));

    listener = sharing_socket(c.through_layer);
    connector = sharing_socket(c.through_layer);
    ASSERT_TRUE(bind_to(listener, shared)) << std::strerror(errno);
    if (c.calls == order::bind_listen_bind) {
        ASSERT_EQ(0, ::listen(listener, 1));
    }
    const int bind_error = bind_to(connector, shared) ? 0 : errno;
    if (c.calls == order::bind_bind_listen) {
        ASSERT_EQ(0, ::listen(listener, 1));
    }
    EXPECT_EQ(c.shares ? 0 : EADDRINUSE, bind_error) << std::strerror(bind_error);
}

INSTANTIATE_TEST_SUITE_P(
    Table, EndpointSharing,
    ::testing::Values(
        sharing_case{"client_order", order::bind_bind_listen, true, true},
        sharing_case{"client_order_plain_reuseaddr", order::bind_bind_listen, false, true},
        sharing_case{"bind_after_listen", order::bind_listen_bind, true, true},
        // What the layer adds SO_REUSEPORT for.
        sharing_case{"bind_after_listen_plain_reuseaddr", order::bind_listen_bind, false, false}),
    blackbox::case_name());

}  // namespace
