#include "ipv4_address.h"

address_kind kind_of_address(in_addr address)
{
    const unsigned long ip = ntohl(address.s_addr);
    if (ip >> 24 == 0) return address_kind::this_network;
    if (ip == 0xffffffffUL) return address_kind::limited_broadcast;
    if (ip >> 28 == 0xe) return address_kind::multicast;
    if (ip >> 28 == 0xf) return address_kind::reserved;
    return address_kind::unicast;
}

bool names_unicast_host(in_addr address)
{
    return kind_of_address(address) == address_kind::unicast;
}

int read_dotted_quad(const char* text, int length, in_addr& address)
{
    unsigned long value = 0;
    int at = 0;
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (at >= length || text[at] != '.') return 0;
            ++at;
        }
        const int begin = at;
        unsigned long number = 0;
        while (at < length && at - begin < 3 && text[at] >= '0' && text[at] <= '9')
            number = number * 10 + static_cast<unsigned long>(text[at++] - '0');
        if (at == begin || number > 255 || (text[begin] == '0' && at - begin > 1)) return 0;
        value = value << 8 | number;
    }
    if (at != length) return 0;
    address.s_addr = htonl(static_cast<unsigned int>(value));
    return 1;
}

int read_port_text(const char* text, int length, unsigned short& port)
{
    if (length <= 0) return 0;
    long value = 0;
    for (int at = 0; at < length; ++at) {
        if (text[at] < '0' || text[at] > '9') return 0;
        value = value * 10 + (text[at] - '0');
        // Stops before any count of digits can overflow.
        if (value > 65535) return 0;
    }
    if (value == 0) return 0;
    port = static_cast<unsigned short>(value);
    return 1;
}
