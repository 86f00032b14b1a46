/*
 * Turns what was measured about a host's NAT into a judgement on hole punching, for this host
 * alone and for a pair of hosts. The findings go through verdict_of first, and the summary of a
 * host is built from those findings and that verdict together. Two such summaries, one for each
 * side, then give the pair's outcome, with UDP and TCP judged separately by the same rules.
 * Unknown measurements are carried along as unknown and not taken for a good or bad result. The
 * remaining functions put a verdict into words.
 */
#include "verdict.h"

#include <cstdio>

namespace {

// No NAT at all counts as independent, since the host then shows one endpoint to everyone. An
// unknown mapping is neither independent nor dependent, so the negation of one test must not be
// used for the other.
bool independent(mapping_kind mapping) { return mapping == mapping_none || mapping == mapping_eim; }

bool dependent(mapping_kind mapping)
{
    return mapping == mapping_adm || mapping == mapping_apdm || mapping == mapping_dependent;
}

// One transport of the pair, with each side's mapping and filtering of it.
pair_answer pair_transport(const host_summary& here, mapping_kind here_mapping,
                           filtering_kind here_filtering, const host_summary& peer,
                           mapping_kind peer_mapping, filtering_kind peer_filtering)
{
    // Comes before everything else, so an unknown mapping gives pair_unknown even where both hosts
    // share a public address and the meeting test has a result.
    if (here_mapping == mapping_unknown) return {pair_unknown, "the mapping here is not known"};
    if (peer_mapping == mapping_unknown) return {pair_unknown, "the peer's mapping is not known"};
    // Behind one NAT the punch goes through its hairpin: what the meeting
    // test measured on each side.
    if (here.public_known && peer.public_known &&
        here.public_address.s_addr == peer.public_address.s_addr) {
        // One measured no from either side settles it, while a yes is needed from both: yes and no
        // fails, yes and unknown stays unknown. The order of these tests matters, as no and
        // unknown must fail too.
        if (here.same_nat == answer_no || peer.same_nat == answer_no)
            return {pair_fails,
                    "both hosts are behind one public address, and two hosts there "
                    "cannot meet"};
        if (here.same_nat != answer_yes || peer.same_nat != answer_yes)
            return {pair_unknown,
                    "both hosts are behind one public address, and whether two "
                    "hosts there meet is not known"};
        return {pair_works,
                "both hosts are behind one NAT, and two hosts there meet at their "
                "public endpoints"};
    }
    // Filtering plays no part here: each side sends to an endpoint that stays valid for every
    // destination, and its own outgoing packet opens its filter to the other.
    if (independent(here_mapping) && independent(peer_mapping))
        return {pair_works,
                "both NATs keep one public endpoint for every destination (unless a "
                "router on the way answers unsolicited packets, which cannot be "
                "seen from inside)"};
    // The port the server saw is valid only towards the server, so neither side knows where to
    // send.
    if (dependent(here_mapping) && dependent(peer_mapping))
        return {pair_fails, "both NATs give each destination its own public port"};
    // One side maps per destination: the other's first packet gets in only
    // where that side lets anyone in, and then fixes the port of the flow.
    const bool here_dependent = dependent(here_mapping);
    // Exactly one side maps per destination by now, and its filtering decides. With an independent
    // mapping here and a dependent one at the peer, peer_filtering is looked at and the filtering
    // here has no influence.
    const filtering_kind filtering = here_dependent ? here_filtering : peer_filtering;
    if (filtering == filtering_eif)
        return {pair_race, here_dependent
                               ? "a race: this NAT gives each destination its own port but lets "
                                 "anyone in, so it gets through when the peer's first packet "
                                 "arrives before this host's"
                               : "a race: the peer's NAT gives each destination its own port but "
                                 "lets anyone in, so it gets through when this host's first "
                                 "packet arrives before the peer's"};
    if (filtering == filtering_unknown)
        return {pair_unknown, here_dependent
                                  ? "this NAT gives each destination its own port, and its "
                                    "filtering, which decides whether the peer's first packet "
                                    "gets in, is not known"
                                  : "the peer's NAT gives each destination its own port, and its "
                                    "filtering, which decides whether this host's first packet "
                                    "gets in, is not known"};
    // Both kinds of filtering left fail. The port known to the peer has sent only to the server,
    // so it lets in neither the peer's address nor its endpoint.
    return {pair_fails, here_dependent
                            ? "this NAT gives each destination its own port and keeps out the "
                              "peer's packets to the port the server saw"
                            : "the peer's NAT gives each destination its own port and keeps out "
                              "this host's packets to the port the server saw"};
}

}  // namespace

