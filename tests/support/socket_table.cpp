/*
 * Reads the kernel's text tables under /proc/net afresh on each call, so an answer is a snapshot
 * that may be old a moment later. TCP rows are counted by port and state, while UDP rows go
 * through one search that takes a picker, by port or by inode. To follow one process's UDP socket,
 * take its inodes from socket_inodes and look each up by inode. A table that cannot be opened
 * gives the same answer as one without a match.
 */
#include "socket_table.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace blackbox {

namespace {

// One row of /proc/net/tcp or /proc/net/udp, the fields that matter here.
struct table_row {
    unsigned int local_port = 0;
    unsigned int state = 0;
    unsigned long receive_queue = 0;
    unsigned long inode = 0;
    unsigned long drops = 0;  // the UDP table's last field; the TCP table has others there
};

// Reads the next row; false at the end of the table.
bool read_row(std::FILE* table, table_row& row)
{
    char line[512];
    if (std::fgets(line, sizeof line, table) == nullptr) return false;
    // Clears the previous row's values, since sscanf leaves alone the fields it does not reach.
    row = table_row{};
    // sl: local rem st tx:rx tr:when retrnsmt uid timeout inode ref pointer drops
    std::sscanf(line, " %*u: %*x:%x %*x:%*x %x %*x:%lx %*x:%*x %*x %*u %*d %lu %*d %*x %lu",
                &row.local_port, &row.state, &row.receive_queue, &row.inode, &row.drops);
    return true;
}

std::FILE* open_table(const char* path)
{
    std::FILE* table = std::fopen(path, "r");
    if (table == nullptr) return nullptr;
    char header[512];
    // Drops the column titles, so that read_row sees only socket rows.
    if (std::fgets(header, sizeof header, table) == nullptr) {
        std::fclose(table);
        return nullptr;
    }
    return table;
}

}  // namespace

int count_tcp_sockets(unsigned short local_port, int state)
{
    std::FILE* table = open_table("/proc/net/tcp");
    if (table == nullptr) return 0;
    int count = 0;
    table_row row;
    while (read_row(table, row))
        if (row.local_port == local_port && static_cast<int>(row.state) == state) ++count;
    std::fclose(table);
    return count;
}

namespace {

udp_socket_state state_of(const table_row& row)
{
    udp_socket_state state;
    state.found = true;
    state.local_port = static_cast<unsigned short>(row.local_port);
    state.receive_queue = row.receive_queue;
    state.drops = row.drops;
    return state;
}

// Returns the first IPv4 UDP socket of the table that `wanted` picks.
template <typename Picker>
udp_socket_state find_udp_row(const Picker& wanted)
{
    std::FILE* table = open_table("/proc/net/udp");
    if (table == nullptr) return {};
    udp_socket_state found;
    table_row row;
    while (read_row(table, row)) {
        if (!wanted(row)) continue;
        found = state_of(row);
        break;
    }
    std::fclose(table);
    return found;
}

}  // namespace

udp_socket_state find_udp_socket(unsigned short local_port)
{
    return find_udp_row([&](const table_row& row) { return row.local_port == local_port; });
}

// Reads the table up to five times without a pause and stops at the first hit.
udp_socket_state find_udp_socket_by_inode(unsigned long inode)
{
    udp_socket_state found;
    for (int attempt = 0; attempt < 5 && !found.found; ++attempt)
        found = find_udp_row([&](const table_row& row) { return row.inode == inode; });
    return found;
}

std::vector<unsigned long> socket_inodes(pid_t pid)
{
    std::vector<unsigned long> inodes;
    const std::string fd_folder = "/proc/" + std::to_string(pid) + "/fd";
    DIR* folder = ::opendir(fd_folder.c_str());
    if (folder == nullptr) return inodes;
    while (const dirent* entry = ::readdir(folder)) {
        // readlink adds no terminator; the zero fill and the spare last byte supply it.
        char target[64] = {};
        const std::string link = fd_folder + "/" + entry->d_name;
        // Skips "." and "..", which are not links, and descriptors closed since the folder was
        // read.
        if (::readlink(link.c_str(), target, sizeof target - 1) < 0) continue;
        unsigned long inode = 0;
        // A target such as "socket:[12345]" yields 12345; files and pipes do not match.
        if (std::sscanf(target, "socket:[%lu]", &inode) == 1) inodes.push_back(inode);
    }
    ::closedir(folder);
    return inodes;
}

// TCP connections in other states, such as TIME_WAIT, do not count as taking the port.
bool port_is_free(unsigned short port)
{
    return count_tcp_sockets(port, TCP_STATE_LISTEN) == 0 && !find_udp_socket(port).found;
}

}  // namespace blackbox
