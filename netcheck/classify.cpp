/*
 * Judges recorded observations by fixed rules and keeps no state between calls, so the rules for
 * mapping, filtering, meeting and lifetime can run in any order. classify_findings applies them to
 * one nat_findings, with the same mapping rule for UDP and TCP. Within a rule the order of the
 * tests matters, because an early test can settle the case or guard fields that a later one
 * compares. Notes are string literals or pointers carried over from the observation, so a result
 * owns none of its text.
 */
#include "classify.h"

#include "common/ipv4_address.h"

namespace {

bool same_address(const endpoint_record& a, const endpoint_record& b)
{
    return a.sin_addr.s_addr == b.sin_addr.s_addr;
}

// How far inside a network an address points.
enum address_scope { scope_public, scope_private, scope_loopback };

// Callers compare the returned scopes with >, so the order of the enum's values is part of the
// rule: a new scope must be placed by how far inside it points.
address_scope scope_of(const endpoint_record& endpoint)
{
    const unsigned long ip = ntohl(endpoint.sin_addr.s_addr);
    if (ip >> 24 == 127) return scope_loopback;
    // Each shift keeps just the network prefix. For 172.16 to 172.31 that is 12 bits, 172 * 16 + 1
    // = 2753; for 100.64 to 100.127 it is 10 bits, 100 * 4 + 1 = 401. This works only on the
    // host-order value.
    if (ip >> 24 == 10 || ip >> 20 == (172UL << 4 | 1) || ip >> 16 == (192UL << 8 | 168) ||
        ip >> 22 == (100UL << 2 | 1) || ip >> 16 == (169UL << 8 | 254))
        return scope_private;
    return scope_public;
}

}  // namespace

const char* other_address_problem(const endpoint_record& primary, const endpoint_record& other)
{
    if (!names_unicast_host(other.sin_addr))
        return "it names no unicast host (this network, multicast, reserved or broadcast)";
    if (other.sin_port == 0) return "it has port 0";
    if (same_address(other, primary) || other.sin_port == primary.sin_port)
        return "it does not differ from the primary endpoint in both address and port";
    const address_scope inside = scope_of(other);
    // Equal scopes pass, so a private server may name a private address. If the other address is
    // private here, the primary can only be public, which is why two texts cover the three failing
    // pairs.
    if (inside > scope_of(primary))
        return inside == scope_loopback ? "a loopback address from a server not on loopback"
                                        : "a private address from a public server";
    return nullptr;
}

const char* public_endpoint_problem(const endpoint_record& server, const endpoint_record& mapped)
{
    if (!names_unicast_host(mapped.sin_addr) || mapped.sin_port == 0)
        return "the server reported a public endpoint that names no unicast host";
    if (scope_of(mapped) > scope_of(server))
        return "the server reported a public endpoint further inside than the server itself";
    return nullptr;
}

int choose_discovery(const server_entry* servers, int count)
{
    int chosen = -1;
    // A usable server ends the search at once, while the first that merely answered is kept as the
    // fallback. If server 0 answered without another address and server 1 has a usable one, the
    // result is 1.
    for (int i = 0; i < count; ++i) {
        if (!servers[i].udp_answered) continue;
        const bool usable = servers[i].has_other && servers[i].other_unusable == nullptr;
        if (usable) return i;
        if (chosen < 0) chosen = i;
    }
    return chosen;
}

mapping_result classify_mapping(const mapping_observation& seen)
{
    if (!seen.answered)
        return {mapping_unknown, seen.failure != nullptr ? seen.failure : "no answer"};
    // Tested before the plan, since one destination is enough to show that nothing was translated.
    if (same_endpoint(seen.mapped[0], seen.local)) return {mapping_none, nullptr};
    switch (seen.plan) {
        case plan_one:
            return {mapping_unknown, seen.plan_note != nullptr
                                         ? seen.plan_note
                                         : "the server gave no other address and no second server "
                                           "was named"};
        case plan_two_servers:
            if (!seen.known[1]) return {mapping_unknown, "no answer from the second server"};
            if (same_address(seen.destinations[0], seen.destinations[1])) {
                if (seen.destinations[0].sin_port == seen.destinations[1].sin_port)
                    return {mapping_unknown, "both servers are one address and port"};
                // One address, two ports: a mapping by address alone looks
                // independent here, but a new port for the other port is told.
                if (same_endpoint(seen.mapped[0], seen.mapped[1]))
                    return {mapping_unknown,
                            "the two servers share one address, where a mapping per address looks "
                            "independent"};
                return {mapping_apdm, "told from two ports of one address"};
            }
            if (same_endpoint(seen.mapped[0], seen.mapped[1])) return {mapping_eim, nullptr};
            // The two destinations differ in address and may differ in port too, so a changed
            // mapping cannot be put down to either one.
            return {mapping_dependent,
                    "the servers gave no other address: address or port dependence not told apart"};
        case plan_other_address:
            break;
    }
    if (!seen.known[1]) return {mapping_unknown, "no answer from the server's other address"};
    if (same_endpoint(seen.mapped[0], seen.mapped[1])) {
        // A difference is proof, an equality may be chance: a NAT that draws
        // a port per destination can draw the same one twice. Another port of
        // one address with another mapping is a mapping by port.
        if (seen.known[2] && !same_endpoint(seen.mapped[1], seen.mapped[2]))
            return {mapping_apdm,
                    "another port of the other address drew another mapping, though the other "
                    "address drew the first one"};
        // A view from the first destination itself would add nothing, so only a different
        // destination counts as evidence against independence.
        if (seen.extra_known && !same_endpoint(seen.extra_destination, seen.destinations[0]) &&
            !same_endpoint(seen.extra_mapped, seen.mapped[0]))
            return {mapping_dependent, "the second server saw another public endpoint"};
        return {mapping_eim, nullptr};
    }
    if (!seen.known[2])
        return {mapping_dependent,
                "no answer from the server's other address and port: address or port not told "
                "apart"};
    // The first two mappings differ here, so the third decides. Public ports 40000, 40001, 40001
    // mean that only the address mattered (mapping_adm); 40000, 40001, 40002 mean that the port
    // mattered as well (mapping_apdm).
    return {same_endpoint(seen.mapped[1], seen.mapped[2]) ? mapping_adm : mapping_apdm, nullptr};
}

