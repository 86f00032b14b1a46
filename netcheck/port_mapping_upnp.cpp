// UPnP IGD's steps in the port-mapping look: the SSDP search, then over HTTP
// the device description and the SOAP action, each on a fresh connection to
// the gateway.
#include "port_mapping_steps.h"

#include <cstring>

namespace {

// Shared by send_ssdp and read_ssdp, since the same ICMP error may surface in either.
const char PORT_1900_CLOSED[] = "nothing listens on port 1900";

// Begins one HTTP exchange without waiting for it, and runs up to twice in a look: for the
// description, then for the SOAP action. Any earlier HTTP socket must be closed by then, because
// the handle is overwritten here.
void start_http(port_mapping_probe& probe, const http_url& url)
{
    mapping_service& service = probe.findings.upnp;
    const endpoint_record to = endpoint_at(url.host, url.port);
    // Starts the buffer and the reader afresh; otherwise the SOAP answer would be appended to the
    // description's bytes and parsed with them.
    probe.http_received = 0;
    http_reader_start(probe.http_answer);
    probe.http_socket = net::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (probe.http_socket == INVALID_SOCKET) {
        settle(service, service_garbled, "no TCP socket");
        return;
    }
    // Non-blocking, so that connect returns at once and the other protocols are served while this
    // one connects.
    unsigned long non_blocking = 1;
    net::ioctlsocket(probe.http_socket, FIONBIO, &non_blocking);
    if (net::connect(probe.http_socket, reinterpret_cast<const sockaddr*>(&to),
                     ENDPOINT_RECORD_LENGTH) != 0 &&
        net::WSAGetLastError() != WSAEWOULDBLOCK) {
        settle(service, service_refused, "its HTTP port could not be reached");
        close_socket(probe.http_socket);
        return;
    }
    // Set even if connect succeeded at once: a connected socket is writable, so the next wait
    // leads to send_http_request either way.
    probe.http_connecting = true;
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
    // From here on watch_http waits for the answer to read and no longer for the connection.
    probe.http_connecting = false;
    // A fresh connection's send buffer takes a request of this size at once.
    if (length == 0 || net::send(probe.http_socket, request, length, 0) != length) {
        settle(service, service_garbled, "the HTTP request could not be sent");
        close_socket(probe.http_socket);
    }
}

// A complete answer to the HTTP step: the description leads to the SOAP
// action, whose answer holds the public address.
void take_http_body(port_mapping_probe& probe, const char* body, int body_length)
{
    mapping_service& service = probe.findings.upnp;
    if (!probe.upnp_soap) {
        if (upnp_read_description(body, body_length, probe.upnp_location,
                                  probe.findings.upnp_service, probe.upnp_control) == 0) {
            settle(service, service_garbled, "no WAN connection service in its description");
            return;
        }
        // Set before the connection starts, because send_http_request and this function both
        // choose their step by it. The service and control URL just read from the description go
        // into that request.
        probe.upnp_soap = true;
        start_http(probe, probe.upnp_control);
        return;
    }
    in_addr external;
    if (upnp_read_external_address(body, body_length, external) == 0) {
        settle(service, service_refused, "GetExternalIPAddress gave no address");
        return;
    }
    settle_success(service, external);
}

// Takes what has arrived, appends it to the buffer and hands the whole of it to the reader again,
// until the answer is complete, broken or too long.
void read_http(port_mapping_probe& probe)
{
    mapping_service& service = probe.findings.upnp;
    // Never 0: a full buffer that is still incomplete closes the socket below. With no room recv
    // would return 0, which would pass for the end of the connection. Example: 30000 bytes held
    // leave room for 2768.
    const int room = static_cast<int>(sizeof probe.http_buffer) - probe.http_received;
    const int received =
        net::recv(probe.http_socket, probe.http_buffer + probe.http_received, room, 0);
    if (received < 0) {
        settle(service, service_garbled, "the HTTP connection failed");
        close_socket(probe.http_socket);
        return;
    }
    probe.http_received += received;
    int status = 0;
    const char* body = nullptr;
    int body_length = 0;
    const http_answer_state state =
        read_http_answer(probe.http_answer, probe.http_buffer, probe.http_received, received == 0,
                         status, body, body_length);
    if (state == http_incomplete) {
        if (probe.http_received == static_cast<int>(sizeof probe.http_buffer)) {
            settle(service, service_garbled, "an HTTP answer too long to be read");
            close_socket(probe.http_socket);
        }
        return;
    }
    // Closed before the body is taken, because take_http_body may open the SOAP connection in the
    // same `http_socket`; closing afterwards would end that new one.
    close_socket(probe.http_socket);
    if (state == http_complete) {
        take_http_body(probe, body, body_length);
        return;
    }
    service.result_code = status;
    // Example: status 500 settles as refused, with 500 as its result code; status 200 with an
    // unreadable answer, or no status at all, settles as garbled.
    if (status != 0 && status != 200)
        settle(service, service_refused,
               probe.upnp_soap ? "refused GetExternalIPAddress" : "refused its description");
    else
        settle(service, service_garbled, "an HTTP answer that could not be read");
}

}  // namespace

