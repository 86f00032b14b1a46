#include "port_mapping.h"

#include <cstring>

#include "common/clock.h"
#include "common/default_gateway.h"
#include "common/random.h"
#include "netcheck/port_mapping_steps.h"

namespace {

// RFC 6886 3.1: the first resend after 250 ms, then twice the last wait.
constexpr long long FIRST_RESEND_MICROSECONDS = 250000;

// A gateway is one hop away and answers within milliseconds; its first
// answers are waited for this long (the time-out when that is shorter), which
// covers a lost request, its resend and the answer to that. A check whose
// STUN tests end sooner (no NAT, or one that answers everything at once)
// then ends after this, not after the whole time-out.
constexpr long long GATEWAY_ANSWER_MICROSECONDS = 500000;

// When the STUN tests ran past that wait, what is still unanswered is sent
// once more and its answer waited for this long: many times a gateway's
// round trip, and little beside a check that has waited a time-out already.
constexpr long long LATE_ANSWER_MICROSECONDS = 50000;

// A MAP of this lifetime lapses soon even when its deletion is lost.
constexpr unsigned long PCP_PROBE_LIFETIME_SECONDS = 30;
constexpr int PROTOCOL_UDP = 17;

const char PORT_5351_CLOSED[] = "nothing listens on port 5351";

bool is_silent(const mapping_service& service) { return service.state == service_silent; }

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
    // An ICMP error on the deletion leaves what the MAP's answer said.
    if (is_silent(probe.findings.pcp)) settle(probe.findings.pcp, service_closed, PORT_5351_CLOSED);
    close_socket(probe.pcp_socket);
}

// From now on the request is the deletion of whatever the MAP made (the same
// nonce, protocol and port, lifetime 0), sent at once and then resent.
void start_pcp_deletion(port_mapping_probe& probe, long long now)
{
    if (probe.pcp_deleting || probe.pcp_socket == INVALID_SOCKET) return;
    probe.pcp_deleting = true;
    probe.pcp_request.lifetime_seconds = 0;
    probe.pcp_resend = schedule_from(now, FIRST_RESEND_MICROSECONDS);
    send_pcp(probe, now);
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
        settle_success(service, answer.external);
    }
    close_socket(probe.natpmp_socket);
}

// A success of the MAP or of its deletion. A grant after the wait for first
// answers reads as late; the deletion is then out already.
void take_pcp_success(port_mapping_probe& probe, const pcp_answer& answer, long long now)
{
    port_mapping_findings& findings = probe.findings;
    mapping_service& service = findings.pcp;
    const bool deletion = answer.lifetime_seconds == 0;
    if (deletion) {
        findings.pcp_mapping_deleted = true;
        close_socket(probe.pcp_socket);
    } else {
        findings.pcp_mapping_made = true;
        findings.pcp_lifetime_seconds = answer.lifetime_seconds;
    }
    if (is_silent(service)) {
        if (!answer.has_external)
            settle(service, service_refused, "granted a mapping without an IPv4 address");
        else
            settle_success(service, answer.external);
        if (probe.first_answers_over)
            settle(service, service_late, "only after the wait for first answers");
    }
    if (!deletion) start_pcp_deletion(probe, now);
}

void read_pcp(port_mapping_probe& probe, long long now)
{
    mapping_service& service = probe.findings.pcp;
    unsigned char datagram[PORT_MAPPING_ANSWER_MAX];
    endpoint_record sender;
    const int received = receive_datagram(probe.pcp_socket, datagram, sender);
    if (received < 0) {
        if (received == -1 && is_silent(service)) settle(service, service_closed, PORT_5351_CLOSED);
        close_socket(probe.pcp_socket);
        return;
    }
    pcp_answer answer;
    const mapping_message_verdict verdict =
        pcp_read_map_answer(datagram, received, probe.pcp_request, answer);
    if (verdict == message_not_ours) return;
    if (verdict == message_taken && answer.result_code == 0) {
        take_pcp_success(probe, answer, now);
        return;
    }
    // A refusal or a broken answer, once something has been granted, says
    // nothing more of the grant; before, it ends PCP.
    if (!is_silent(service)) return;
    if (verdict == message_malformed) {
        settle(service, service_garbled, "a malformed answer");
    } else {
        service.result_code = answer.result_code;
        settle(service, service_refused,
               answer.version != 2 ? "speaks another version (NAT-PMP only)"
                                   : pcp_result_text(answer.result_code));
    }
    close_socket(probe.pcp_socket);
}

