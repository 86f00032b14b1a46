/*
 * Starts the server under test, waits until it has both a TCP listener and a UDP socket on its
 * port, and sends it paced probes until an expected line is printed.
 */
#include "server_up.h"

#include "support/socket_table.h"

namespace blackbox {

std::string start_listening_server(child_process& server, const std::string& command)
{
    if (command.empty()) return "no command names the server under test";
    // The socket counts below go by port, not by process, so an earlier listener would pass for
    // the new server.
    if (!wait_until([] { return port_is_free(SERVER_PORT); }, SERVER_START_TIMEOUT))
        return "port 4567 stays taken by a program outside this test";
    if (!start_process(server, command, {})) return "the server could not be started";
    wait_until(
        [&] {
            // An exit also ends the wait, so a server that fails early is reported without using
            // up the time-out; the checks below tell the two outcomes apart.
            return (count_tcp_sockets(SERVER_PORT, TCP_STATE_LISTEN) > 0 &&
                    find_udp_socket(SERVER_PORT).found) ||
                   wait_for_exit(server, milliseconds(0)) != STILL_RUNNING;
        },
        SERVER_START_TIMEOUT);
    if (count_tcp_sockets(SERVER_PORT, TCP_STATE_LISTEN) == 0 ||
        wait_for_exit(server, milliseconds(1)) != STILL_RUNNING)
        return "the server did not start\n" + describe_output(server);
    return "";
}

int probe_until_line(child_process& server, const scoped_socket& client, const std::string& wanted,
                     milliseconds pace, int most)
{
    const bytes probe = {0x78};
    const sockaddr_in server_endpoint = make_endpoint("127.0.0.1", SERVER_PORT);
    for (int sent = 1; sent <= most; ++sent) {
        if (!send_datagram(client.fd, probe, server_endpoint)) return 0;
        // If the line appears after the third probe the result is 3.
        if (wait_for_line(server, wanted, pace)) return sent;
    }
    return 0;
}

}  // namespace blackbox
