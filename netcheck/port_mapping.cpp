#include "port_mapping.h"

#include <cstring>

#include "common/clock.h"
#include "common/default_gateway.h"
#include "common/icmp_errors.h"
#include "common/random.h"

namespace {

// RFC 6886 3.1: the first resend after 250 ms, then twice the last wait.
constexpr long long FIRST_RESEND_MICROSECONDS = 250000;

// A gateway is one hop away and answers within milliseconds; its first
// answers are waited for this long (the time-out when that is shorter), which
// covers a lost request, its resend and the answer to that. A check whose
// STUN tests end sooner (no NAT, or one that answers everything at once)
// then ends after this, not after the whole time-out.
constexpr long long GATEWAY_ANSWER_MICROSECONDS = 500000;

// A MAP of this lifetime lapses soon even when its deletion is lost.
constexpr unsigned long PCP_PROBE_LIFETIME_SECONDS = 30;
constexpr int PROTOCOL_UDP = 17;

void close_socket(SOCKET& sock)
{
    if (sock != INVALID_SOCKET) net::closesocket(sock);
    sock = INVALID_SOCKET;
}

// A UDP socket connected to `to`, so that only `to` can answer it and an
// ICMP port-unreachable answer shows in its next receive.
SOCKET connected_udp_socket(const endpoint_record& to)
{
    SOCKET sock = net::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (sock == INVALID_SOCKET) return sock;
    if (net::connect(sock, reinterpret_cast<const sockaddr*>(&to), ENDPOINT_RECORD_LENGTH) != 0)
        close_socket(sock);
    return sock;
}

// Sends on a connected socket. Returns false when the send reports an ICMP
// error that answered an earlier datagram: Linux hands a pending error to the
// next send or receive alike, so either may be the one to see it.
bool send_on(SOCKET sock, const void* data, int length)
{
    if (net::send(sock, static_cast<const char*>(data), length, 0) >= 0) return true;
    return !net::is_icmp_error(net::WSAGetLastError());
}

void settle(mapping_service& service, mapping_service_state state, const char* note)
{
    service.state = state;
    service.note = note;
}

const char PORT_5351_CLOSED[] = "nothing listens on port 5351";

void send_natpmp(port_mapping_probe& probe, long long now)
{
    unsigned char request[NATPMP_REQUEST_LENGTH];
    natpmp_external_address_request(request);
    note_send(probe.natpmp_resend, now);
    if (send_on(probe.natpmp_socket, request, sizeof request)) return;
    settle(probe.findings.natpmp, service_closed, PORT_5351_CLOSED);
    close_socket(probe.natpmp_socket);
}

void send_pcp(port_mapping_probe& probe, long long now)
{
    unsigned char request[PCP_MAP_LENGTH];
    pcp_write_map(probe.pcp_request, request);
    note_send(probe.pcp_resend, now);
    if (send_on(probe.pcp_socket, request, sizeof request)) return;
    if (probe.findings.pcp.state == service_silent)
        settle(probe.findings.pcp, service_closed, PORT_5351_CLOSED);
    close_socket(probe.pcp_socket);
}

void send_ssdp(port_mapping_probe& probe, long long now)
{
    char request[256];
    const int length = ssdp_search_request(request, sizeof request);
    in_addr group;
    group.s_addr = htonl(SSDP_GROUP);
    const endpoint_record to = endpoint_at(group, SSDP_PORT);
    if (probe.ssdp_socket != INVALID_SOCKET)
        net::sendto(probe.ssdp_socket, request, length, 0, reinterpret_cast<const sockaddr*>(&to),
                    ENDPOINT_RECORD_LENGTH);
    // The gateway is asked directly as well, which a gateway that does not
    // take part in multicast still answers.
    if (probe.ssdp_unicast_socket != INVALID_SOCKET &&
        !send_on(probe.ssdp_unicast_socket, request, length)) {
        settle(probe.findings.upnp, service_closed, "nothing listens on port 1900");
        close_socket(probe.ssdp_unicast_socket);
        close_socket(probe.ssdp_socket);
    }
    note_send(probe.ssdp_resend, now);
}

bool is_open(const mapping_service& service) { return service.state == service_silent; }

// Reads one datagram from a socket of the look. Returns its length; 0 when
// it was not one to read (too long, or nothing); -1 when the receive reports
// an ICMP error, which ends the protocol; -2 for any other failure.
int receive_datagram(SOCKET sock, unsigned char (&buffer)[PORT_MAPPING_ANSWER_MAX],
                     endpoint_record& sender)
{
    std::memset(&sender, 0, sizeof sender);
    int sender_length = ENDPOINT_RECORD_LENGTH;
    const int received = net::recvfrom(sock, reinterpret_cast<char*>(buffer), sizeof buffer, 0,
                                       reinterpret_cast<sockaddr*>(&sender), &sender_length);
    if (received >= 0) return received;
    const int error = net::WSAGetLastError();
    if (net::is_message_too_long(error)) return 0;
    return net::is_icmp_error(error) ? -1 : -2;
}

void read_natpmp(port_mapping_probe& probe)
{
    mapping_service& service = probe.findings.natpmp;
    unsigned char datagram[PORT_MAPPING_ANSWER_MAX];
    endpoint_record sender;
    const int received = receive_datagram(probe.natpmp_socket, datagram, sender);
    if (received < 0) {
        if (received == -1) settle(service, service_closed, PORT_5351_CLOSED);
        close_socket(probe.natpmp_socket);
        return;
    }
    natpmp_answer answer;
    const mapping_message_verdict verdict = natpmp_read_answer(datagram, received, answer);
    if (verdict == message_not_ours) return;
    if (verdict == message_malformed) {
        settle(service, service_garbled, "a malformed answer");
    } else if (answer.result_code != 0) {
        service.result_code = answer.result_code;
        settle(service, service_refused, natpmp_result_text(answer.result_code));
    } else {
        service.external = answer.external;
        settle(service, service_answered, nullptr);
    }
    close_socket(probe.natpmp_socket);
}

void read_pcp(port_mapping_probe& probe, long long now)
{
    mapping_service& service = probe.findings.pcp;
    port_mapping_findings& findings = probe.findings;
    unsigned char datagram[PORT_MAPPING_ANSWER_MAX];
    endpoint_record sender;
    const int received = receive_datagram(probe.pcp_socket, datagram, sender);
    if (received < 0) {
        if (received == -1 && is_open(service)) settle(service, service_closed, PORT_5351_CLOSED);
        close_socket(probe.pcp_socket);
        return;
    }
    pcp_answer answer;
    const mapping_message_verdict verdict =
        pcp_read_map_answer(datagram, received, probe.pcp_request, answer);
    if (verdict == message_not_ours) return;
    if (findings.pcp_mapping_made) {
        // The answer to the deletion (lifetime 0); a repeated answer to the
        // MAP itself still carries the lifetime granted.
        if (verdict == message_taken && answer.result_code == 0 && answer.lifetime_seconds == 0) {
            findings.pcp_mapping_deleted = true;
            close_socket(probe.pcp_socket);
        }
        return;
    }
    if (verdict == message_malformed) {
        settle(service, service_garbled, "a malformed answer");
        close_socket(probe.pcp_socket);
        return;
    }
    if (answer.result_code != 0) {
        service.result_code = answer.result_code;
        settle(service, service_refused,
               answer.version != 2 ? "speaks another version (NAT-PMP only)"
                                   : pcp_result_text(answer.result_code));
        close_socket(probe.pcp_socket);
        return;
    }
    if (answer.has_external) {
        service.external = answer.external;
        settle(service, service_answered, nullptr);
    } else {
        settle(service, service_refused, "granted a mapping without an IPv4 address");
    }
    // Granted: delete it at once, with the same nonce, protocol and port.
    findings.pcp_mapping_made = true;
    findings.pcp_lifetime_seconds = answer.lifetime_seconds;
    probe.pcp_request.lifetime_seconds = 0;
    probe.pcp_resend = schedule_from(now, FIRST_RESEND_MICROSECONDS);
    send_pcp(probe, now);
}

void start_http(port_mapping_probe& probe, const http_url& url)
{
    mapping_service& service = probe.findings.upnp;
    const endpoint_record to = endpoint_at(url.host, url.port);
    probe.http_received = 0;
    probe.http_socket = net::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (probe.http_socket == INVALID_SOCKET) {
        settle(service, service_garbled, "no TCP socket");
        return;
    }
    unsigned long non_blocking = 1;
    net::ioctlsocket(probe.http_socket, FIONBIO, &non_blocking);
    if (net::connect(probe.http_socket, reinterpret_cast<const sockaddr*>(&to),
                     ENDPOINT_RECORD_LENGTH) != 0 &&
        net::WSAGetLastError() != WSAEWOULDBLOCK) {
        settle(service, service_refused, "its HTTP port could not be reached");
        close_socket(probe.http_socket);
        return;
    }
    probe.http_connecting = true;
}

void read_ssdp(port_mapping_probe& probe, SOCKET& sock)
{
    mapping_service& service = probe.findings.upnp;
    unsigned char datagram[PORT_MAPPING_ANSWER_MAX];
    endpoint_record sender;
    const int received = receive_datagram(sock, datagram, sender);
    if (received < 0) {
        // Port unreachable from the gateway's port 1900: no SSDP there.
        if (received == -1 && &sock == &probe.ssdp_unicast_socket)
            settle(service, service_closed, "nothing listens on port 1900");
        close_socket(sock);
        return;
    }
    // Only the gateway's own answer counts: any other device on the link
    // may answer the group, and none of them is the router.
    if (received == 0 || sender.sin_addr.s_addr != probe.findings.gateway.s_addr) return;
    http_url location;
    const mapping_message_verdict verdict =
        ssdp_read_answer(reinterpret_cast<const char*>(datagram), received, location);
    if (verdict == message_not_ours) return;
    close_socket(probe.ssdp_socket);
    close_socket(probe.ssdp_unicast_socket);
    if (verdict == message_malformed) {
        settle(service, service_garbled, "an SSDP answer without a usable LOCATION");
        return;
    }
    // The description is fetched from the gateway itself and nowhere else.
    if (location.host.s_addr != probe.findings.gateway.s_addr) {
        settle(service, service_garbled, "an SSDP answer whose LOCATION names another host");
        return;
    }
    probe.upnp_location = location;
    start_http(probe, location);
}

// The connection of the HTTP step is up: sends its request.
void send_http_request(port_mapping_probe& probe)
{
    mapping_service& service = probe.findings.upnp;
    char request[2048];
    const int length =
        probe.upnp_soap
            ? upnp_external_address_request(probe.upnp_control, probe.findings.upnp_service,
                                            request, sizeof request)
            : http_get_request(probe.upnp_location, request, sizeof request);
    probe.http_connecting = false;
    // A fresh connection's send buffer takes a request of this size at once.
    if (length == 0 || net::send(probe.http_socket, request, length, 0) != length) {
        settle(service, service_garbled, "the HTTP request could not be sent");
        close_socket(probe.http_socket);
    }
}

void read_http(port_mapping_probe& probe)
{
    mapping_service& service = probe.findings.upnp;
    const int room = static_cast<int>(sizeof probe.http_buffer) - probe.http_received;
    const int received =
        net::recv(probe.http_socket, probe.http_buffer + probe.http_received, room, 0);
    if (received < 0) {
        settle(service, service_garbled, "the HTTP connection failed");
        close_socket(probe.http_socket);
        return;
    }
    probe.http_received += received;
    const bool closed = received == 0;
    int status = 0;
    const char* body = nullptr;
    int body_length = 0;
    const http_answer_state state =
        read_http_answer(probe.http_buffer, probe.http_received, closed, status, body, body_length);
    if (state == http_incomplete) {
        if (probe.http_received == static_cast<int>(sizeof probe.http_buffer)) {
            settle(service, service_garbled, "an HTTP answer too long to be read");
            close_socket(probe.http_socket);
        }
        return;
    }
    close_socket(probe.http_socket);
    if (state == http_refused) {
        service.result_code = status;
        if (status != 0 && status != 200)
            settle(service, service_refused,
                   probe.upnp_soap ? "refused GetExternalIPAddress" : "refused its description");
        else
            settle(service, service_garbled, "an HTTP answer that could not be read");
        return;
    }
    if (!probe.upnp_soap) {
        if (upnp_read_description(body, body_length, probe.upnp_location,
                                  probe.findings.upnp_service, probe.upnp_control) == 0) {
            settle(service, service_garbled, "no WAN connection service in its description");
            return;
        }
        probe.upnp_soap = true;
        start_http(probe, probe.upnp_control);
        return;
    }
    in_addr external;
    if (upnp_read_external_address(body, body_length, external) == 0) {
        settle(service, service_refused, "GetExternalIPAddress gave no address");
        return;
    }
    service.external = external;
    settle(service, service_answered, nullptr);
}

// A connect that has ended, or a socket with data, in `set`.
bool ready_in(SOCKET sock, const fd_set& set)
{
    return sock != INVALID_SOCKET && FD_ISSET(sock, const_cast<fd_set*>(&set));
}

void watch(SOCKET sock, fd_set& set, int& count)
{
    if (sock == INVALID_SOCKET) return;
    FD_SET(sock, &set);
    ++count;
}

}  // namespace

