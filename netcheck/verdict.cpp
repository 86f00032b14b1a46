#include "verdict.h"

punch_reach reach_of(mapping_kind mapping)
{
    switch (mapping) {
    case mapping_none:
    case mapping_eim:
        return reach_independent_peers;
    case mapping_adm:
    case mapping_apdm:
    case mapping_dependent:
        return reach_no_peer;
    case mapping_unknown:
        break;
    }
    return reach_unknown;
}

nat_verdict verdict_of(const nat_findings& findings)
{
    nat_verdict verdict;
    verdict.udp_punch = reach_of(findings.udp_mapping);
    verdict.tcp_punch = findings.tcp_tested ? reach_of(findings.tcp_mapping) : reach_unknown;
    verdict.same_nat = findings.meet;

    // Hole punching as RFC 5128 describes it: a peer's packets from a port
    // that the server never saw get in where this NAT's filtering ignores
    // the port, and this host's packets to a peer leave from one port
    // whatever the destination only where its mapping is independent.
    const punch_reach udp = verdict.udp_punch;
    if (udp == reach_no_peer) {
        verdict.answering_client =
            "would reach peers behind a full or restricted cone (endpoint-independent mapping, "
            "filtering that ignores the port), which take this host's packets from its new ports";
    } else if (udp == reach_independent_peers && findings.udp_filtering == filtering_eif) {
        verdict.answering_client =
            "would also reach peers whose NAT maps per destination: this NAT lets their packets in "
            "from any address and port";
    } else if (udp == reach_independent_peers && findings.udp_filtering == filtering_adf) {
        verdict.answering_client =
            "would also reach peers whose NAT maps per destination: this NAT lets their packets in "
            "from any port of an address it sent to";
    } else if (udp == reach_independent_peers && findings.udp_filtering == filtering_apdf) {
        verdict.answering_client =
            "would gain nothing here: this NAT lets in only the exact endpoint it sent to, so a "
            "peer that maps per destination cannot reach it with any client (a relay can)";
    } else {
        verdict.answering_client = "not known: the mapping or the filtering is unknown";
    }
    return verdict;
}

const char* reach_text(punch_reach reach)
{
    switch (reach) {
    case reach_independent_peers:
        return "reaches peers whose NAT maps endpoint-independently (every cone, most home "
               "routers) or that have no NAT; not peers whose NAT maps per destination";
    case reach_no_peer:
        return "reaches no peer: this NAT gives each destination its own public port, and our "
               "client answers only the endpoint the server saw";
    case reach_unknown:
        break;
    }
    return "not known: the mapping was not measured";
}