void send_ssdp(port_mapping_probe& probe, long long now)
{
    char request[256];
    const int length = ssdp_search_request(request, sizeof request);
    in_addr group;
    group.s_addr = htonl(SSDP_GROUP);
    const endpoint_record to = endpoint_at(group, SSDP_PORT);
    // The result is ignored: a search that did not leave is like a lost one, and the direct
    // request below may still be answered.
    if (probe.ssdp_socket != INVALID_SOCKET)
        net::sendto(probe.ssdp_socket, request, length, 0, reinterpret_cast<const sockaddr*>(&to),
                    ENDPOINT_RECORD_LENGTH);
    // The gateway is asked directly as well, which a gateway that does not
    // take part in multicast still answers.
    if (probe.ssdp_unicast_socket != INVALID_SOCKET &&
        !send_on(probe.ssdp_unicast_socket, request, length)) {
        settle(probe.findings.upnp, service_closed, PORT_1900_CLOSED);
        close_socket(probe.ssdp_unicast_socket);
        close_socket(probe.ssdp_socket);
    }
    note_send(probe.ssdp_resend, now);
}

// `sock` must be the probe's own member and not a copy: its address tells the two sockets apart
// below, and closing it has to mark the member closed.
void read_ssdp(port_mapping_probe& probe, SOCKET& sock)
{
    mapping_service& service = probe.findings.upnp;
    unsigned char datagram[PORT_MAPPING_ANSWER_MAX];
    endpoint_record sender;
    const int received = receive_datagram(sock, datagram, sender);
    if (received < 0) {
        // Port unreachable from the gateway's port 1900: no SSDP there.
        if (received == -1 && &sock == &probe.ssdp_unicast_socket)
            settle(service, service_closed, PORT_1900_CLOSED);
        // Only the failing socket is closed, so an answer on the other one can still be taken and
        // replaces the outcome set here.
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
    // The first answer of the gateway ends the search on both sockets; a second one, to the group
    // or to a resent request, would otherwise start HTTP again in the middle of an exchange.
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

void watch_http(const port_mapping_probe& probe, fd_set& read_set, fd_set& write_set,
                fd_set& failure_set, int& reads, int& writes)
{
    if (probe.http_socket == INVALID_SOCKET) return;
    if (!probe.http_connecting) {
        watch(probe.http_socket, read_set, reads);
        return;
    }
    // While connecting, success shows as writable and, on Winsock, a refusal shows in the failure
    // set, so both are watched. Each adds to `writes`, which this one socket therefore raises by
    // two.
    watch(probe.http_socket, write_set, writes);
    watch(probe.http_socket, failure_set, writes);
}

void serve_http(port_mapping_probe& probe, const fd_set& read_set, const fd_set& write_set,
                const fd_set& failure_set)
{
    if (probe.http_socket == INVALID_SOCKET) return;
    // The failure set is looked at first, so a failed connection is never sent a request. One wait
    // brings at most one step: after the request is sent, its answer is read in a later wait.
    if (probe.http_connecting && ready_in(probe.http_socket, failure_set)) {
        settle(probe.findings.upnp, service_refused, "its HTTP port refused the connection");
        close_socket(probe.http_socket);
    } else if (probe.http_connecting && ready_in(probe.http_socket, write_set)) {
        send_http_request(probe);
    } else if (!probe.http_connecting && ready_in(probe.http_socket, read_set)) {
        read_http(probe);
    }
}
