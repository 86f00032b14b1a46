#include "socket_table.h"

#include <cstdio>

namespace blackbox {

namespace {

// One row of /proc/net/tcp or /proc/net/udp, the fields that matter here.
struct table_row {
    unsigned int local_port = 0;
    unsigned int state = 0;
    unsigned long receive_queue = 0;
    unsigned long drops = 0;  // the UDP table's last field; the TCP table has others there
};

// Reads the next row; false at the end of the table.
bool read_row(std::FILE* table, table_row& row)
{
    char line[512];
    if (std::fgets(line, sizeof line, table) == nullptr) return false;
    // sl: local rem st tx:rx tr:when retrnsmt uid timeout inode ref pointer drops
    std::sscanf(line, " %*u: %*x:%x %*x:%*x %x %*x:%lx %*x:%*x %*x %*u %*d %*u %*d %*x %lu",
                &row.local_port, &row.state, &row.receive_queue, &row.drops);
    return true;
}

std::FILE* open_table(const char* path)
{
    std::FILE* table = std::fopen(path, "r");
    if (table == nullptr) return nullptr;
    char header[512];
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

udp_socket_state find_udp_socket(unsigned short local_port)
{
    udp_socket_state found;
    std::FILE* table = open_table("/proc/net/udp");
    if (table == nullptr) return found;
    table_row row;
    while (read_row(table, row)) {
        if (row.local_port != local_port) continue;
        found.found = true;
        found.receive_queue = row.receive_queue;
        found.drops = row.drops;
        break;
    }
    std::fclose(table);
    return found;
}

bool port_is_free(unsigned short port)
{
    return count_tcp_sockets(port, TCP_STATE_LISTEN) == 0 && !find_udp_socket(port).found;
}

}  // namespace blackbox
