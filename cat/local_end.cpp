#include "local_end.h"

#include <cstdio>
#include <cstring>

#include "cat/report.h"
#include "common/resolve_host.h"
#include "common/server_sockets.h"

int resolve_local_endpoint(const cat_options& options, endpoint_record& endpoint)
{
    std::memset(&endpoint, 0, sizeof endpoint);
    if (options.local != local_kind::connect_to && options.local != local_kind::listen_on) return 1;
    in_addr address;
    // Listening on every address of the host is a choice to allow; connecting
    // to "this network" is not.
    if (options.local == local_kind::listen_on && std::strcmp(options.local_host, "0.0.0.0") == 0) {
        address.s_addr = htonl(INADDR_ANY);
    } else if (resolve_host(options.local_host, address) == 0) {
        report("cannot resolve host %s", options.local_host);
        return 0;
    }
    endpoint = endpoint_at(address, options.local_port);
    return 1;
}

SOCKET open_listener(const cat_options& options, const endpoint_record& endpoint)
{
    if (options.local != local_kind::listen_on) return INVALID_SOCKET;
    const SOCKET listener = options.tcp ? net::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP)
                                        : net::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    char address[ADDRESS_TEXT_SIZE];
    address_text(endpoint, address);
    if (listener == INVALID_SOCKET) {
        report("cannot open a socket: error %d", net::WSAGetLastError());
        return INVALID_SOCKET;
    }
    keep_from_commands(listener);
    // The last session's connections on the port must not hold up the next one.
    if (options.tcp) net::allow_quick_restart(listener);
    if (net::bind(listener, reinterpret_cast<const sockaddr*>(&endpoint), ENDPOINT_RECORD_LENGTH) !=
            0 ||
        (options.tcp && net::listen(listener, 1) != 0)) {
        report("cannot listen on %s:%d: error %d", address, endpoint_port(endpoint),
               net::WSAGetLastError());
        net::closesocket(listener);
        return INVALID_SOCKET;
    }
    return listener;
}

namespace {

void make_non_blocking(SOCKET s)
{
    unsigned long non_blocking = 1;
    net::ioctlsocket(s, FIONBIO, &non_blocking);
}

// --to over TCP: a connection to the service.
int connect_to_service(const endpoint_record& endpoint, local_end& end)
{
    char address[ADDRESS_TEXT_SIZE];
    address_text(endpoint, address);
    const SOCKET service = net::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (service == INVALID_SOCKET) {
        report("cannot open a socket: error %d", net::WSAGetLastError());
        return 0;
    }
    keep_from_commands(service);
    if (net::connect(service, reinterpret_cast<const sockaddr*>(&endpoint),
                     ENDPOINT_RECORD_LENGTH) != 0) {
        report("cannot connect to %s:%d: error %d", address, endpoint_port(endpoint),
               net::WSAGetLastError());
        net::closesocket(service);
        return 0;
    }
    step("Connected to %s:%d", address, endpoint_port(endpoint));
    make_non_blocking(service);
    end.streams = {service, service, nullptr};
    return 1;
}

// --listen over TCP: the first local connection; the listener is closed then.
int accept_application(SOCKET listener, local_end& end)
{
    endpoint_record from;
    std::memset(&from, 0, sizeof from);
    int from_length = ENDPOINT_RECORD_LENGTH;
    step("Waiting for a local connection");
    const SOCKET connection =
        net::accept(listener, reinterpret_cast<sockaddr*>(&from), &from_length);
    net::closesocket(listener);
    if (connection == INVALID_SOCKET) {
        report("cannot accept a local connection: error %d", net::WSAGetLastError());
        return 0;
    }
    keep_from_commands(connection);
    char address[ADDRESS_TEXT_SIZE];
    address_text(from, address);
    step("Accepted a local connection from %s:%d", address, endpoint_port(from));
    make_non_blocking(connection);
    end.streams = {connection, connection, nullptr};
    return 1;
}

}  // namespace

int open_local_end(const cat_options& options, const endpoint_record& endpoint, SOCKET listener,
                   local_end& end)
{
    std::memset(&end, 0, sizeof end);
    end.datagram_socket = INVALID_SOCKET;
    end.streams.input = INVALID_SOCKET;
    end.streams.output = INVALID_SOCKET;
    switch (options.local) {
        case local_kind::standard_streams:
            if (open_standard_streams(end.streams) != 0) {
                report("cannot open the standard streams");
                return 0;
            }
            return 1;
        case local_kind::command:
            if (start_command(options.command, end.streams) != 0) {
                report("cannot start the command %s", options.command);
                return 0;
            }
            step("Started %s", options.command);
            return 1;
        case local_kind::connect_to:
            if (options.tcp) return connect_to_service(endpoint, end);
            end.datagrams = true;
            end.datagram_socket = net::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
            if (end.datagram_socket == INVALID_SOCKET) {
                report("cannot open a socket: error %d", net::WSAGetLastError());
                return 0;
            }
            keep_from_commands(end.datagram_socket);
            // A service that is not up yet answers with port-unreachable: that
            // must not end the relay.
            net::ignore_port_unreachable(end.datagram_socket);
            end.application = endpoint;
            end.application_known = true;
            end.application_fixed = true;
            return 1;
        case local_kind::listen_on:
            if (options.tcp) return accept_application(listener, end);
            end.datagrams = true;
            end.datagram_socket = listener;
            net::ignore_port_unreachable(end.datagram_socket);
            return 1;
    }
    return 0;
}