filtering_result classify_filtering(const filtering_observation& seen)
{
    if (!seen.tested) return {filtering_unknown, seen.untested_note, 0};
    // An answer from the changed address and port is proof by itself, so it outranks an unchanged
    // answer that was seen too.
    if (seen.change_both_answered) return {filtering_eif, nullptr, 0};
    if (seen.unchanged)
        return {filtering_unknown,
                seen.unchanged_error != 0
                    ? "the server refused CHANGE-REQUEST"
                    : "the server answered CHANGE-REQUEST from its primary endpoint: it does not "
                      "change",
                seen.unchanged_error};
    // Without an answer from the other address and port to the mapping
    // socket, which sent to it first, its silence here says nothing of the
    // filter.
    if (!seen.other_answered)
        return {filtering_unknown, "no answer from the server's other address and port", 0};
    if (seen.change_port_answered) return {filtering_adf, nullptr, 0};
    // The other endpoint is known to answer by now, so silence from both changed sources is put
    // down to the filter.
    return {filtering_apdf, nullptr, 0};
}

meeting_result classify_meeting(const meeting_observation& seen)
{
    meeting_result result = {answer_unknown, answer_unknown, answer_unknown, nullptr};
    if (seen.public_known) result.hairpin = seen.hairpin_arrived ? answer_yes : answer_no;
    if (seen.meet_tested) {
        // As our client does: each side takes only the other's public endpoint.
        const bool met = seen.a_heard_b && seen.b_heard_a &&
                         same_endpoint(seen.a_heard_from, seen.b_public) &&
                         same_endpoint(seen.b_heard_from, seen.a_public);
        result.meet = met ? answer_yes : answer_no;
    } else {
        result.note = seen.untested_note != nullptr ? seen.untested_note
                                                    : "the meeting sockets got no public endpoint";
    }
    result.two_hosts = result.meet;
    // A host that holds its public address itself (no NAT, or a user-space
    // NAT that gives each of its hosts the shared address, as pasta does)
    // keeps a datagram to that address inside: its own sockets meet, but
    // another host at that address is never reached.
    if (seen.public_known && same_address(seen.public_endpoint, seen.local)) {
        // Overrides even a successful or untested meeting, and replaces any note set above;
        // result.meet keeps what was measured.
        result.two_hosts = answer_no;
        result.note =
            "this host holds its public address itself, so a datagram to that address "
            "stays in this host";
    }
    return result;
}

// Returns a count, not an index, and relies on the table being in ascending order. 60 seconds
// gives 7 steps (0, 5, 10, 20, 30, 45, 60), 59 gives 6, and a negative limit gives 0.
int lifetime_steps(int most_seconds)
{
    int steps = 0;
    while (steps < LIFETIME_STEPS && LIFETIME_IDLE_SECONDS[steps] <= most_seconds) ++steps;
    return steps;
}

lifetime_result classify_lifetime(const lifetime_observation& seen)
{
    lifetime_result result = {0, 0, seen.failure};
    if (seen.failure != nullptr) return result;
    if (!seen.made_all) {
        result.note = "the server did not answer every socket";
        return result;
    }
    // Only the unbroken run of live probes from the start counts. Alive through 30 and gone at 45
    // gives alive_seconds 30 and dead_seconds 45; a probe that was not run ends the loop with
    // dead_seconds still 0. seen.steps must not exceed LIFETIME_STEPS.
    for (int k = 0; k < seen.steps; ++k) {
        if (seen.outcome[k] == probe_alive) {
            result.alive_seconds = LIFETIME_IDLE_SECONDS[k];
            continue;
        }
        if (seen.outcome[k] == probe_gone) {
            // Nothing arrived even without an idle wait, so this says nothing about expiry and
            // dead_seconds stays 0.
            if (k == 0)
                result.note = "the server sent nothing to RESPONSE-PORT, even at once";
            else
                result.dead_seconds = LIFETIME_IDLE_SECONDS[k];
        }
        break;
    }
    return result;
}

bool port_kept(const mapping_observation& seen)
{
    // The ports are compared as stored, both in network byte order; without an answer mapped[0] is
    // not known.
    return seen.answered && seen.mapped[0].sin_port == seen.local.sin_port;
}

// Reads all five observations without looking at tcp_tested or lifetime_tested, so the records of
// tests that did not run must be initialised too.
void classify_findings(nat_findings& findings)
{
    findings.udp_mapping = classify_mapping(findings.udp_seen);
    findings.udp_filtering = classify_filtering(findings.filtering_seen);
    findings.meeting = classify_meeting(findings.meeting_seen);
    findings.tcp_mapping = classify_mapping(findings.tcp_seen);
    findings.lifetime = classify_lifetime(findings.lifetime_seen);
}
