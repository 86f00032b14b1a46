// The local end of a path that carries a user's data: the program's own
// standard input and output, or those of a command it starts, as handles that
// select can wait on beside the sockets.
//
// On Linux select waits on any descriptor, so these are the descriptors
// themselves. On Windows select waits on sockets only, and console and pipe
// handles cannot be waited on with it at all: there a socket pair stands in,
// fed by threads that read and write the handles (windows/local_streams.cpp).
#pragma once

#include "socket_layer.h"

// A connected TCP socket is its own input and output, with no writer.
struct local_streams {
    SOCKET input;   // the local side's bytes come from here (read_local)
    SOCKET output;  // the peer's bytes go here (write_local); may be the same handle as input
    void* writer;   // Windows: the thread that writes the output's handle; nullptr elsewhere
};

// The program's standard input and output. Returns 0, or -1 when they cannot
// be opened (Windows: no socket pair, no thread).
int open_standard_streams(local_streams& streams);

// Starts `command` through the system's shell (/bin/sh -c; cmd.exe /c on
// Windows) with its standard input and output joined to `streams` and its
// standard error the program's own. Returns 0, or -1 when it cannot start.
int start_command(const char* command, local_streams& streams);

// Reads what is there, at most `length` bytes, from a handle that select
// found readable. Returns the bytes read, 0 at the end of the input, or -1.
int read_local(SOCKET input, char* buffer, int length);

// Writes at most `length` bytes to the output, as many as it takes now
// without blocking for long; select need not have found it writable.
// Returns the bytes written (maybe fewer, 0 when none fit now), or -1 when
// the output is gone.
int write_local(SOCKET output, const char* buffer, int length);

// Ends the output: the local side reads the end of its input. The input, when
// it is the same handle, stays open.
void end_local_output(local_streams& streams);

// Waits until everything written to the output has reached its handle
// (Windows: the writer thread has finished); returns at once elsewhere.
void finish_local_output(local_streams& streams);

// Keeps a socket from the commands that start_command starts.
void keep_from_commands(SOCKET s);
