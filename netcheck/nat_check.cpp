#include "nat_check.h"

#include <cstring>

#include "common/clock.h"
#include "netcheck/classify.h"
#include "netcheck/stun_exchange.h"

namespace {

// The UDP sockets of the check, each with a role:
//   mapping   the mapping and hairpinning target (RFC 5780 4.3, 4.5)
//   filtering the CHANGE-REQUEST tests (RFC 5780 4.4), on a mapping of its own
//   hairpin   sends to the mapping socket's public endpoint
//   meet_a/b  two sockets that send to each other's public endpoints, as two
//             punching clients behind this NAT would
enum socket_role { mapping_socket, filtering_socket, hairpin_socket, meet_a, meet_b, SOCKET_ROLES };

const char NO_UDP_SOCKET[] = "no UDP socket (descriptors run out)";
const char NO_RANDOM[] = "no random numbers for transaction ids";

bool same(const endpoint_record& a, const endpoint_record& b)
{
    return endpoints_equal(a, b, ENDPOINT_RECORD_LENGTH);
}

// The local address that this host sends from toward `server`, found by
// connecting a UDP socket (which sends nothing). Returns 1, or 0 when no
// socket could be had or no route leads there.
int local_address_toward(const endpoint_record& server, in_addr& address)
{
    SOCKET probe = net::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (probe == INVALID_SOCKET) return 0;
    int found = 0;
    if (net::connect(probe, reinterpret_cast<const sockaddr*>(&server), ENDPOINT_RECORD_LENGTH) ==
        0) {
        endpoint_record local;
        int length = ENDPOINT_RECORD_LENGTH;
        if (net::getsockname(probe, reinterpret_cast<sockaddr*>(&local), &length) == 0) {
            address = local.sin_addr;
            found = 1;
        }
    }
    net::closesocket(probe);
    return found;
}

// A UDP socket bound to a port of the platform's choosing, or INVALID_SOCKET.
SOCKET open_udp_socket()
{
    SOCKET sock = net::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (sock == INVALID_SOCKET) return sock;
    endpoint_record any = endpoint_at(in_addr{}, 0);
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    if (net::bind(sock, reinterpret_cast<const sockaddr*>(&any), ENDPOINT_RECORD_LENGTH) != 0) {
        net::closesocket(sock);
        return INVALID_SOCKET;
    }
    // A port-unreachable answer to one test must not end another's wait.
    net::ignore_port_unreachable(sock);
    return sock;
}

int local_port_of(SOCKET sock)
{
    endpoint_record local;
    std::memset(&local, 0, sizeof local);
    int length = ENDPOINT_RECORD_LENGTH;
    net::getsockname(sock, reinterpret_cast<sockaddr*>(&local), &length);
    return endpoint_port(local);
}

bool usable_other(const server_entry& server)
{
    return server.has_other && server.other_unusable == nullptr;
}

// The destinations of the mapping tests: A1:p1, A2:p1, A2:p2 of a server with
// a usable other address; without one, the two servers named.
void plan_destinations(const nat_findings& findings, int discovery, mapping_observation& seen)
{
    const server_entry& server = findings.servers[discovery];
    seen.destinations[0] = server.address;
    if (usable_other(server)) {
        seen.plan = plan_other_address;
        seen.destinations[1] = endpoint_at(server.other.sin_addr, endpoint_port(server.address));
        seen.destinations[2] = server.other;
        return;
    }
    for (int i = 0; i < findings.server_count; ++i) {
        if (i == discovery) continue;
        seen.plan = plan_two_servers;
        seen.destinations[1] = findings.servers[i].address;
        return;
    }
    seen.plan = plan_one;
    if (server.has_other)
        seen.plan_note = "the server's other address is not usable, and no second server was named";
}

int destination_count(destination_plan plan)
{
    return plan == plan_other_address ? 3 : plan == plan_two_servers ? 2 : 1;
}

void close_all(SOCKET (&sockets)[SOCKET_ROLES])
{
    for (SOCKET& sock : sockets) {
        if (sock != INVALID_SOCKET) net::closesocket(sock);
        sock = INVALID_SOCKET;
    }
}

// Step 1: the mapping and the two meeting sockets ask every server for their
// public endpoints; the mapping socket's answers also say which servers
// have an other address. Returns 0 when the random source failed.
int ask_every_server(nat_findings& findings, SOCKET (&sockets)[SOCKET_ROLES],
                     const check_settings& settings, udp_query (&first)[3 * MOST_SERVERS])
{
    const socket_role askers[3] = {mapping_socket, meet_a, meet_b};
    int count = 0;
    for (socket_role role : askers) {
        for (int i = 0; i < findings.server_count; ++i) {
            const endpoint_record& to = findings.servers[i].address;
            if (new_udp_query(first[count++], sockets[role], sockets[role], to, to, 0, false) == 0)
                return 0;
        }
    }
    run_udp_queries(first, count, settings.wait_microseconds);
    for (int i = 0; i < findings.server_count; ++i) {
        const udp_query& query = first[i];  // the mapping socket's query to server i
        server_entry& server = findings.servers[i];
        if (!query.answered) continue;
        server.udp_answered = query.answer.success;
        server.udp_error = query.answer.error_code;
        server.udp_round_trip = query.round_trip;
        if (!query.answer.success) continue;
        findings.udp_answered = true;
        server.udp_public = query.answer.mapped;
        server.has_other = query.answer.has_other;
        server.other_is_changed_address = query.answer.other_is_changed_address;
        server.other = query.answer.other;
        if (server.has_other)
            server.other_unusable = other_address_problem(server.address, server.other);
    }
    return 1;
}

void udp_tests(nat_findings& findings, const check_settings& settings)
{
    mapping_observation& seen = findings.udp_seen;
    filtering_observation& filtering = findings.filtering_seen;
    SOCKET sockets[SOCKET_ROLES];
    for (SOCKET& sock : sockets) sock = open_udp_socket();
    for (SOCKET sock : sockets) {
        if (sock == INVALID_SOCKET) {
            findings.failure = NO_UDP_SOCKET;
            close_all(sockets);
            return;
        }
    }
    udp_query first[3 * MOST_SERVERS];
    if (ask_every_server(findings, sockets, settings, first) == 0) {
        findings.failure = NO_RANDOM;
        close_all(sockets);
        return;
    }
    const int discovery = choose_discovery(findings.servers, findings.server_count);
    findings.discovery_server = discovery;
    if (discovery < 0) {
        seen.failure = "no server answered over UDP";
        filtering.untested_note = seen.failure;
        close_all(sockets);
        return;
    }
    const server_entry& server = findings.servers[discovery];
    in_addr local_address;
    if (local_address_toward(server.address, local_address) == 0) {
        findings.failure = NO_UDP_SOCKET;
        close_all(sockets);
        return;
    }
    seen.answered = true;
    seen.local = endpoint_at(local_address, local_port_of(sockets[mapping_socket]));
    seen.mapped[0] = server.udp_public;
    seen.known[0] = true;
    plan_destinations(findings, discovery, seen);
    const udp_query& meet_a_first = first[findings.server_count + discovery];
    const udp_query& meet_b_first = first[2 * findings.server_count + discovery];

    // Step 2, all at once: the mapping toward the other address, the
    // filtering, the hairpin and the meeting of two sockets here.
    udp_query second[8];
    int n = 0;
    const int mapping_first = n;
    if (seen.plan == plan_other_address) {
        for (int t = 1; t < 3; ++t)
            new_udp_query(second[n++], sockets[mapping_socket], sockets[mapping_socket],
                          seen.destinations[t], seen.destinations[t], 0, false);
    }
    int change_both = -1;
    int change_port = -1;
    if (seen.plan == plan_other_address) {
        const endpoint_record other_port =
            endpoint_at(server.address.sin_addr, endpoint_port(server.other));
        change_both = n;
        new_udp_query(second[n++], sockets[filtering_socket], sockets[filtering_socket],
                      server.address, server.other, STUN_CHANGE_ADDRESS | STUN_CHANGE_PORT, false);
        change_port = n;
        new_udp_query(second[n++], sockets[filtering_socket], sockets[filtering_socket],
                      server.address, other_port, STUN_CHANGE_PORT, false);
    }
    // The hairpin and meeting datagrams go to the public endpoints that the
    // server reported: only to ones that can be this host's.
    const char* public_problem = public_endpoint_problem(server.address, seen.mapped[0]);
    const int hairpin = public_problem == nullptr ? n : -1;
    if (public_problem == nullptr)
        new_udp_query(second[n++], sockets[hairpin_socket], sockets[mapping_socket], seen.mapped[0],
                      seen.mapped[0], 0, true);
    int meet_to_b = -1;
    int meet_to_a = -1;
    const bool can_meet =
        meet_a_first.answered && meet_a_first.answer.success && meet_b_first.answered &&
        meet_b_first.answer.success &&
        public_endpoint_problem(server.address, meet_a_first.answer.mapped) == nullptr &&
        public_endpoint_problem(server.address, meet_b_first.answer.mapped) == nullptr;
    if (can_meet) {
        meet_to_b = n;
        new_udp_query(second[n++], sockets[meet_a], sockets[meet_b], meet_b_first.answer.mapped,
                      meet_b_first.answer.mapped, 0, true);
        meet_to_a = n;
        new_udp_query(second[n++], sockets[meet_b], sockets[meet_a], meet_a_first.answer.mapped,
                      meet_a_first.answer.mapped, 0, true);
    }
    run_udp_queries(second, n, settings.wait_microseconds);

    // The mapping: the other address's two endpoints, or the second server's
    // answer to the mapping socket in step 1.
    if (seen.plan == plan_other_address) {
        for (int t = 1; t < 3; ++t) {
            const udp_query& query = second[mapping_first + t - 1];
            seen.known[t] = query.answered && query.answer.success;
            if (seen.known[t]) seen.mapped[t] = query.answer.mapped;
        }
    }
    for (int i = 0; i < findings.server_count; ++i) {
        const server_entry& extra = findings.servers[i];
        if (i == discovery) continue;
        if (seen.plan == plan_two_servers) {
            seen.known[1] = extra.udp_answered;
            seen.mapped[1] = extra.udp_public;
        } else if (extra.udp_answered) {
            seen.extra_known = true;
            seen.extra_destination = extra.address;
            seen.extra_mapped = extra.udp_public;
        }
    }

    if (seen.plan == plan_other_address) {
        const udp_query& both = second[change_both];
        const udp_query& port = second[change_port];
        filtering.tested = true;
        filtering.other_answered = seen.known[2];
        filtering.change_both_answered = both.answered && both.answer.success;
        filtering.change_port_answered = port.answered && port.answer.success;
        // A refusal from where it was asked to answer is a refusal too.
        const udp_query* refusals[2] = {&both, &port};
        for (const udp_query* query : refusals) {
            if (query->unchanged) {
                filtering.unchanged = true;
                filtering.unchanged_error = query->unchanged_answer.error_code;
            } else if (query->answered && !query->answer.success) {
                filtering.unchanged = true;
                filtering.unchanged_error = query->answer.error_code;
            }
        }
    } else {
        filtering.untested_note = server.has_other ? "the server's other address is not usable"
                                                   : "the server gives no other address (RFC 5780 "
                                                     "OTHER-ADDRESS; coturn gives none when its "
                                                     "configuration says no-rfc5780, as Debian's "
                                                     "does: start it with -n)";
    }

    meeting_observation& meeting = findings.meeting_seen;
    meeting.public_known = hairpin >= 0;
    meeting.local = seen.local;
    meeting.public_endpoint = seen.mapped[0];
    if (hairpin >= 0) {
        meeting.hairpin_arrived = second[hairpin].answered;
        meeting.hairpin_from = second[hairpin].answered_from;
    }
    meeting.untested_note = public_problem;
    if (can_meet) {
        const udp_query& to_b = second[meet_to_b];
        const udp_query& to_a = second[meet_to_a];
        meeting.meet_tested = true;
        meeting.a_public = meet_a_first.answer.mapped;
        meeting.b_public = meet_b_first.answer.mapped;
        meeting.b_heard_a = to_b.answered;
        meeting.b_heard_from = to_b.answered_from;
        meeting.a_heard_b = to_a.answered;
        meeting.a_heard_from = to_a.answered_from;
    }
    close_all(sockets);
}

// One Binding request over a TCP connection from local port `port` (network
// order; 0 for any). Returns 1 with the mapped address when a success answer
// came, the connection left open in `sock`; else 0 (-1 when no socket could
// be had), the connection closed and `note` saying why.
int ask_over_tcp(const endpoint_record& target, unsigned short port, const check_settings& settings,
                 SOCKET& sock, endpoint_record& mapped, endpoint_record& local,
                 long long& round_trip, const char*& note)
{
    stun_answer answer;
    const char* failure = nullptr;
    const int asked = tcp_query(target, ntohs(port), settings.wait_microseconds, sock, answer,
                                local, round_trip, failure);
    if (asked <= 0) {
        note = failure;
        return asked;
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

// RFC 5780 4.3 over TCP: connections to the UDP test's destinations from one
// local port, shared with SO_REUSEADDR as the TCP punch shares its port with
// its listener, all open at once.
void tcp_tests(nat_findings& findings, const check_settings& settings)
{
    findings.tcp_tested = true;
    mapping_observation& seen = findings.tcp_seen;
    if (findings.discovery_server >= 0) {
        seen.plan = findings.udp_seen.plan;
        seen.plan_note = findings.udp_seen.plan_note;
        for (int t = 0; t < 3; ++t) seen.destinations[t] = findings.udp_seen.destinations[t];
    } else {
        seen.plan = findings.server_count == 2 ? plan_two_servers : plan_one;
        for (int i = 0; i < findings.server_count; ++i)
            seen.destinations[i] = findings.servers[i].address;
    }
    int count = destination_count(seen.plan);
    SOCKET connections[3] = {INVALID_SOCKET, INVALID_SOCKET, INVALID_SOCKET};
    long long round_trips[3] = {0, 0, 0};
    const char* note = nullptr;

    // The first connection takes a port of the platform's choosing. When no
    // server answered over UDP and the first does not take TCP either, the
    // second server named may: it is then the only destination.
    int first = ask_over_tcp(seen.destinations[0], 0, settings, connections[0], seen.mapped[0],
                             seen.local, round_trips[0], note);
    bool asked[3] = {true, false, false};
    if (first == 0 && findings.discovery_server < 0 && count == 2) {
        seen.destinations[0] = seen.destinations[1];
        asked[1] = false;
        findings.servers[0].tcp_asked = true;
        first = ask_over_tcp(seen.destinations[0], 0, settings, connections[0], seen.mapped[0],
                             seen.local, round_trips[0], note);
        seen.plan = plan_one;
        seen.plan_note = "only one server to connect to";
        count = 1;
    }
    if (first < 0) findings.failure = note;
    if (first == 1) {
        seen.answered = true;
        seen.known[0] = true;
        // The others from the same local port, while the first stays open.
        for (int t = 1; t < count; ++t) {
            endpoint_record also_local;
            const char* also_note = nullptr;
            asked[t] = true;
            const int also =
                ask_over_tcp(seen.destinations[t], seen.local.sin_port, settings, connections[t],
                             seen.mapped[t], also_local, round_trips[t], also_note);
            if (also < 0) findings.failure = also_note;
            seen.known[t] = also == 1;
        }
    } else {
        seen.failure = note != nullptr ? note : "no server answered over TCP";
    }
    for (int i = 0; i < findings.server_count; ++i) {
        for (int t = 0; t < count; ++t) {
            if (!asked[t] || !same(findings.servers[i].address, seen.destinations[t])) continue;
            findings.servers[i].tcp_asked = true;
            if (seen.known[t]) {
                findings.servers[i].tcp_answered = true;
                findings.servers[i].tcp_round_trip = round_trips[t];
            }
        }
    }
    for (SOCKET& sock : connections)
        if (sock != INVALID_SOCKET) net::closesocket(sock);
}

// RFC 5780 4.6: how long an idle mapping lives. One socket per idle time
// makes its mapping at the start; at its time a second socket asks the
// server to answer to that mapping's port (RESPONSE-PORT), and the answer
// comes in only while the mapping (and its filter) lives. Each probe leaves
// at its own time, whatever the others' answers take, and waits one
// time-out; the test ends at the first probe that got nothing. The first
// time, 0, shows whether the server takes RESPONSE-PORT at all.
void lifetime_test(nat_findings& findings, const check_settings& settings)
{
    findings.lifetime_tested = true;
    lifetime_observation& seen = findings.lifetime_seen;
    if (findings.discovery_server < 0) {
        seen.failure = "no server answered over UDP";
        return;
    }
    seen.steps = lifetime_steps(settings.lifetime_most_seconds);
    const endpoint_record server = findings.servers[findings.discovery_server].address;

    SOCKET idle[LIFETIME_STEPS];
    SOCKET asker = open_udp_socket();
    udp_query made[LIFETIME_STEPS];
    udp_query probes[LIFETIME_STEPS];
    bool usable = asker != INVALID_SOCKET;
    for (int k = 0; k < seen.steps; ++k) {
        idle[k] = open_udp_socket();
        usable = usable && idle[k] != INVALID_SOCKET;
    }
    if (!usable) findings.failure = NO_UDP_SOCKET;
    for (int k = 0; usable && k < seen.steps; ++k) {
        if (new_udp_query(made[k], idle[k], idle[k], server, server, 0, false) == 0 ||
            new_udp_query(probes[k], asker, idle[k], server, server, 0, false) == 0) {
            findings.failure = NO_RANDOM;
            usable = false;
        }
    }
    if (usable) {
        run_udp_queries(made, seen.steps, settings.wait_microseconds);
        seen.made_all = true;
        for (int k = 0; k < seen.steps; ++k) {
            seen.made_all = seen.made_all && made[k].answered && made[k].answer.success;
            probes[k].response_port = ntohs(made[k].answer.mapped.sin_port);
            probes[k].start_after = LIFETIME_IDLE_SECONDS[k] * 1000000LL;
        }
    } else {
        seen.failure = findings.failure;
    }
    if (usable && seen.made_all) {
        run_udp_queries(probes, seen.steps, settings.wait_microseconds, true);
        const long long now = net::monotonic_microseconds();
        for (int k = 0; k < seen.steps; ++k) {
            if (probes[k].answered)
                seen.outcome[k] = probe_alive;
            else if (probes[k].sends > 0 && now >= probes[k].deadline)
                seen.outcome[k] = probe_gone;
        }
    }
    if (asker != INVALID_SOCKET) net::closesocket(asker);
    for (int k = 0; k < seen.steps; ++k)
        if (idle[k] != INVALID_SOCKET) net::closesocket(idle[k]);
}

}  // namespace

int run_nat_check(nat_findings& findings, const check_settings& settings)
{
    findings.discovery_server = -1;
    udp_tests(findings, settings);
    if (settings.tcp && findings.failure == nullptr) tcp_tests(findings, settings);
    if (settings.lifetime && findings.failure == nullptr) lifetime_test(findings, settings);
    return findings.udp_answered || findings.tcp_seen.answered ? 1 : 0;
}
