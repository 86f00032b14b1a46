#include "tcp_check.h"

#include "netcheck/stun_exchange.h"

namespace {

int destination_count(destination_plan plan)
{
    return plan == plan_other_address ? 3 : plan == plan_two_servers ? 2 : 1;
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
        net::close_if_open(sock);
        note = "the server answered an error";
        return 0;
    }
    mapped = answer.mapped;
    return 1;
}

// RFC 5780 4.3 over TCP: connections to the UDP test's destinations from one
// local port, shared with SO_REUSEADDR as the TCP punch shares its port with
// its listener, all open at once.
}  // namespace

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
            if (!asked[t] || !same_endpoint(findings.servers[i].address, seen.destinations[t]))
                continue;
            findings.servers[i].tcp_asked = true;
            if (seen.known[t]) {
                findings.servers[i].tcp_answered = true;
                findings.servers[i].tcp_round_trip = round_trips[t];
            }
        }
    }
    for (SOCKET& sock : connections) net::close_if_open(sock);
}