// The wait for first answers is over: a gateway that has not answered is not
// waited for, but a MAP that may have been granted unseen is deleted, and
// that socket stays open for a late grant while the look goes on.
void end_first_answers(port_mapping_probe& probe, long long now)
{
    probe.first_answers_over = true;
    close_socket(probe.natpmp_socket);
    close_socket(probe.ssdp_socket);
    close_socket(probe.ssdp_unicast_socket);
    start_pcp_deletion(probe, now);
}

// Sends what is due; returns when the look next has to act on its own.
long long send_due_requests(port_mapping_probe& probe, long long now)
{
    long long wake = probe.deadline;
    if (!probe.first_answers_over) {
        wake = probe.answer_deadline;
        if (probe.natpmp_socket != INVALID_SOCKET && send_due(probe.natpmp_resend, now))
            send_natpmp(probe, now);
        if ((probe.ssdp_socket != INVALID_SOCKET || probe.ssdp_unicast_socket != INVALID_SOCKET) &&
            send_due(probe.ssdp_resend, now))
            send_ssdp(probe, now);
        if (probe.natpmp_socket != INVALID_SOCKET && probe.natpmp_resend.next_send < wake)
            wake = probe.natpmp_resend.next_send;
        if ((probe.ssdp_socket != INVALID_SOCKET || probe.ssdp_unicast_socket != INVALID_SOCKET) &&
            probe.ssdp_resend.next_send < wake)
            wake = probe.ssdp_resend.next_send;
    }
    if (probe.pcp_socket != INVALID_SOCKET) {
        if (send_due(probe.pcp_resend, now)) send_pcp(probe, now);
        if (probe.pcp_resend.next_send < wake) wake = probe.pcp_resend.next_send;
    }
    return wake;
}

// Waits until `wake` at most for the look's sockets, and reads what came.
// Returns false when the wait failed.
bool wait_and_read(port_mapping_probe& probe, long long wake)
{
    fd_set read_set;
    fd_set write_set;
    fd_set failure_set;
    FD_ZERO(&read_set);
    FD_ZERO(&write_set);
    FD_ZERO(&failure_set);
    int reads = 0;
    int writes = 0;
    watch(probe.natpmp_socket, read_set, reads);
    watch(probe.pcp_socket, read_set, reads);
    watch(probe.ssdp_socket, read_set, reads);
    watch(probe.ssdp_unicast_socket, read_set, reads);
    watch_http(probe, read_set, write_set, failure_set, reads, writes);
    timeval wait = net::time_until(wake);
    const int ready =
        net::select(0, reads > 0 ? &read_set : nullptr, writes > 0 ? &write_set : nullptr,
                    writes > 0 ? &failure_set : nullptr, &wait);
    if (ready <= 0) return ready == 0;
    const long long arrival = net::monotonic_microseconds();
    if (ready_in(probe.natpmp_socket, read_set)) read_natpmp(probe);
    if (ready_in(probe.pcp_socket, read_set)) read_pcp(probe, arrival);
    if (ready_in(probe.ssdp_socket, read_set)) read_ssdp(probe, probe.ssdp_socket);
    if (ready_in(probe.ssdp_unicast_socket, read_set)) read_ssdp(probe, probe.ssdp_unicast_socket);
    serve_http(probe, read_set, write_set, failure_set);
    return true;
}

