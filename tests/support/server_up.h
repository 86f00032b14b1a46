// Starting the real rendezvous server for a test or a benchmark, and knowing
// when it is up: it prints nothing when it is ready, so the kernel's socket
// tables tell.
#pragma once

#include <string>

#include "support/child_process.h"
#include "support/loopback_sockets.h"

namespace blackbox {

constexpr unsigned short SERVER_PORT = 4567;
// Generous: a Windows build under Wine takes seconds to start.
constexpr milliseconds SERVER_START_TIMEOUT{30000};

// Waits until port 4567 is free (the sockets of an ended server may outlive
// it for a moment; under Wine they belong to the wineserver until it
// notices), starts the server from `command` (a command prefix and the
// program) and waits until it has bound its UDP port and listens on TCP.
// Returns "" once it is up, otherwise what went wrong, with its output.
std::string start_listening_server(child_process& server, const std::string& command);

// Sends probes from `client` to the server at 127.0.0.1:4567, one each
// `pace`, until the server prints `wanted`, as a real client probes again
// each second: after a flood its queue may have been full when one arrived.
// Returns how many probes it sent, or 0 when the line had not come after
// `most` of them.
int probe_until_line(child_process& server, const scoped_socket& client, const std::string& wanted,
                     milliseconds pace, int most);

}  // namespace blackbox