void start_port_mapping(port_mapping_probe& probe, const in_addr* given,
                        long long wait_microseconds)
{
    std::memset(&probe.findings, 0, sizeof probe.findings);
    probe.natpmp_socket = probe.pcp_socket = probe.ssdp_socket = INVALID_SOCKET;
    probe.ssdp_unicast_socket = probe.http_socket = INVALID_SOCKET;
    probe.upnp_soap = probe.http_connecting = false;
    port_mapping_findings& findings = probe.findings;
    const long long now = net::monotonic_microseconds();
    probe.wait = wait_microseconds;
    probe.deadline = now + wait_microseconds;
    probe.answer_deadline =
        now + (wait_microseconds < GATEWAY_ANSWER_MICROSECONDS ? wait_microseconds
                                                               : GATEWAY_ANSWER_MICROSECONDS);
    if (given != nullptr) {
        findings.gateway = *given;
        findings.gateway_known = findings.gateway_given = true;
    } else {
        findings.gateway_known = default_gateway(findings.gateway) == 1;
    }
    if (!findings.gateway_known) return;

    const endpoint_record mapping_server = endpoint_at(findings.gateway, PORT_MAPPING_SERVER_PORT);
    probe.natpmp_socket = connected_udp_socket(mapping_server);
    probe.pcp_socket = connected_udp_socket(mapping_server);
    // A gateway named on the command line is asked alone, never the group.
    if (given == nullptr) probe.ssdp_socket = net::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    probe.ssdp_unicast_socket = connected_udp_socket(endpoint_at(findings.gateway, SSDP_PORT));

    if (probe.natpmp_socket != INVALID_SOCKET) {
        findings.natpmp.state = service_silent;
        probe.natpmp_resend = schedule_from(now, FIRST_RESEND_MICROSECONDS);
        send_natpmp(probe, now);
    }
    // PCP names the client by its own address, which the gateway compares
    // with the request's source (a NAT between them answers ADDRESS_MISMATCH).
    endpoint_record local;
    std::memset(&local, 0, sizeof local);
    int local_length = ENDPOINT_RECORD_LENGTH;
    if (probe.pcp_socket != INVALID_SOCKET &&
        net::getsockname(probe.pcp_socket, reinterpret_cast<sockaddr*>(&local), &local_length) ==
            0 &&
        net::random_bytes(probe.pcp_request.nonce.bytes, PCP_NONCE_LENGTH) == 0) {
        // The mapping asked for is of this very socket's port, which nothing
        // else uses and which closes at the end of the look.
        probe.pcp_request.client = local.sin_addr;
        probe.pcp_request.protocol = PROTOCOL_UDP;
        probe.pcp_request.internal_port = ntohs(local.sin_port);
        probe.pcp_request.lifetime_seconds = PCP_PROBE_LIFETIME_SECONDS;
        findings.pcp.state = service_silent;
        probe.pcp_resend = schedule_from(now, FIRST_RESEND_MICROSECONDS);
        send_pcp(probe, now);
    } else {
        close_socket(probe.pcp_socket);
    }
    if (probe.ssdp_socket != INVALID_SOCKET || probe.ssdp_unicast_socket != INVALID_SOCKET) {
        findings.upnp.state = service_silent;
        probe.ssdp_resend = schedule_from(now, FIRST_RESEND_MICROSECONDS);
        send_ssdp(probe, now);
    }
}