// True while a step is still open: a first answer still awaited, the HTTP
// steps, or the confirmation of a granted mapping's deletion. A deletion
// sent after silence does not keep the look open by itself.
bool look_open(const port_mapping_probe& probe)
{
    if (probe.http_socket != INVALID_SOCKET) return true;
    if (probe.pcp_socket != INVALID_SOCKET &&
        (!probe.first_answers_over || probe.findings.pcp_mapping_made))
        return true;
    return !probe.first_answers_over &&
           (probe.natpmp_socket != INVALID_SOCKET || probe.ssdp_socket != INVALID_SOCKET ||
            probe.ssdp_unicast_socket != INVALID_SOCKET);
}

void close_look(port_mapping_probe& probe)
{
    port_mapping_findings& found = probe.findings;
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
}

// PCP names the client by its own address, which the gateway compares with
// the request's source (a NAT between them answers ADDRESS_MISMATCH); the
// mapping asked for is of this very socket's port, which nothing else uses
// and which closes at the end of the look. Returns false when the request
// cannot be made.
bool make_pcp_request(port_mapping_probe& probe)
{
    endpoint_record local;
    std::memset(&local, 0, sizeof local);
    int local_length = ENDPOINT_RECORD_LENGTH;
    if (net::getsockname(probe.pcp_socket, reinterpret_cast<sockaddr*>(&local), &local_length) !=
            0 ||
        net::random_bytes(probe.pcp_request.nonce.bytes, PCP_NONCE_LENGTH) != 0)
        return false;
    probe.pcp_request.client = local.sin_addr;
    probe.pcp_request.protocol = PROTOCOL_UDP;
    probe.pcp_request.internal_port = ntohs(local.sin_port);
    probe.pcp_request.lifetime_seconds = PCP_PROBE_LIFETIME_SECONDS;
    return true;
}

// Sends the first requests on the sockets that could be opened.
void send_first_requests(port_mapping_probe& probe, long long now)
{
    port_mapping_findings& findings = probe.findings;
    if (probe.natpmp_socket != INVALID_SOCKET) {
        findings.natpmp.state = service_silent;
        probe.natpmp_resend = schedule_from(now, FIRST_RESEND_MICROSECONDS);
        send_natpmp(probe, now);
    }
    if (probe.pcp_socket != INVALID_SOCKET && make_pcp_request(probe)) {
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

}  // namespace

void start_port_mapping(port_mapping_probe& probe, const in_addr* given,
                        long long wait_microseconds)
{
    std::memset(&probe.findings, 0, sizeof probe.findings);
    probe.natpmp_socket = probe.pcp_socket = probe.ssdp_socket = INVALID_SOCKET;
    probe.ssdp_unicast_socket = probe.http_socket = INVALID_SOCKET;
    probe.upnp_soap = probe.http_connecting = false;
    probe.first_answers_over = probe.pcp_deleting = false;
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
    send_first_requests(probe, now);
}

void finish_port_mapping(port_mapping_probe& probe, port_mapping_findings& findings)
{
    const long long entry = net::monotonic_microseconds();
    if (entry >= probe.deadline) probe.deadline = entry + probe.wait;
    if (entry >= probe.answer_deadline) {
        // Late: what is queued first, then one resend of what is still
        // unanswered (its resend is due by now), and a short wait.
        probe.answer_deadline = entry + LATE_ANSWER_MICROSECONDS;
        if (look_open(probe)) wait_and_read(probe, entry);
    }
    for (;;) {
        const long long now = net::monotonic_microseconds();
        // A closed port 1900 ends SSDP, whatever the group may still bring.
        if (probe.findings.upnp.state == service_closed) close_socket(probe.ssdp_socket);
        if (!probe.first_answers_over && now >= probe.answer_deadline)
            end_first_answers(probe, now);
        if (now >= probe.deadline || !look_open(probe)) break;
        const long long wake = send_due_requests(probe, now);
        if (!wait_and_read(probe, wake)) break;
    }
    close_look(probe);
    findings = probe.findings;
}
