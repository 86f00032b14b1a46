// Starting the real rendezvous server for a test or a benchmark, and knowing
// when it is up: it prints nothing when it is ready, so the kernel's socket
// tables tell.
#pragma once

#include <string>

#include "support/child_process.h"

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

}  // namespace blackbox
