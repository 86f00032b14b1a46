/*
 * Receives queued UDP datagrams along with the local address each was sent to, and sends from a
 * chosen local address. report_arrival_address has to run on the socket before datagrams arrive,
 * or their control data names no address. recvfrom_queued then fills an array of records, and the
 * arrival address of a record can go to sendto_from as the source. INADDR_ANY means "not known" on
 * both paths: a receive leaves it when it learned no address, and a send given it uses plain
 * sendto.
 */
#include "common/server_sockets.h"

#include <mswsock.h>

#include <cstddef>
#include <cstring>

namespace net {

// Windows lets a restarted server bind its port again without an option; SO_REUSEADDR would there
// let two sockets share the port.
void allow_quick_restart(SOCKET) {}

void report_arrival_address(SOCKET s)
{
    // The result is not looked at: without the option, datagrams still arrive and their arrival
    // address stays INADDR_ANY.
    const DWORD on = 1;
    ::setsockopt(s, IPPROTO_IP, IP_PKTINFO, reinterpret_cast<const char*>(&on), sizeof on);
}

namespace {

// As recvfrom; `arrival` also gets the local address that the datagram was
// sent to (INADDR_ANY when WSARecvMsg cannot be found).
int receive_with_arrival(SOCKET s, char* buffer, int length, int flags, sockaddr* from,
                         int* from_length, in_addr* arrival)
{
    // Set ahead of every return, so that the fallback, a failure or a message without IN_PKTINFO
    // leaves a defined value.
    arrival->s_addr = htonl(INADDR_ANY);
    // WSARecvMsg is an extension function, found through the socket.
    static LPFN_WSARECVMSG receive_message = nullptr;
    // A found pointer serves all later calls; after a failed lookup it is null and the next call
    // asks again.
    if (receive_message == nullptr) {
        GUID id = WSAID_WSARECVMSG;
        DWORD returned = 0;
        if (WSAIoctl(s, SIO_GET_EXTENSION_FUNCTION_POINTER, &id, sizeof id, &receive_message,
                     sizeof receive_message, &returned, nullptr, nullptr) != 0)
            receive_message = nullptr;
    }
    if (receive_message == nullptr) return ::recvfrom(s, buffer, length, flags, from, from_length);

    WSABUF data;
    data.len = static_cast<ULONG>(length);
    data.buf = buffer;
    // The buffer is walked through WSACMSGHDR pointers, hence the alignment.
    alignas(WSACMSGHDR) char control[WSA_CMSG_SPACE(sizeof(IN_PKTINFO))];
    WSAMSG message;
    std::memset(&message, 0, sizeof message);
    message.name = from;
    message.namelen = *from_length;
    message.lpBuffers = &data;
    message.dwBufferCount = 1;
    message.Control.len = sizeof control;
    message.Control.buf = control;
    message.dwFlags = static_cast<DWORD>(flags);
    DWORD received = 0;
    // A datagram longer than the buffer also ends here, with WSAEMSGSIZE, as it does with recvfrom
    // on Windows.
    if (receive_message(s, &message, &received, nullptr, nullptr) != 0) return SOCKET_ERROR;
    *from_length = message.namelen;
    for (WSACMSGHDR* header = WSA_CMSG_FIRSTHDR(&message); header != nullptr;
         header = WSA_CMSG_NXTHDR(&message, header)) {
        if (header->cmsg_level != IPPROTO_IP || header->cmsg_type != IP_PKTINFO) continue;
        IN_PKTINFO info;
        std::memcpy(&info, WSA_CMSG_DATA(header), sizeof info);
        *arrival = info.ipi_addr;
    }
    return static_cast<int>(received);
}

}  // namespace

// Returns the number of records filled, 0 when nothing waits. Datagram i starts at buffers + i *
// length: with a length of 1500 the third starts at byte 3000. A failed receive takes a record
// too, with SOCKET_ERROR as its length, so each length needs a check.
int recvfrom_queued(SOCKET s, char* buffers, int length, queued_datagram* datagrams, int count)
{
    if (count > MOST_QUEUED_DATAGRAMS) count = MOST_QUEUED_DATAGRAMS;
    int taken = 0;
    for (; taken < count; ++taken) {
        // The socket stays in blocking mode: a wait of no time tells whether
        // a datagram is queued, an empty one included.
        fd_set read_set;
        FD_ZERO(&read_set);
        FD_SET(s, &read_set);
        timeval no_wait = {0, 0};
        const int ready = ::select(0, &read_set, nullptr, nullptr, &no_wait);
        // Records already filled are handed over first; the error is returned only when there are
        // none.
        if (ready < 0) return taken > 0 ? taken : SOCKET_ERROR;
        if (ready == 0) break;
        queued_datagram& datagram = datagrams[taken];
        datagram.from_length = sizeof datagram.from;
        datagram.length = receive_with_arrival(
            s, buffers + static_cast<std::ptrdiff_t>(taken) * length, length, 0,
            reinterpret_cast<sockaddr*>(&datagram.from), &datagram.from_length, &datagram.arrival);
        // IN_PKTINFO holds the header's destination: a multicast group or
        // the limited broadcast address is no unicast one.
        const unsigned long destination = ntohl(datagram.arrival.s_addr);
        datagram.to_unicast = !IN_MULTICAST(destination) && destination != INADDR_BROADCAST;
    }
    return taken;
}

int sendto_from(SOCKET s, const char* buffer, int length, int flags, const sockaddr* to,
                int to_length, in_addr source)
{
    if (source.s_addr == htonl(INADDR_ANY))
        return ::sendto(s, buffer, length, flags, to, to_length);
    WSABUF data;
    data.len = static_cast<ULONG>(length);
    data.buf = const_cast<char*>(buffer);
    alignas(WSACMSGHDR) char control[WSA_CMSG_SPACE(sizeof(IN_PKTINFO))];
    std::memset(control, 0, sizeof control);
    WSAMSG message;
    std::memset(&message, 0, sizeof message);
    message.name = const_cast<sockaddr*>(to);
    message.namelen = to_length;
    message.lpBuffers = &data;
    message.dwBufferCount = 1;
    message.Control.len = sizeof control;
    message.Control.buf = control;
    // WSA_CMSG_FIRSTHDR reads Control.len and Control.buf, so both must be set by now.
    WSACMSGHDR* header = WSA_CMSG_FIRSTHDR(&message);
    header->cmsg_level = IPPROTO_IP;
    header->cmsg_type = IP_PKTINFO;
    // WSA_CMSG_LEN leaves out the trailing padding that WSA_CMSG_SPACE counts for the buffer.
    header->cmsg_len = WSA_CMSG_LEN(sizeof(IN_PKTINFO));
    IN_PKTINFO info;
    // A zero interface index leaves the choice of interface to the system.
    std::memset(&info, 0, sizeof info);
    info.ipi_addr = source;
    std::memcpy(WSA_CMSG_DATA(header), &info, sizeof info);
    DWORD sent = 0;
    if (WSASendMsg(s, &message, static_cast<DWORD>(flags), &sent, nullptr, nullptr) != 0)
        return SOCKET_ERROR;
    return static_cast<int>(sent);
}

}  // namespace net
