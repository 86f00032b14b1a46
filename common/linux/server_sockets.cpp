#include "common/server_sockets.h"

#include <sys/uio.h>

#include <cstddef>
#include <cstring>

namespace net {

void allow_quick_restart(SOCKET s)
{
    // Plain SO_REUSEADDR: Linux still refuses a second listener on the port,
    // so a running server keeps its port.
    const int on = 1;
    ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
}

void report_arrival_address(SOCKET s)
{
    const int on = 1;
    ::setsockopt(s, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
}

int recvfrom_queued(SOCKET s, char* buffers, int length, queued_datagram* datagrams, int count)
{
    // One call takes them all: a receive call per datagram is most of the
    // cost of draining a flood.
    constexpr int MOST = MOST_QUEUED_DATAGRAMS;
    if (count > MOST) count = MOST;
    mmsghdr headers[MOST];
    iovec data[MOST];
    alignas(cmsghdr) char control[MOST][CMSG_SPACE(sizeof(in_pktinfo))];
    std::memset(headers, 0, sizeof headers);
    for (int i = 0; i < count; ++i) {
        data[i].iov_base = buffers + static_cast<std::ptrdiff_t>(i) * length;
        data[i].iov_len = static_cast<size_t>(length);
        msghdr& message = headers[i].msg_hdr;
        message.msg_name = &datagrams[i].from;
        message.msg_namelen = sizeof datagrams[i].from;
        message.msg_iov = &data[i];
        message.msg_iovlen = 1;
        message.msg_control = control[i];
        message.msg_controllen = sizeof control[i];
    }
    // MSG_TRUNC: the real length of a datagram longer than its buffer.
    const int taken =
        ::recvmmsg(s, headers, static_cast<unsigned int>(count), MSG_DONTWAIT | MSG_TRUNC, nullptr);
    if (taken < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : SOCKET_ERROR;
    for (int i = 0; i < taken; ++i) {
        msghdr& message = headers[i].msg_hdr;
        queued_datagram& datagram = datagrams[i];
        datagram.from_length = static_cast<int>(message.msg_namelen);
        datagram.length = headers[i].msg_len > static_cast<unsigned int>(length)
                              ? SOCKET_ERROR
                              : static_cast<int>(headers[i].msg_len);
        datagram.arrival.s_addr = htonl(INADDR_ANY);
        datagram.to_unicast = true;
        for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr;
             header = CMSG_NXTHDR(&message, header)) {
            if (header->cmsg_level != IPPROTO_IP || header->cmsg_type != IP_PKTINFO) continue;
            in_pktinfo info;
            std::memcpy(&info, CMSG_DATA(header), sizeof info);
            datagram.arrival = info.ipi_spec_dst;
            // Linux gives the header's destination as the address to answer
            // from only when it is a local unicast one; for a broadcast or
            // multicast datagram it names a unicast address of the host.
            datagram.to_unicast = info.ipi_spec_dst.s_addr == info.ipi_addr.s_addr;
        }
    }
    return taken;
}

int sendto_from(SOCKET s, const char* buffer, int length, int flags, const sockaddr* to,
                int to_length, in_addr source)
{
    if (source.s_addr == htonl(INADDR_ANY)) return sendto(s, buffer, length, flags, to, to_length);
    iovec data = {const_cast<char*>(buffer), static_cast<size_t>(length)};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))];
    std::memset(control, 0, sizeof control);
    msghdr message;
    std::memset(&message, 0, sizeof message);
    message.msg_name = const_cast<sockaddr*>(to);
    message.msg_namelen = static_cast<socklen_t>(to_length);
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = IPPROTO_IP;
    header->cmsg_type = IP_PKTINFO;
    header->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
    in_pktinfo info;
    std::memset(&info, 0, sizeof info);
    info.ipi_spec_dst = source;
    std::memcpy(CMSG_DATA(header), &info, sizeof info);
    return static_cast<int>(::sendmsg(s, &message, flags | MSG_NOSIGNAL));
}

}  // namespace net
