#include "nat_check.h"

#include <cstring>

#include "netcheck/stun_exchange.h"

namespace {

// The UDP sockets of the check, each with a role:
//   mapping   the mapping and hairpinning target (RFC 5780 4.3, 4.5)
//   filtering the CHANGE-REQUEST tests (RFC 5780 4.4), on a mapping of its own
//   hairpin   sends to the mapping socket's public endpoint
//   meet_a/b  two sockets that send to each other's public endpoints, as two
//             punching clients behind this NAT would
enum socket_role { mapping_socket, filtering_socket, hairpin_socket, meet_a, meet_b, SOCKET_ROLES };

endpoint_record endpoint_of(const in_addr& address, unsigned short port_network_order)
{
    endpoint_record endpoint;
    std::memset(&endpoint, 0, sizeof endpoint);
    endpoint.sin_family = AF_INET;
    endpoint.sin_addr = address;
    endpoint.sin_port = port_network_order;
    return endpoint;
}

bool same(const endpoint_record& a, const endpoint_record& b)
{
    return endpoints_equal(a, b, ENDPOINT_RECORD_LENGTH);
}

// The local address that this host sends from toward `server`, found by
// connecting a UDP socket (which sends nothing); INADDR_ANY when unknown.
in_addr local_address_toward(const endpoint_record& server)
{
    in_addr address;
    address.s_addr = htonl(INADDR_ANY);
    SOCKET probe = net::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (probe == INVALID_SOCKET) return address;
    if (net::connect(probe, reinterpret_cast<const sockaddr*>(&server), ENDPOINT_RECORD_LENGTH) == 0) {
        endpoint_record local;
        int length = ENDPOINT_RECORD_LENGTH;
        if (net::getsockname(probe, reinterpret_cast<sockaddr*>(&local), &length) == 0)
            address = local.sin_addr;
    }
    net::closesocket(probe);
    return address;
}

SOCKET open_udp_socket()
{
    SOCKET sock = net::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (sock == INVALID_SOCKET) return sock;
    endpoint_record any = endpoint_of(in_addr{}, 0);
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    net::bind(sock, reinterpret_cast<const sockaddr*>(&any), ENDPOINT_RECORD_LENGTH);
    // A port-unreachable answer to one test must not end another's wait.
    net::ignore_port_unreachable(sock);
    return sock;
}

unsigned short local_port_of(SOCKET sock)
{
    endpoint_record local;
    std::memset(&local, 0, sizeof local);
    int length = ENDPOINT_RECORD_LENGTH;
    net::getsockname(sock, reinterpret_cast<sockaddr*>(&local), &length);
    return local.sin_port;
}

// RFC 5780 4.3 from three mappings toward A1:p1, A2:p1 and A2:p2.
mapping_kind mapping_from(const endpoint_record (&mapped)[3], const bool (&known)[3],
                          const endpoint_record& local, const char*& note)
{
    if (!known[0]) return mapping_unknown;
    if (same(mapped[0], local)) return mapping_none;
    if (!known[1]) {
        note = "no answer from the server's other address";
        return mapping_unknown;
    }
    if (same(mapped[0], mapped[1])) return mapping_eim;
    if (!known[2]) {
        note = "no answer from the server's other address and port: address or port not told apart";
        return mapping_dependent;
    }
    return same(mapped[1], mapped[2]) ? mapping_adm : mapping_apdm;
}

// The three targets of the mapping tests: A1:p1, A2:p1, A2:p2 of the server
// that gives its other address; without one, the two servers (two targets).
int mapping_targets(const nat_findings& findings, int discovery, endpoint_record (&targets)[3])
{
    const server_entry& server = findings.servers[discovery];
    targets[0] = server.address;
    if (server.has_other) {
        targets[1] = endpoint_of(server.other.sin_addr, server.address.sin_port);
        targets[2] = server.other;
        return 3;
    }
    for (int i = 0; i < findings.server_count; ++i) {
        if (i != discovery) {
            targets[1] = findings.servers[i].address;
            return 2;
        }
    }
    return 1;
}

void close_all(SOCKET (&sockets)[SOCKET_ROLES])
{
    for (SOCKET& sock : sockets) {
        if (sock != INVALID_SOCKET) net::closesocket(sock);
        sock = INVALID_SOCKET;
    }
}

void udp_tests(nat_findings& findings, const check_settings& settings)
{
    SOCKET sockets[SOCKET_ROLES];
    for (SOCKET& sock : sockets) sock = open_udp_socket();
    for (SOCKET sock : sockets) {
        if (sock == INVALID_SOCKET) {
            findings.udp_mapping_note = "no UDP socket";
            close_all(sockets);
            return;
        }
    }

    // Step 1: the mapping, hairpin-meeting and filtering sockets ask every
    // server for their public endpoints, and learn which servers have an
    // other address.
    constexpr int STEP_1_MOST = 3 * MOST_SERVERS;
    udp_query first[STEP_1_MOST];
    const socket_role askers[3] = {mapping_socket, meet_a, meet_b};
    int count = 0;
    for (socket_role role : askers) {
        for (int i = 0; i < findings.server_count; ++i) {
            const endpoint_record& to = findings.servers[i].address;
            if (new_udp_query(first[count++], sockets[role], sockets[role], to, to, 0, false) == 0) {
                findings.udp_mapping_note = "no random source for transaction ids";
                close_all(sockets);
                return;
            }
        }
    }
    run_udp_queries(first, count, settings.wait_microseconds);

    int discovery = -1;
    for (int i = 0; i < findings.server_count; ++i) {
        const udp_query& answer = first[i];  // the mapping socket's query to server i
        server_entry& server = findings.servers[i];
        if (!answer.answered) continue;
        server.udp_answered = answer.answer.success;
        server.udp_error = answer.answer.error_code;
        if (!answer.answer.success) continue;
        findings.udp_answered = true;
        server.udp_public = answer.answer.mapped;
        server.has_other = answer.answer.has_other;
        server.other_is_changed_address = answer.answer.other_is_changed_address;
        server.other = answer.answer.other;
        // The first server that gives its other address runs the tests; failing
        // that, the first that answered.
        if (discovery < 0 || (server.has_other && !findings.servers[discovery].has_other))
            discovery = i;
    }
    findings.discovery_server = discovery;
    if (discovery < 0) {
        findings.udp_mapping_note = "no server answered over UDP";
        close_all(sockets);
        return;
    }
    const server_entry& server = findings.servers[discovery];
    findings.udp_local = endpoint_of(local_address_toward(server.address),
                                     local_port_of(sockets[mapping_socket]));
    findings.udp_public = server.udp_public;
    findings.udp_port_kept = findings.udp_public.sin_port == findings.udp_local.sin_port;
    const udp_query& meet_a_first = first[findings.server_count + discovery];
    const udp_query& meet_b_first = first[2 * findings.server_count + discovery];

    // Step 2, all at once: the mapping toward the other targets, the
    // filtering, the hairpin and the meeting of two sockets here.
    endpoint_record targets[3];
    const int target_count = mapping_targets(findings, discovery, targets);
    udp_query second[8];
    int n = 0;
    int mapping_index[3] = {-1, -1, -1};
    for (int t = 1; t < target_count; ++t) {
        mapping_index[t] = n;
        new_udp_query(second[n++], sockets[mapping_socket], sockets[mapping_socket], targets[t],
                      targets[t], 0, false);
    }
    int change_both = -1;
    int change_port = -1;
    if (server.has_other) {
        const endpoint_record other_port = endpoint_of(server.address.sin_addr, server.other.sin_port);
        change_both = n;
        new_udp_query(second[n++], sockets[filtering_socket], sockets[filtering_socket],
                      server.address, server.other, STUN_CHANGE_ADDRESS | STUN_CHANGE_PORT, false);
        change_port = n;
        new_udp_query(second[n++], sockets[filtering_socket], sockets[filtering_socket],
                      server.address, other_port, STUN_CHANGE_PORT, false);
    }
    const int hairpin = n;
    new_udp_query(second[n++], sockets[hairpin_socket], sockets[mapping_socket], findings.udp_public,
                  findings.udp_public, 0, true);
    int meet_to_b = -1;
    int meet_to_a = -1;
    const bool can_meet = meet_a_first.answered && meet_a_first.answer.success &&
                          meet_b_first.answered && meet_b_first.answer.success;
    if (can_meet) {
        meet_to_b = n;
        new_udp_query(second[n++], sockets[meet_a], sockets[meet_b], meet_b_first.answer.mapped,
                      meet_b_first.answer.mapped, 0, true);
        meet_to_a = n;
        new_udp_query(second[n++], sockets[meet_b], sockets[meet_a], meet_a_first.answer.mapped,
                      meet_a_first.answer.mapped, 0, true);
    }
    run_udp_queries(second, n, settings.wait_microseconds);

    // The mapping.
    findings.udp_mapped[0] = findings.udp_public;
    findings.udp_mapped_known[0] = true;
    for (int t = 1; t < target_count; ++t) {
        const udp_query& query = second[mapping_index[t]];
        findings.udp_mapped_known[t] = query.answered && query.answer.success;
        if (findings.udp_mapped_known[t]) findings.udp_mapped[t] = query.answer.mapped;
    }
    if (target_count == 1) {
        findings.udp_mapping = same(findings.udp_public, findings.udp_local) ? mapping_none
                                                                              : mapping_unknown;
        if (findings.udp_mapping == mapping_unknown)
            findings.udp_mapping_note =
                "the server gave no other address and no second server was named";
    } else if (target_count == 2) {
        // Two plain servers: independent or not, but not which dependence.
        if (same(findings.udp_public, findings.udp_local)) {
            findings.udp_mapping = mapping_none;
        } else if (!findings.udp_mapped_known[1]) {
            findings.udp_mapping = mapping_unknown;
            findings.udp_mapping_note = "no answer from the second server";
        } else if (same(findings.udp_mapped[0], findings.udp_mapped[1])) {
            findings.udp_mapping = mapping_eim;
        } else {
            findings.udp_mapping = mapping_dependent;
            findings.udp_mapping_note =
                "the servers gave no other address: address or port dependence not told apart";
        }
    } else {
        findings.udp_mapping =
            mapping_from(findings.udp_mapped, findings.udp_mapped_known, findings.udp_local,
                         findings.udp_mapping_note);
        // A second server that saw another public endpoint belies an
        // independent mapping.
        for (int i = 0; i < findings.server_count; ++i) {
            const server_entry& extra = findings.servers[i];
            if (i != discovery && extra.udp_answered && findings.udp_mapping == mapping_eim &&
                !same(extra.udp_public, findings.udp_public)) {
                findings.udp_mapping = mapping_dependent;
                findings.udp_mapping_note = "the second server saw another public endpoint";
            }
        }
    }

    // The filtering: an answer from the other address and port means that
    // anyone may send in; from the other port only, any port of an address
    // already sent to.
    if (!server.has_other) {
        findings.udp_filtering_note = "the server gives no other address (RFC 5780 OTHER-ADDRESS)";
    } else {
        const udp_query& both = second[change_both];
        const udp_query& port = second[change_port];
        const int error = both.answered && !both.answer.success ? both.answer.error_code
                          : port.answered && !port.answer.success ? port.answer.error_code
                                                                   : 0;
        if (error != 0) {
            findings.filtering_error = error;
            findings.udp_filtering_note = "the server refused CHANGE-REQUEST";
        } else if (both.answered) {
            findings.udp_filtering = filtering_eif;
        } else if (port.answered) {
            findings.udp_filtering = filtering_adf;
        } else {
            findings.udp_filtering = filtering_apdf;
        }
    }

    // Hairpinning, and whether two hosts here could meet.
    findings.hairpin = second[hairpin].answered ? answer_yes : answer_no;
    findings.hairpin_from = second[hairpin].answered_from;
    if (can_meet) {
        const udp_query& to_b = second[meet_to_b];
        const udp_query& to_a = second[meet_to_a];
        // As our client does: each side takes only the other's public endpoint.
        const bool met = to_b.answered && to_a.answered &&
                         same(to_b.answered_from, meet_a_first.answer.mapped) &&
                         same(to_a.answered_from, meet_b_first.answer.mapped);
        findings.meet = met ? answer_yes : answer_no;
    } else {
        findings.hairpin_note = "the meeting sockets got no public endpoint";
    }
    close_all(sockets);
}

// One Binding request over a TCP connection from local port `port` (network
// order; 0 for any). Returns 1 with the mapped address when a success answer
// came, the connection left open in `sock`; else 0, the connection closed and
// `note` saying why.
int ask_over_tcp(const endpoint_record& target, unsigned short port, const check_settings& settings,
                 SOCKET& sock, endpoint_record& mapped, endpoint_record& local, const char*& note)
{
    stun_answer answer;
    const char* failure = nullptr;
    if (tcp_query(target, ntohs(port), settings.wait_microseconds, sock, answer, local, failure) == 0) {
        note = failure;
        return 0;
    }
    if (!answer.success) {
        net::closesocket(sock);
        sock = INVALID_SOCKET;
        note = "the server answered an error";
        return 0;
    }
    mapped = answer.mapped;
    return 1;
}

// RFC 5780 4.3 over TCP: three connections from one local port, shared with
// SO_REUSEADDR as the TCP punch shares its port with its listener, all open
// at once.
void tcp_tests(nat_findings& findings, const check_settings& settings)
{
    findings.tcp_tested = true;
    endpoint_record targets[3];
    int count = 0;
    if (findings.discovery_server >= 0) {
        count = mapping_targets(findings, findings.discovery_server, targets);
    } else {
        for (int i = 0; i < findings.server_count; ++i) targets[count++] = findings.servers[i].address;
    }
    SOCKET connections[3] = {INVALID_SOCKET, INVALID_SOCKET, INVALID_SOCKET};
    endpoint_record local;
    std::memset(&local, 0, sizeof local);
    const char* note = nullptr;

    // The first connection takes a port of the platform's choosing. When no
    // server answered over UDP and the first does not take TCP either, the
    // second server named may: it is then the only target.
    findings.tcp_targets[0] = targets[0];
    findings.tcp_target_count = 1;
    bool first = ask_over_tcp(targets[0], 0, settings, connections[0], findings.tcp_mapped[0],
                              local, note) == 1;
    if (!first && findings.discovery_server < 0 && count == 2) {
        findings.servers[0].tcp_asked = true;
        findings.tcp_targets[1] = targets[1];
        findings.tcp_target_count = 2;
        first = ask_over_tcp(targets[1], 0, settings, connections[1], findings.tcp_mapped[1], local,
                             note) == 1;
        if (first) {
            findings.tcp_mapped[0] = findings.tcp_mapped[1];
            findings.tcp_targets[0] = targets[1];
            connections[0] = connections[1];
            connections[1] = INVALID_SOCKET;
        }
        count = 1;
    }
    if (first) {
        findings.tcp_mapped_known[0] = true;
        findings.tcp_answered = true;
        findings.tcp_local = local;
        findings.tcp_public = findings.tcp_mapped[0];
        findings.tcp_port_kept = findings.tcp_public.sin_port == local.sin_port;
        // The others from the same local port, while the first stays open.
        findings.tcp_target_count = count;
        for (int t = 1; t < count; ++t) {
            findings.tcp_targets[t] = targets[t];
            endpoint_record also_local;
            const char* also_note = nullptr;
            findings.tcp_mapped_known[t] =
                ask_over_tcp(targets[t], local.sin_port, settings, connections[t],
                             findings.tcp_mapped[t], also_local, also_note) == 1;
        }
    } else {
        findings.tcp_mapping_note = note;
    }
    for (int i = 0; i < findings.server_count; ++i) {
        for (int t = 0; t < findings.tcp_target_count; ++t) {
            if (!same(findings.servers[i].address, findings.tcp_targets[t])) continue;
            findings.servers[i].tcp_asked = true;
            if (findings.tcp_mapped_known[t]) findings.servers[i].tcp_answered = true;
        }
    }
    for (SOCKET& sock : connections)
        if (sock != INVALID_SOCKET) net::closesocket(sock);

    if (!findings.tcp_answered) {
        findings.tcp_mapping = mapping_unknown;
        if (findings.tcp_mapping_note == nullptr) findings.tcp_mapping_note = "no server answered over TCP";
        return;
    }
    if (same(findings.tcp_public, findings.tcp_local)) {
        findings.tcp_mapping = mapping_none;
    } else if (findings.tcp_target_count == 1) {
        findings.tcp_mapping = mapping_unknown;
        findings.tcp_mapping_note = "only one server address to connect to";
    } else if (!findings.tcp_mapped_known[1]) {
        findings.tcp_mapping = mapping_unknown;
        findings.tcp_mapping_note = "no answer over TCP from the second address";
    } else if (same(findings.tcp_mapped[0], findings.tcp_mapped[1])) {
        findings.tcp_mapping = mapping_eim;
    } else if (findings.tcp_target_count == 2 || !findings.tcp_mapped_known[2]) {
        findings.tcp_mapping = mapping_dependent;
        findings.tcp_mapping_note = "address or port dependence not told apart";
    } else {
        findings.tcp_mapping =
            same(findings.tcp_mapped[1], findings.tcp_mapped[2]) ? mapping_adm : mapping_apdm;
    }
}


// RFC 5780 4.6: how long an idle mapping lives. One socket per idle time
// makes its mapping at the start; after its time a second socket asks the
// server to answer to that mapping's port (RESPONSE-PORT), and the answer
// comes in only while the mapping (and its filter) lives. The times run side
// by side, so the test takes as long as the longest one it reaches; it stops
// at the first mapping that has gone. The first time, 0, shows whether the
// server takes RESPONSE-PORT at all.
void lifetime_test(nat_findings& findings, const check_settings& settings)
{
    findings.lifetime_tested = true;
    if (findings.discovery_server < 0) {
        findings.lifetime_note = "no server answered over UDP";
        return;
    }
    constexpr int STEPS = 12;
    const int idle_seconds[STEPS] = {0, 5, 10, 20, 30, 45, 60, 90, 120, 180, 240, 300};
    int steps = 0;
    while (steps < STEPS && idle_seconds[steps] <= settings.lifetime_most_seconds) ++steps;
    const endpoint_record server = findings.servers[findings.discovery_server].address;

    SOCKET idle[STEPS];
    SOCKET asker = open_udp_socket();
    udp_query made[STEPS];
    bool usable = asker != INVALID_SOCKET;
    for (int k = 0; k < steps; ++k) {
        idle[k] = open_udp_socket();
        usable = usable && idle[k] != INVALID_SOCKET &&
                 new_udp_query(made[k], idle[k], idle[k], server, server, 0, false) == 1;
    }
    if (usable) run_udp_queries(made, steps, settings.wait_microseconds);
    const long long start = net::monotonic_microseconds();

    for (int k = 0; usable && k < steps; ++k) {
        if (!made[k].answered || !made[k].answer.success) {
            findings.lifetime_note = "the server did not answer every socket";
            break;
        }
        const long long due = start + idle_seconds[k] * 1000000LL;
        const long long now = net::monotonic_microseconds();
        if (due > now) net::Sleep(static_cast<unsigned long>((due - now) / 1000));
        udp_query probe;
        new_udp_query(probe, asker, idle[k], server, server, 0, false);
        probe.response_port = ntohs(made[k].answer.mapped.sin_port);
        if (run_udp_queries(&probe, 1, settings.wait_microseconds) == 1) {
            findings.lifetime_alive_seconds = idle_seconds[k];
            continue;
        }
        if (k == 0)
            findings.lifetime_note = "the server sent nothing to RESPONSE-PORT, even at once";
        else
            findings.lifetime_dead_seconds = idle_seconds[k];
        break;
    }
    if (!usable && findings.lifetime_note == nullptr) findings.lifetime_note = "no UDP socket";
    if (asker != INVALID_SOCKET) net::closesocket(asker);
    for (int k = 0; k < steps; ++k)
        if (idle[k] != INVALID_SOCKET) net::closesocket(idle[k]);
}

}  // namespace

int run_nat_check(nat_findings& findings, const check_settings& settings)
{
    findings.discovery_server = -1;
    udp_tests(findings, settings);
    if (settings.tcp) tcp_tests(findings, settings);
    if (settings.lifetime) lifetime_test(findings, settings);
    return findings.udp_answered || findings.tcp_answered ? 1 : 0;
}
