/*
 * Wraps the socket calls of the look so that its steps deal with a few outcomes instead of raw
 * error codes. INVALID_SOCKET marks a finished step: close_socket leaves that value behind, and
 * watch and ready_in skip it, so a closed socket drops out of the next wait by itself.
 */
#include "port_mapping_steps.h"

#include <cstring>

#include "common/icmp_errors.h"
#include "common/ipv4_address.h"

void close_socket(SOCKET& sock)
{
    if (sock != INVALID_SOCKET) net::closesocket(sock);
    sock = INVALID_SOCKET;
}

SOCKET connected_udp_socket(const endpoint_record& to)
{
    SOCKET sock = net::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (sock == INVALID_SOCKET) return sock;
    if (net::connect(sock, reinterpret_cast<const sockaddr*>(&to), ENDPOINT_RECORD_LENGTH) != 0)
        close_socket(sock);
    return sock;
}

bool send_on(SOCKET sock, const void* data, int length)
{
    if (net::send(sock, static_cast<const char*>(data), length, 0) >= 0) return true;
    // Any other failure counts as sent, like a datagram lost on the way.
    return !net::is_icmp_error(net::WSAGetLastError());
}

int receive_datagram(SOCKET sock, unsigned char (&buffer)[PORT_MAPPING_ANSWER_MAX],
                     endpoint_record& sender)
{
    std::memset(&sender, 0, sizeof sender);
    int sender_length = ENDPOINT_RECORD_LENGTH;
    const int received = net::recvfrom(sock, reinterpret_cast<char*>(buffer), sizeof buffer, 0,
                                       reinterpret_cast<sockaddr*>(&sender), &sender_length);
    if (received >= 0) return received;
    const int error = net::WSAGetLastError();
    // Winsock reports an oversized datagram as an error; 0 lets the caller drop it and keep
    // listening.
    if (net::is_message_too_long(error)) return 0;
    return net::is_icmp_error(error) ? -1 : -2;
}

void watch(SOCKET sock, fd_set& set, int& count)
{
    if (sock == INVALID_SOCKET) return;
    FD_SET(sock, &set);
    ++count;
}

bool ready_in(SOCKET sock, const fd_set& set)
{
    // FD_ISSET only reads the set, but Winsock's takes a non-const pointer.
    return sock != INVALID_SOCKET && FD_ISSET(sock, const_cast<fd_set*>(&set));
}

void settle(mapping_service& service, mapping_service_state state, const char* note)
{
    service.state = state;
    // Only the pointer is kept, so `note` must outlive the findings, as string literals do.
    service.note = note;
}

void settle_success(mapping_service& service, in_addr external)
{
    if (!names_unicast_host(external)) {
        settle(service, service_no_address, "answered success without a public address");
        return;
    }
    service.external = external;
    settle(service, service_answered, nullptr);
}
