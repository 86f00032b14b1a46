#include "verdict.h"

namespace {

// No NAT at all counts as independent, since the host then shows one endpoint to everyone. An
// unknown mapping is neither independent nor dependent, so the negation of one test must not be
// used for the other.
bool independent(mapping_kind mapping) { return mapping == mapping_none || mapping == mapping_eim; }

bool dependent(mapping_kind mapping)
{
    return mapping == mapping_adm || mapping == mapping_apdm || mapping == mapping_dependent;
}

// Behind one public address the punch goes through the NAT's hairpin: what
// the meeting test measured on each side, where it stands for the transport.
pair_answer one_address(const host_summary& here, const host_summary& peer, bool meeting_stands,
                        bool both_dependent)
{
    if (!meeting_stands)
        return both_dependent
                   ? pair_answer{pair_fails,
                                 "both hosts are behind one public address, whose NAT gives "
                                 "each TCP destination its own public port",
                                 nullptr}
                   : pair_answer{pair_unknown,
                                 "both hosts are behind one public address, and the meeting of "
                                 "two hosts there is measured over UDP, which its NAT maps "
                                 "otherwise than TCP",
                                 nullptr};
    if (here.same_nat == answer_no || peer.same_nat == answer_no)
        return {pair_fails,
                "both hosts are behind one public address, and two hosts there cannot meet",
                nullptr};
    if (here.same_nat != answer_yes || peer.same_nat != answer_yes)
        return {pair_unknown,
                "both hosts are behind one public address, and whether two hosts there meet is "
                "not known",
                nullptr};
    return {pair_works,
            "both hosts are behind one NAT, and two hosts there meet at their public endpoints",
            nullptr};
}

// One transport of the pair, with each side's mapping and filtering of it.
pair_answer pair_transport(const host_summary& here, mapping_kind here_mapping,
                           filtering_kind here_filtering, const host_summary& peer,
                           mapping_kind peer_mapping, filtering_kind peer_filtering,
                           bool meeting_stands)
{
    if (here_mapping == mapping_unknown)
        return {pair_unknown, "the mapping here is not known", nullptr};
    if (peer_mapping == mapping_unknown)
        return {pair_unknown, "the peer's mapping is not known", nullptr};
    if (here.public_known && peer.public_known &&
        here.public_address.s_addr == peer.public_address.s_addr)
        return one_address(here, peer, meeting_stands,
                           dependent(here_mapping) && dependent(peer_mapping));
    if (independent(here_mapping) && independent(peer_mapping))
        return {pair_works, "both NATs keep one public endpoint for every destination",
                "unless a router on the way answers unsolicited packets, which cannot be seen "
                "from here"};
    if (dependent(here_mapping) && dependent(peer_mapping))
        return {pair_fails, "both NATs give each destination its own public port", nullptr};
    // One side maps per destination: the other's first packet gets in only
    // where that side lets anyone in, and then fixes the port of the flow.
    const bool here_dependent = dependent(here_mapping);
    const filtering_kind filtering = here_dependent ? here_filtering : peer_filtering;
    if (filtering == filtering_eif)
        return {pair_race,
                here_dependent ? "this NAT gives each destination its own port but lets anyone "
                                 "in, so it gets through when the peer's first packet arrives "
                                 "before this host's"
                               : "the peer's NAT gives each destination its own port but lets "
                                 "anyone in, so it gets through when this host's first packet "
                                 "arrives before the peer's",
                nullptr};
    if (filtering == filtering_unknown)
        return {pair_unknown,
                here_dependent ? "this NAT gives each destination its own port, and its "
                                 "filtering, which decides whether the peer's first packet gets "
                                 "in, is not known"
                               : "the peer's NAT gives each destination its own port, and its "
                                 "filtering, which decides whether this host's first packet "
                                 "gets in, is not known",
                nullptr};
    return {pair_fails,
            here_dependent ? "this NAT gives each destination its own port and keeps out the "
                             "peer's packets to the port the server saw"
                           : "the peer's NAT gives each destination its own port and keeps out "
                             "this host's packets to the port the server saw",
            nullptr};
}

}  // namespace

bool maps_alike(mapping_kind udp, mapping_kind tcp)
{
    return (independent(udp) && independent(tcp)) || (dependent(udp) && dependent(tcp));
}

filtering_kind tcp_filtering_of(mapping_kind udp, mapping_kind tcp, filtering_kind udp_filtering)
{
    return maps_alike(udp, tcp) ? udp_filtering : filtering_unknown;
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
                                 peer.udp_filtering, true);
    verdict.tcp = pair_transport(
        here, here.tcp_mapping,
        tcp_filtering_of(here.udp_mapping, here.tcp_mapping, here.udp_filtering), peer,
        peer.tcp_mapping, tcp_filtering_of(peer.udp_mapping, peer.tcp_mapping, peer.udp_filtering),
        maps_alike(here.udp_mapping, here.tcp_mapping) &&
            maps_alike(peer.udp_mapping, peer.tcp_mapping));
    return verdict;
}
