#include "nat_check.h"

#include <cstring>

#include "common/clock.h"
#include "netcheck/classify.h"
#include "netcheck/lifetime_check.h"
#include "netcheck/stun_exchange.h"
#include "netcheck/tcp_check.h"

namespace {

// The UDP sockets of the check, each with a role:
//   mapping   the mapping and hairpinning target (RFC 5780 4.3, 4.5)
//   filtering the CHANGE-REQUEST tests (RFC 5780 4.4), on a mapping of its own
//   hairpin   sends to the mapping socket's public endpoint
//   meet_a/b  two sockets that send to each other's public endpoints, as two
//             punching clients behind this NAT would
enum socket_role { mapping_socket, filtering_socket, hairpin_socket, meet_a, meet_b, SOCKET_ROLES };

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

void close_all(SOCKET (&sockets)[SOCKET_ROLES])
{
    for (SOCKET& sock : sockets) net::close_if_open(sock);
}

// Opens a socket for each role. Returns 1, or 0 with none left open when one
// could not be had.
int open_sockets(SOCKET (&sockets)[SOCKET_ROLES])
{
    for (SOCKET& sock : sockets) sock = open_query_socket();
    for (SOCKET sock : sockets) {
        if (sock != INVALID_SOCKET) continue;
        close_all(sockets);
        return 0;
    }
    return 1;
}

// Step 1: the mapping and the two meeting sockets each ask every server for
// their public endpoints, all at once.
enum first_asker { first_from_mapping, first_from_meet_a, first_from_meet_b, FIRST_ASKERS };
const socket_role ASKERS[FIRST_ASKERS] = {mapping_socket, meet_a, meet_b};

struct first_step {
    udp_query queries[FIRST_ASKERS * MOST_SERVERS];
    int server_count;
};

// The query that ASKERS[asker] sent to server `server`.
const udp_query& first_query(const first_step& step, first_asker asker, int server)
{
    return step.queries[asker * step.server_count + server];
}

// What the mapping socket's answers say of each server: whether it
// answered, and its other address. Chooses the discovery server.
void record_servers(nat_findings& findings, const first_step& first)
{
    for (int i = 0; i < findings.server_count; ++i) {
        const udp_query& query = first_query(first, first_from_mapping, i);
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
    findings.discovery_server = choose_discovery(findings.servers, findings.server_count);
}

// Runs step 1. Returns 0 when the random source failed.
int ask_every_server(nat_findings& findings, const SOCKET (&sockets)[SOCKET_ROLES],
                     const check_settings& settings, first_step& first)
{
    first.server_count = findings.server_count;
    int count = 0;
    for (socket_role role : ASKERS) {
        for (int i = 0; i < findings.server_count; ++i)
            if (binding_query(first.queries[count++], sockets[role], findings.servers[i].address) ==
                0)
                return 0;
    }
    run_udp_queries(first.queries, count, settings.wait_microseconds);
    record_servers(findings, first);
    return 1;
}

// The mapping socket's local and public endpoints toward the discovery
// server, and the destinations to compare. Returns 0 when no socket could
// be had to find the local address.
int observe_first_mapping(nat_findings& findings, const SOCKET (&sockets)[SOCKET_ROLES])
{
    mapping_observation& seen = findings.udp_seen;
    const server_entry& server = findings.servers[findings.discovery_server];
    in_addr local_address;
    if (local_address_toward(server.address, local_address) == 0) return 0;
    seen.answered = true;
    seen.local = endpoint_at(local_address, local_port_of(sockets[mapping_socket]));
    seen.mapped[0] = server.udp_public;
    seen.known[0] = true;
    plan_destinations(findings, findings.discovery_server, seen);
    return 1;
}

// Step 2, all at once: the mapping toward the other address (A2:p1, A2:p2),
// the filtering (CHANGE-REQUEST for the other address and port, for the
// other port), the hairpin, and the meeting of the two sockets here (a to b,
// b to a). Each query has its place; a place not asked stays unused.
enum second_place {
    toward_a2p1,
    toward_a2p2,
    change_both,
    change_port,
    hairpin,
    meet_to_b,
    meet_to_a,
    SECOND_PLACES
};

struct second_step {
    udp_query queries[SECOND_PLACES];
    bool asked[SECOND_PLACES];
};

udp_query& ask(second_step& step, second_place place)
{
    step.asked[place] = true;
    return step.queries[place];
}

// The public endpoint that meeting socket ASKERS[asker] learnt from the
// discovery server, or nullptr when it learnt none that can be sent to.
const endpoint_record* meeting_public(const nat_findings& findings, const first_step& first,
                                      first_asker asker)
{
    const udp_query& query = first_query(first, asker, findings.discovery_server);
    if (!query.answered || !query.answer.success) return nullptr;
    const endpoint_record& server = findings.servers[findings.discovery_server].address;
    return public_endpoint_problem(server, query.answer.mapped) == nullptr ? &query.answer.mapped
                                                                           : nullptr;
}

// Makes step 2's queries. Returns 0 when the random source failed.
int plan_second_step(const nat_findings& findings, const SOCKET (&sockets)[SOCKET_ROLES],
                     const first_step& first, second_step& second)
{
    std::memset(second.asked, 0, sizeof second.asked);
    const mapping_observation& seen = findings.udp_seen;
    const server_entry& server = findings.servers[findings.discovery_server];
    bool made = true;
    if (seen.plan == plan_other_address) {
        const SOCKET mapping = sockets[mapping_socket];
        const SOCKET filtering = sockets[filtering_socket];
        const endpoint_record other_port =
            endpoint_at(server.address.sin_addr, endpoint_port(server.other));
        made = binding_query(ask(second, toward_a2p1), mapping, seen.destinations[1]) == 1 &&
               binding_query(ask(second, toward_a2p2), mapping, seen.destinations[2]) == 1 &&
               change_query(ask(second, change_both), filtering, server.address,
                            STUN_CHANGE_ADDRESS | STUN_CHANGE_PORT, server.other) == 1 &&
               change_query(ask(second, change_port), filtering, server.address, STUN_CHANGE_PORT,
                            other_port) == 1;
    }
    // The hairpin and meeting datagrams go to the public endpoints that the
    // server reported: only to ones that can be this host's.
    if (made && public_endpoint_problem(server.address, seen.mapped[0]) == nullptr)
        made = own_request_query(ask(second, hairpin), sockets[hairpin_socket], seen.mapped[0],
                                 sockets[mapping_socket]) == 1;
    const endpoint_record* a_public = meeting_public(findings, first, first_from_meet_a);
    const endpoint_record* b_public = meeting_public(findings, first, first_from_meet_b);
    if (made && a_public != nullptr && b_public != nullptr)
        made = own_request_query(ask(second, meet_to_b), sockets[meet_a], *b_public,
                                 sockets[meet_b]) == 1 &&
               own_request_query(ask(second, meet_to_a), sockets[meet_b], *a_public,
                                 sockets[meet_a]) == 1;
    return made ? 1 : 0;
}

// Runs the queries of step 2 that were asked, side by side.
void run_second_step(second_step& second, long long wait_microseconds)
{
    udp_query packed[SECOND_PLACES];
    int place_of[SECOND_PLACES];
    int count = 0;
    for (int place = 0; place < SECOND_PLACES; ++place) {
        if (!second.asked[place]) continue;
        place_of[count] = place;
        packed[count++] = second.queries[place];
    }
    run_udp_queries(packed, count, wait_microseconds);
    for (int i = 0; i < count; ++i) second.queries[place_of[i]] = packed[i];
}

// The mapping: the other address's two endpoints, or the second server's
// answer to the mapping socket in step 1.
void record_mapping(nat_findings& findings, const second_step& second)
{
    mapping_observation& seen = findings.udp_seen;
    if (seen.plan == plan_other_address) {
        const second_place toward[3] = {SECOND_PLACES, toward_a2p1, toward_a2p2};
        for (int t = 1; t < 3; ++t) {
            seen.known[t] = succeeded(second.queries[toward[t]]);
            if (seen.known[t]) seen.mapped[t] = second.queries[toward[t]].answer.mapped;
        }
    }
    for (int i = 0; i < findings.server_count; ++i) {
        const server_entry& extra = findings.servers[i];
        if (i == findings.discovery_server) continue;
        if (seen.plan == plan_two_servers) {
            seen.known[1] = extra.udp_answered;
            seen.mapped[1] = extra.udp_public;
        } else if (extra.udp_answered) {
            seen.extra_known = true;
            seen.extra_destination = extra.address;
            seen.extra_mapped = extra.udp_public;
        }
    }
}

// The filtering, from the CHANGE-REQUESTs and from whether the other address
// and port answered the mapping socket.
void record_filtering(nat_findings& findings, const second_step& second)
{
    filtering_observation& filtering = findings.filtering_seen;
    const server_entry& server = findings.servers[findings.discovery_server];
    if (findings.udp_seen.plan != plan_other_address) {
        filtering.untested_note = server.has_other ? "the server's other address is not usable"
                                                   : "the server gives no other address (RFC 5780 "
                                                     "OTHER-ADDRESS; coturn gives none when its "
                                                     "configuration says no-rfc5780, as Debian's "
                                                     "does: start it with -n)";
        return;
    }
    const udp_query& both = second.queries[change_both];
    const udp_query& port = second.queries[change_port];
    filtering.tested = true;
    filtering.other_answered = findings.udp_seen.known[2];
    filtering.change_both_answered = succeeded(both);
    filtering.change_port_answered = succeeded(port);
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
}

// The hairpin and the meeting of the two sockets here.
void record_meeting(nat_findings& findings, const first_step& first, const second_step& second)
{
    meeting_observation& meeting = findings.meeting_seen;
    const mapping_observation& seen = findings.udp_seen;
    const server_entry& server = findings.servers[findings.discovery_server];
    meeting.public_known = second.asked[hairpin];
    meeting.local = seen.local;
    meeting.public_endpoint = seen.mapped[0];
    if (second.asked[hairpin]) {
        meeting.hairpin_arrived = second.queries[hairpin].answered;
        meeting.hairpin_from = second.queries[hairpin].answered_from;
    }
    meeting.untested_note = public_endpoint_problem(server.address, seen.mapped[0]);
    if (!second.asked[meet_to_b]) return;
    const udp_query& to_b = second.queries[meet_to_b];
    const udp_query& to_a = second.queries[meet_to_a];
    meeting.meet_tested = true;
    meeting.a_public =
        first_query(first, first_from_meet_a, findings.discovery_server).answer.mapped;
    meeting.b_public =
        first_query(first, first_from_meet_b, findings.discovery_server).answer.mapped;
    meeting.b_heard_a = to_b.answered;
    meeting.b_heard_from = to_b.answered_from;
    meeting.a_heard_b = to_a.answered;
    meeting.a_heard_from = to_a.answered_from;
}

// Steps 1 and 2 on the open sockets. Returns why they could not run (the
// program's resources, not the servers), or nullptr.
const char* run_udp_steps(nat_findings& findings, const SOCKET (&sockets)[SOCKET_ROLES],
                          const check_settings& settings)
{
    first_step first;
    if (ask_every_server(findings, sockets, settings, first) == 0) return NO_RANDOM;
    if (findings.discovery_server < 0) {
        findings.udp_seen.failure = "no server answered over UDP";
        findings.filtering_seen.untested_note = findings.udp_seen.failure;
        return nullptr;
    }
    if (observe_first_mapping(findings, sockets) == 0) return NO_UDP_SOCKET;
    second_step second;
    if (plan_second_step(findings, sockets, first, second) == 0) return NO_RANDOM;
    run_second_step(second, settings.wait_microseconds);
    record_mapping(findings, second);
    record_filtering(findings, second);
    record_meeting(findings, first, second);
    return nullptr;
}

// RFC 5780 4.3 to 4.5 and the meeting of two sockets, over UDP.
void udp_tests(nat_findings& findings, const check_settings& settings)
{
    SOCKET sockets[SOCKET_ROLES];
    if (open_sockets(sockets) == 0) {
        findings.failure = NO_UDP_SOCKET;
        return;
    }
    findings.failure = run_udp_steps(findings, sockets, settings);
    close_all(sockets);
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
