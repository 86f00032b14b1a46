// What joins the path at this end once it is open: standard input and output,
// a command, or a local service or application (--to, --listen).
#pragma once

#include "cat/options.h"
#include "common/local_streams.h"
#include "common/wire.h"

struct local_end {
    bool datagrams;               // a local UDP socket: --to or --listen over UDP
    local_streams streams;        // otherwise: the byte streams
    SOCKET datagram_socket;       // the local UDP socket
    endpoint_record application;  // where the path's datagrams go
    bool application_known;       // --to, or --listen once the application has sent
    bool application_fixed;       // --to: datagrams from any other endpoint are dropped
};

// Resolves --to's HOST or --listen's ADDRESS into `endpoint`. Returns 1, or 0
// after a line on standard error. Called before anything is sent.
int resolve_local_endpoint(const cat_options& options, endpoint_record& endpoint);

// --listen: binds (and over TCP listens on) `endpoint` before the program
// registers, so that a port in use fails the start-up. Returns the socket, or
// INVALID_SOCKET after a line on standard error.
SOCKET open_listener(const cat_options& options, const endpoint_record& endpoint);

// Joins the local side: starts the command, connects to --to's service, takes
// --listen's one connection (waiting as long as it takes), or takes the
// standard streams. Returns 1, or 0 after a line on standard error.
int open_local_end(const cat_options& options, const endpoint_record& endpoint, SOCKET listener,
                   local_end& end);
