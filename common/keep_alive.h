// TCP keep-alive with times of the program's choosing, so that an idle
// connection keeps its mappings in the NATs on the way.
#pragma once

#include "socket_layer.h"

// Turns keep-alive on for the connected socket: the first probe after
// `idle_seconds` without traffic, then one every `interval_seconds`, the
// connection dropped after `count` unanswered ones. Windows has no setting of
// the count before Windows 10 1703: there it is set where the system allows
// it, and is the system's own (10) otherwise. Returns 0, or -1 when keep-alive
// could not be turned on.
int set_keep_alive(SOCKET s, int idle_seconds, int interval_seconds, int count);
