// Reading holepunch-cat's command line.
#pragma once

// What joins the path at this end.
enum class local_kind {
    standard_streams,  // standard input to the peer, the peer's data to standard output
    command,           // -e: a command's standard input and output
    connect_to,        // --to HOST:PORT: a local service
    listen_on,         // --listen [ADDRESS:]PORT: a local application that comes to us
};

// The longest host text of --to and --listen, and of the server.
constexpr int HOST_TEXT_SIZE = 256;

struct cat_options {
    bool verbose;                     // -v
    int wait_seconds;                 // -w, 10 unless given
    local_kind local;                 // what joins the path
    const char* command;              // -e COMMAND, or nullptr
    char local_host[HOST_TEXT_SIZE];  // --to's HOST, --listen's ADDRESS ("127.0.0.1" if left out)
    unsigned short local_port;        // --to's or --listen's PORT, host order
    const char* server_host;          // HOST
    unsigned short server_port;       // PORT, host order
    bool tcp;                         // the transport word was "tcp" in any letter case
};

// Reads a port: decimal digits only, 1 to 65535. Returns 1, or 0 for any other text.
int read_port(const char* text, unsigned short& port);

// Reads the command line (argv[1] on). Returns 1, or 0 with `error` (a buffer
// of its own) saying what is wrong.
int read_cat_options(int argc, char** argv, cat_options& options, char (&error)[256]);
