// The other host's --json report, for the answer for two hosts (--peer).
#pragma once

#include "netcheck/verdict.h"

// Reads what the two-host answer needs from the JSON text of a report:
// udp.public, udp.mapping, udp.filtering, tcp.mapping (tcp may be null) and
// verdict.same_nat. Returns 1, or 0 with `error` saying what is missing.
int read_peer_text(const char* text, host_summary& peer, char (&error)[256]);

// The same from a file of at most 64 KiB. Returns 1, or 0 with `error`.
int read_peer_file(const char* path, host_summary& peer, char (&error)[256]);