void finish_port_mapping(port_mapping_probe& probe, port_mapping_findings& findings)
{
    port_mapping_findings& found = probe.findings;
    const long long entry = net::monotonic_microseconds();
    const bool late = entry >= probe.answer_deadline;
    if (entry >= probe.deadline) probe.deadline = entry + probe.wait;
    for (int pass = 0;; ++pass) {
        const long long now = net::monotonic_microseconds();
        // A gateway that has not answered by then is not waited for; late,
        // only what is already queued is taken.
        if ((late && pass > 0) || (!late && now >= probe.answer_deadline)) {
            close_socket(probe.natpmp_socket);
            close_socket(probe.ssdp_socket);
            close_socket(probe.ssdp_unicast_socket);
            if (!found.pcp_mapping_made) close_socket(probe.pcp_socket);
        }
        const bool pcp_open = probe.pcp_socket != INVALID_SOCKET;
        const bool ssdp_open =
            probe.ssdp_socket != INVALID_SOCKET || probe.ssdp_unicast_socket != INVALID_SOCKET;
        if (now >= probe.deadline) break;
        if (probe.natpmp_socket == INVALID_SOCKET && !pcp_open && !ssdp_open &&
            probe.http_socket == INVALID_SOCKET)
            break;
        // A closed port 1900 ends SSDP, whatever the group may still bring.
        if (found.upnp.state == service_closed) close_socket(probe.ssdp_socket);

        long long wake = probe.deadline;
        if (!late && probe.answer_deadline < wake) wake = probe.answer_deadline;
        if (probe.natpmp_socket != INVALID_SOCKET) {
            if (!late && send_due(probe.natpmp_resend, now)) send_natpmp(probe, now);
            if (probe.natpmp_resend.next_send < wake) wake = probe.natpmp_resend.next_send;
        }
        if (pcp_open) {
            if ((!late || found.pcp_mapping_made) && send_due(probe.pcp_resend, now))
                send_pcp(probe, now);
            if (probe.pcp_resend.next_send < wake) wake = probe.pcp_resend.next_send;
        }
        if (ssdp_open) {
            if (!late && send_due(probe.ssdp_resend, now)) send_ssdp(probe, now);
            if (probe.ssdp_resend.next_send < wake) wake = probe.ssdp_resend.next_send;
        }

        fd_set read_set;
        fd_set write_set;
        fd_set failure_set;
        FD_ZERO(&read_set);
        FD_ZERO(&write_set);
        FD_ZERO(&failure_set);
        int watched = 0;
        int writes = 0;
        watch(probe.natpmp_socket, read_set, watched);
        watch(probe.pcp_socket, read_set, watched);
        watch(probe.ssdp_socket, read_set, watched);
        watch(probe.ssdp_unicast_socket, read_set, watched);
        if (probe.http_socket != INVALID_SOCKET) {
            if (probe.http_connecting) {
                watch(probe.http_socket, write_set, writes);
                watch(probe.http_socket, failure_set, writes);
            } else {
                watch(probe.http_socket, read_set, watched);
            }
        }
        timeval wait = net::time_until(wake);
        const int ready =
            net::select(0, watched > 0 ? &read_set : nullptr, writes > 0 ? &write_set : nullptr,
                        writes > 0 ? &failure_set : nullptr, &wait);
        if (ready < 0) break;
        if (ready == 0) continue;

        const long long arrival = net::monotonic_microseconds();
        if (ready_in(probe.natpmp_socket, read_set)) read_natpmp(probe);
        if (ready_in(probe.pcp_socket, read_set)) read_pcp(probe, arrival);
        if (ready_in(probe.ssdp_socket, read_set)) read_ssdp(probe, probe.ssdp_socket);
        if (ready_in(probe.ssdp_unicast_socket, read_set))
            read_ssdp(probe, probe.ssdp_unicast_socket);
        if (probe.http_socket != INVALID_SOCKET) {
            if (probe.http_connecting && ready_in(probe.http_socket, failure_set)) {
                settle(found.upnp, service_refused, "its HTTP port refused the connection");
                close_socket(probe.http_socket);
            } else if (probe.http_connecting && ready_in(probe.http_socket, write_set)) {
                send_http_request(probe);
            } else if (!probe.http_connecting && ready_in(probe.http_socket, read_set)) {
                read_http(probe);
            }
        }
    }

    // A granted mapping whose deletion went unconfirmed is asked to go once
    // more; it lapses after its short lifetime anyway.
    if (found.pcp_mapping_made && !found.pcp_mapping_deleted && probe.pcp_socket != INVALID_SOCKET)
        send_pcp(probe, net::monotonic_microseconds());
    if (found.upnp.state == service_silent && probe.upnp_location.port != 0)
        settle(found.upnp, service_garbled,
               "answered SSDP, but its HTTP steps did not end in time");
    close_socket(probe.natpmp_socket);
    close_socket(probe.pcp_socket);
    close_socket(probe.ssdp_socket);
    close_socket(probe.ssdp_unicast_socket);
    close_socket(probe.http_socket);
    findings = found;
}
