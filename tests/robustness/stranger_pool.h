// Sources of datagrams at random addresses of 127.0.0.0/8, each bound to a
// port of the kernel's choosing: strangers to the program under test.
#pragma once

#include <random>
#include <vector>

#include "support/loopback_sockets.h"

namespace robustness {

struct stranger_pool {
    std::vector<blackbox::scoped_socket> sockets;
};

// Opens `size` sources; false when one cannot be opened.
bool fill_pool(stranger_pool& pool, size_t size, std::mt19937_64& random);

// Returns the socket of a source chosen at random. Now and then the chosen
// source first moves to a new address and port, so that a long run comes from
// ever new endpoints.
int pick_stranger(stranger_pool& pool, std::mt19937_64& random);

}  // namespace robustness
