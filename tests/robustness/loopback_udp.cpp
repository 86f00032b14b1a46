/*
 * Opens loopback UDP sockets that close themselves, reads a socket's state from the kernel's UDP
 * table, and keeps a pool of senders at random 127.x.x.x addresses. Each descriptor has one owner
 * at a time, and -1 marks an owner with nothing to close. A pool must be filled before a source is
 * picked from it; picking may replace a source, which closes its old socket.
 */
#include "loopback_udp.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

namespace robustness {

udp_socket::udp_socket(udp_socket&& other) noexcept : fd(other.fd), local(other.local)
{
    other.fd = -1;
}

udp_socket& udp_socket::operator=(udp_socket&& other) noexcept
{
    // Without this check a self-move would close the descriptor and then lose it.
    if (this != &other) {
        if (fd >= 0) ::close(fd);
        fd = other.fd;
        local = other.local;
        other.fd = -1;
    }
    return *this;
}

udp_socket::~udp_socket()
{
    if (fd >= 0) ::close(fd);
}

udp_socket open_udp_socket(in_addr_t address, unsigned short port)
{
    udp_socket result;
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) return result;
    sockaddr_in wanted{};
    wanted.sin_family = AF_INET;
    wanted.sin_port = htons(port);
    wanted.sin_addr.s_addr = address;
    // With port 0 the kernel picks the port during bind, so the real endpoint has to be read back
    // with getsockname.
    socklen_t length = sizeof result.local;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&wanted), sizeof wanted) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&result.local), &length) != 0) {
        ::close(fd);
        return result;
    }
    // Set only once everything has succeeded, so each early return hands back fd -1.
    result.fd = fd;
    return result;
}

udp_socket open_udp_socket(const char* address, unsigned short port)
{
    return open_udp_socket(::inet_addr(address), port);
}

void discard_waiting(int fd)
{
    unsigned char buffer[65536];
    // An empty datagram makes recv return 0, so only a negative result ends the loop.
    while (::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT) >= 0) {
    }
}

namespace {

udp_table_row read_udp_table(unsigned long inode)
{
    udp_table_row row;
    std::ifstream table("/proc/net/udp");
    std::string line;
    std::getline(table, line);  // the heading
    while (std::getline(table, line)) {
        // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt
        // uid timeout inode ref pointer drops
        std::istringstream fields(line);
        std::vector<std::string> field;
        for (std::string word; fields >> word;) field.push_back(word);
        // Counting from 0, the inode is field 9 and drops field 12, so a row needs at least 13
        // fields.
        if (field.size() < 13 || std::stoul(field[9]) != inode) continue;
        // Address, port and queue sizes are hexadecimal: "0100007F:11D7" gives port_start 9, and
        // "11D7" is port 4567.
        const size_t port_start = field[1].find(':') + 1;
        const size_t queue_start = field[4].find(':') + 1;
        row.found = true;
        row.local_port =
            static_cast<unsigned short>(std::stoul(field[1].substr(port_start), nullptr, 16));
        row.receive_queue = std::stoul(field[4].substr(queue_start), nullptr, 16);
        row.drops = std::stoul(field[12]);
        return row;
    }
    return row;
}

}  // namespace

udp_table_row find_udp_socket(unsigned long inode)
{
    udp_table_row row;
    for (int attempt = 0; attempt < 5 && !row.found; ++attempt) row = read_udp_table(inode);
    return row;
}

namespace {

// 127.a.b.c with c neither 0 nor 255: addresses that end like a network or a
// broadcast address are left out.
udp_socket open_random_source(std::mt19937_64& random)
{
    std::uniform_int_distribution<unsigned> octet(0, 255);
    std::uniform_int_distribution<unsigned> last_octet(1, 254);
    const unsigned address =
        (127u << 24) | (octet(random) << 16) | (octet(random) << 8) | last_octet(random);
    return open_udp_socket(htonl(address), 0);
}

}  // namespace

bool fill_pool(stranger_pool& pool, size_t size, std::mt19937_64& random)
{
    pool.sockets.clear();
    for (size_t i = 0; i < size; ++i) {
        pool.sockets.push_back(open_random_source(random));
        if (pool.sockets.back().fd < 0) return false;
    }
    return true;
}

int pick_stranger(stranger_pool& pool, std::mt19937_64& random)
{
    // The pool must not be empty, since size() - 1 would wrap around to a huge index.
    std::uniform_int_distribution<size_t> any_slot(0, pool.sockets.size() - 1);
    udp_socket& source = pool.sockets[any_slot(random)];
    // One pick in four moves a source to a new address and port.
    if (std::uniform_int_distribution<int>(0, 3)(random) == 0) {
        udp_socket fresh = open_random_source(random);
        // If no new socket can be opened, the old source stays in use. The returned descriptor
        // still belongs to the pool and may be closed by a later pick.
        if (fresh.fd >= 0) source = std::move(fresh);
    }
    return source.fd;
}

}  // namespace robustness
