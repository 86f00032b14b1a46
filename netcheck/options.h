// The network check's command line.
#pragma once

#include "netcheck/nat_check.h"

constexpr long long DEFAULT_WAIT_MICROSECONDS = 1000000;
// The shortest time-out: the first resend of a request leaves after 100 ms,
// so a shorter one would send each request once.
constexpr long long LEAST_WAIT_MICROSECONDS = 100000;
constexpr long long MOST_WAIT_MICROSECONDS = 60000000;
constexpr int DEFAULT_LIFETIME_MOST_SECONDS = 300;

struct netcheck_options {
    bool help;
    bool version;
    bool json;
    check_settings settings;
    int server_count;
    char hosts[MOST_SERVERS][SERVER_NAME_SIZE];
    unsigned short ports[MOST_SERVERS];  // host order
    const char* names[MOST_SERVERS];     // as given
    const char* peer_file;               // --peer: the other host's --json report, or nullptr
    bool no_port_mapping;                // --no-port-mapping: the gateway is not asked
    bool gateway_given;  // --gateway: the gateway asked instead of the default route's
    in_addr gateway;
};

// Reads SERVER[:PORT] into `host` and `port`: the server a dotted quad or a
// host name, the port 1 to 65535 in decimal digits only, 3478 when left out.
// Returns 1, or 0 when the text is not of that form. An address that names no
// single host is of that form: read_options refuses it.
int read_server_text(const char* text, char (&host)[SERVER_NAME_SIZE], unsigned short& port);

// Reads the command line. Returns 1, or 0 with `error` (a message of its own
// buffer) saying what is wrong.
int read_options(int argc, char** argv, netcheck_options& options, char (&error)[256]);
