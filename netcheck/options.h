// The network check's command line.
#pragma once

#include "netcheck/nat_check.h"

constexpr long long DEFAULT_WAIT_MICROSECONDS = 1000000;
constexpr int DEFAULT_LIFETIME_MOST_SECONDS = 300;

struct netcheck_options {
    bool help;
    bool version;
    bool json;
    check_settings settings;
    int server_count;
    char hosts[MOST_SERVERS][SERVER_NAME_SIZE];
    unsigned short ports[MOST_SERVERS];  // host order
    const char* names[MOST_SERVERS];  // as given
};

// Reads SERVER[:PORT] into `host` and `port`: the port 1 to 65535 in decimal
// digits only, 3478 when left out. Returns 1, or 0 when the text is not of
// that form (an empty host, an empty or bad port, a host too long).
int read_server_text(const char* text, char (&host)[SERVER_NAME_SIZE], unsigned short& port);

// Reads the command line. Returns 1, or 0 with `error` (a message of its own
// buffer) saying what is wrong.
int read_options(int argc, char** argv, netcheck_options& options, char (&error)[256]);