filtering_kind tcp_filtering_of(mapping_kind udp, mapping_kind tcp, filtering_kind udp_filtering)
{
    // The filtering found over UDP is carried over to TCP only when both mappings fall in the same
    // group: mapping_eim with mapping_none keeps it, mapping_eim with mapping_apdm gives
    // filtering_unknown. An unknown mapping on either side is in neither group and gives
    // filtering_unknown as well.
    const bool alike = (independent(udp) && independent(tcp)) || (dependent(udp) && dependent(tcp));
    return alike ? udp_filtering : filtering_unknown;
}

punch_reach reach_of(mapping_kind mapping, filtering_kind filtering)
{
    // With an independent mapping the filtering is not consulted, so the result holds even when it
    // is unknown.
    if (independent(mapping)) return reach_independent_peers;
    if (!dependent(mapping)) return reach_unknown;
    // Reached only with a dependent mapping. An unknown filtering leaves the switch and yields the
    // result that covers both outcomes, not reach_unknown, because a dependent mapping already
    // rules out the good case.
    switch (filtering) {
        case filtering_eif:
            return reach_race;
        case filtering_adf:
        case filtering_apdf:
            return reach_no_peer;
        case filtering_unknown:
            break;
    }
    return reach_no_peer_or_race;
}

nat_verdict verdict_of(const nat_findings& findings)
{
    nat_verdict verdict;
    const filtering_kind filtering = findings.udp_filtering.kind;
    verdict.udp_punch = reach_of(findings.udp_mapping.kind, filtering);
    // Without a TCP test the TCP mapping is not read at all. Otherwise its filtering is the one
    // inferred from UDP.
    verdict.tcp_punch = findings.tcp_tested
                            ? reach_of(findings.tcp_mapping.kind,
                                       tcp_filtering_of(findings.udp_mapping.kind,
                                                        findings.tcp_mapping.kind, filtering))
                            : reach_unknown;
    verdict.same_nat = findings.meeting.two_hosts;
    verdict.same_nat_note = findings.meeting.note;

    // Hole punching as RFC 5128 describes it: a peer's packets from a port
    // that the server never saw get in where this NAT's filtering ignores
    // the port, and this host's packets to a peer leave from one port
    // whatever the destination only where its mapping is independent.
    const mapping_kind mapping = findings.udp_mapping.kind;
    // A dependent mapping decides this whatever the filtering is. The last branch is therefore
    // left with an unknown mapping, or an independent one whose filtering is unknown.
    if (dependent(mapping)) {
        verdict.answering_client =
            "would reach peers behind a full or restricted cone (endpoint-independent mapping, "
            "filtering that ignores the port), which take this host's packets from its new ports";
    } else if (independent(mapping) && filtering == filtering_eif) {
        verdict.answering_client =
            "would also reach peers whose NAT maps per destination: this NAT lets their packets in "
            "from any address and port";
    } else if (independent(mapping) && filtering == filtering_adf) {
        // A peer that maps per destination sends from a port the server never saw, but from the
        // same address. That is enough for this filtering once this host has sent something to
        // that address.
        verdict.answering_client =
            "would also reach peers whose NAT maps per destination: this NAT lets their packets in "
            "from any port of an address it sent to";
    } else if (independent(mapping) && filtering == filtering_apdf) {
        verdict.answering_client =
            "would gain nothing here: this NAT lets in only the exact endpoint it sent to, so a "
            "peer that maps per destination cannot reach it with any client (a relay can)";
    } else {
        verdict.answering_client = "not known: the mapping or the filtering is unknown";
    }
    return verdict;
}

