// Scripted stand-ins for the rendezvous server and the peer, on loopback, for
// driving the client as a black box. 127.0.0.1 is the server's host,
// 127.0.0.2 the peer's and 127.0.0.3 a stranger's.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "support/case_table.h"
#include "support/child_process.h"
#include "support/loopback_sockets.h"

namespace blackbox {

constexpr const char* SERVER_HOST = "127.0.0.1";
constexpr const char* PEER_HOST = "127.0.0.2";
constexpr const char* STRANGER_HOST = "127.0.0.3";

// Generous: a Windows build under Wine takes seconds to start.
constexpr milliseconds CLIENT_START_TIMEOUT{30000};
// For anything the client does at once or within its one-second waits.
constexpr milliseconds CLIENT_EVENT_TIMEOUT{5000};

const bytes PROBE = {0x78};

// Starts the client from CLIENT_COMMAND with the given arguments.
bool start_client(child_process& client, const std::vector<std::string>& arguments);

// As start_client, through `sh -c shell_line`, where "$@" stands for the
// client and its arguments: `exec "$@" >&-` starts it with its standard
// output closed, `"$@" | :` with an output pipe whose reader has gone.
bool start_client_in_shell(child_process& client, const std::vector<std::string>& arguments,
                           const char* shell_line);

// A scripted server and peer around a client in UDP mode. The server's
// socket listens on a port of its own, named on the client's command line.
struct udp_scene {
    scoped_socket server;  // SERVER_HOST, any port
    scoped_socket peer;    // PEER_HOST, any port
    child_process client;
    sockaddr_in client_endpoint{};  // where the client's probes come from
    // When set, the client is started through start_client_in_shell with it.
    const char* shell_line = nullptr;

    sockaddr_in server_endpoint() const { return local_endpoint(server.fd); }
    sockaddr_in peer_endpoint() const { return local_endpoint(peer.fd); }
};

// Opens the two sockets, starts the client and waits for its first probe to
// the server, which fixes client_endpoint. Returns "" then, otherwise what
// went wrong, with the client's output.
std::string start_udp_scene(udp_scene& scene);

// Waits for the next probe from the client at the socket; false at the time-out
// or when the datagram from the client is no probe.
bool next_probe(const udp_scene& scene, const scoped_socket& at, datagram& probe,
                milliseconds timeout = CLIENT_EVENT_TIMEOUT);

// Sends the peer notice from the server, waits for the client's first probe at
// the peer and answers it with a probe: the lookup ends and the exchange
// begins. True once the client's first time message has reached the peer.
bool open_udp_path(udp_scene& scene, datagram& first_time_message);

// A scripted server around a client in TCP mode.
struct tcp_scene {
    scoped_socket server;   // listening on SERVER_HOST, any port
    scoped_socket control;  // the client's control connection, accepted
    child_process client;
    sockaddr_in client_endpoint{};  // the control connection's remote endpoint
    scoped_socket peer;             // on PEER_HOST, opened by the test or open_tcp_path
    // When 3 or more, the client starts with descriptors 3 to this taken, as
    // start_process_with_descriptors_taken leaves them (the server socket among them).
    int descriptors_taken_up_to = 0;

    sockaddr_in server_endpoint() const { return local_endpoint(server.fd); }
    sockaddr_in peer_endpoint() const { return local_endpoint(peer.fd); }
};

// Starts the client against the scripted server and accepts its control
// connection. Returns "" then, otherwise what went wrong, with the client's
// output.
std::string start_tcp_scene(tcp_scene& scene);

// Makes the peer a listener, sends the notice naming it and accepts the
// client's connection into `connection`.
bool open_tcp_path(tcp_scene& scene, scoped_socket& connection);

// Returns the lines that the client has printed so far and that were not read
// yet, and marks them as read.
std::vector<std::string> lines_printed_so_far(child_process& client);

// True when the client's standard output pipe is full and the client sleeps
// in a write to it: it goes on only once the test reads its lines.
bool blocked_on_full_output(const child_process& client);

// When the client's output pipe holds nothing, shrinks it to one page and
// fills it to the last byte with filler lines, written through a write end of
// the test's own: the client's next line then waits until the test reads.
// False, with nothing written, when the pipe was not empty at that moment
// (the client had just written) or could not be shrunk.
bool fill_empty_output(const child_process& client);

// True for a line that fill_empty_output wrote, which the client never prints.
bool is_output_filler(const std::string& line);

}  // namespace blackbox
