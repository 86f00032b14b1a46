#include "stranger_pool.h"

#include <string>

namespace robustness {

namespace {

using blackbox::scoped_socket;

// 127.a.b.c with c neither 0 nor 255: addresses that end like a network or a
// broadcast address are left out.
scoped_socket open_random_source(std::mt19937_64& random)
{
    std::uniform_int_distribution<unsigned> octet(0, 255);
    std::uniform_int_distribution<unsigned> last_octet(1, 254);
    const std::string address = "127." + std::to_string(octet(random)) + "." +
                                std::to_string(octet(random)) + "." +
                                std::to_string(last_octet(random));
    return blackbox::open_udp_socket(address.c_str(), 0);
}

}  // namespace

bool fill_pool(stranger_pool& pool, size_t size, std::mt19937_64& random)
{
    pool.sockets.clear();
    for (size_t i = 0; i < size; ++i) {
        pool.sockets.push_back(open_random_source(random));
        if (!pool.sockets.back().is_open()) return false;
    }
    return true;
}

int pick_stranger(stranger_pool& pool, std::mt19937_64& random)
{
    std::uniform_int_distribution<size_t> any_slot(0, pool.sockets.size() - 1);
    scoped_socket& source = pool.sockets[any_slot(random)];
    // One pick in four moves a source to a new address and port.
    if (std::uniform_int_distribution<int>(0, 3)(random) == 0) {
        scoped_socket fresh = open_random_source(random);
        if (fresh.is_open()) source = std::move(fresh);
    }
    return source.fd;
}

}  // namespace robustness