host_summary summary_of(const nat_findings& findings, const nat_verdict& verdict)
{
    host_summary summary;
    // Tells whether public_address means anything. The address is copied in either case, so
    // readers must test this flag first, as pair_transport does.
    summary.public_known = findings.udp_seen.answered;
    summary.public_address = findings.udp_seen.mapped[0].sin_addr;
    summary.udp_mapping = findings.udp_mapping.kind;
    summary.udp_filtering = findings.udp_filtering.kind;
    // An untested TCP becomes mapping_unknown, which makes pair_transport answer pair_unknown for
    // TCP without touching the UDP result.
    summary.tcp_mapping = findings.tcp_tested ? findings.tcp_mapping.kind : mapping_unknown;
    summary.same_nat = verdict.same_nat;
    return summary;
}

pair_verdict pair_verdict_of(const host_summary& here, const host_summary& peer)
{
    pair_verdict verdict;
    verdict.udp = pair_transport(here, here.udp_mapping, here.udp_filtering, peer, peer.udp_mapping,
                                 peer.udp_filtering);
    // summary_of passes on only the UDP filtering, so the TCP filtering is inferred here for each
    // side from that side's own two mappings.
    verdict.tcp = pair_transport(
        here, here.tcp_mapping,
        tcp_filtering_of(here.udp_mapping, here.tcp_mapping, here.udp_filtering), peer,
        peer.tcp_mapping, tcp_filtering_of(peer.udp_mapping, peer.tcp_mapping, peer.udp_filtering));
    return verdict;
}

const char* reach_text(punch_reach reach)
{
    // No default case: reach_unknown leaves the switch and gets the text at the end, which also
    // ensures that the function returns a string for a value outside the list.
    switch (reach) {
        case reach_independent_peers:
            return "can reach peers behind most home routers (every NAT that keeps one public "
                   "endpoint for all destinations) or with no NAT; peers behind a symmetric NAT "
                   "only where it lets anyone in, and then as a race; a router on the way that "
                   "answers unsolicited packets cannot be seen from here, and makes a punch a race";
        case reach_race:
            return "a race: this NAT gives each destination its own public port but lets anyone "
                   "in, so a punch gets through when the first packet of a peer behind a home "
                   "router arrives before this host's";
        case reach_no_peer:
            return "reaches no peer: this NAT gives each destination its own public port and keeps "
                   "out the peer's packets, and our client answers only the endpoint the server "
                   "saw";
        case reach_no_peer_or_race:
            return "reaches no peer, or at most a race: this NAT gives each destination its own "
                   "public port, and its filtering, which decides whether a peer's first packet "
                   "gets in, is not known";
        case reach_unknown:
            break;
    }
    return "not known: the mapping was not measured";
}

namespace {

// These are predicates without a subject or a full stop, because short_answer sets them after "A
// UDP punch from here" and closes the sentence itself. A new text must fit that frame and the
// buffer there.
const char* short_reach(punch_reach reach)
{
    switch (reach) {
        case reach_independent_peers:
            return "can reach peers behind most home routers; peers behind a symmetric NAT at "
                   "most in a race";
        case reach_race:
            return "is a race that may or may not get through";
        case reach_no_peer:
            return "reaches no peer (a relay is needed)";
        case reach_no_peer_or_race:
            return "reaches no peer, or at most in a race";
        case reach_unknown:
            break;
    }
    return "could not be judged";
}

}  // namespace

// The buffer is taken as a reference to an array, so sizeof gives its 320 bytes and not the size
// of a pointer. The longest sentence the present texts can form stays under 200 characters; a
// longer one would be cut off, still with its terminating zero.
void short_answer(const nat_verdict& verdict, bool tcp_tested, char (&text)[320])
{
    // Tested before the two results are compared. An untested TCP has reach_unknown, which would
    // equal an unknown UDP result and make the sentence speak of TCP as if it had been tried.
    if (!tcp_tested)
        std::snprintf(text, sizeof text, "A UDP punch from here %s.",
                      short_reach(verdict.udp_punch));
    else if (verdict.tcp_punch == verdict.udp_punch)
        std::snprintf(text, sizeof text, "A UDP or TCP punch from here %s.",
                      short_reach(verdict.udp_punch));
    else
        std::snprintf(text, sizeof text, "A UDP punch from here %s; a TCP punch %s.",
                      short_reach(verdict.udp_punch), short_reach(verdict.tcp_punch));
}
