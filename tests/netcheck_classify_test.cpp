// The network check's rules as tables: observations in, conclusions out. Plain
// functions, no sockets: these run on Windows too.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>

#include "netcheck/classify.h"
#include "netcheck/peer.h"
#include "netcheck/report_codes.h"
#include "netcheck/verdict.h"

namespace {

// Builds an endpoint from dotted text and a port in host order. inet_addr does not run at compile
// time, so the constants and tables below are filled at start-up in the order they stand here: a
// table that uses A1P1 or LOCAL has to come after it.
endpoint_record at(const char* address, int port)
{
    in_addr host;
    host.s_addr = inet_addr(address);
    return endpoint_at(host, port);
}

// The null check matters because classifiers return a null note when they have nothing to say:
// strstr on null is undefined, whereas this makes a missing note an ordinary test failure.
bool contains(const char* text, const char* part)
{
    return text != nullptr && std::strstr(text, part) != nullptr;
}

// The server at 192.0.2.10:3478 with its other address 192.0.2.11:3479, and
// a host at 10.0.1.11:5000 behind 198.51.100.2.
const endpoint_record A1P1 = at("192.0.2.10", 3478);
// The three server endpoints change one thing at a time: A1P1 to A2P1 changes only the address,
// A2P1 to A2P2 only the port. A mapping that differs across the first step depends on the address,
// one that differs across the second on the port as well.
const endpoint_record A2P1 = at("192.0.2.11", 3478);
const endpoint_record A2P2 = at("192.0.2.11", 3479);
// LOCAL has the same port as PUBLIC_1, so the two differ in the address alone. A classifier that
// compared only ports would take the one-public-endpoint rows for hosts without translation.
const endpoint_record LOCAL = at("10.0.1.11", 5000);
const endpoint_record PUBLIC_1 = at("198.51.100.2", 5000);
// The public endpoints share one address and differ only in the port, 5000, 6000 and 7000, so the
// rows below turn on port changes alone.
const endpoint_record PUBLIC_2 = at("198.51.100.2", 6000);
const endpoint_record PUBLIC_3 = at("198.51.100.2", 7000);
// Port 0 marks an absent answer. An empty {} in a table has port 0 too, so both read as not known
// in the mapping test.
const endpoint_record NOTHING = at("0.0.0.0", 0);

// One case for classify_mapping. destinations[t] and mapped[t] belong together: the server
// endpoint that was asked and the public endpoint it saw. Plans with fewer than three destinations
// leave the remaining slots empty.
struct mapping_row {
    const char* what;
    destination_plan plan;
    endpoint_record destinations[3];
    endpoint_record mapped[3];  // NOTHING: no answer
    bool extra;                 // a second server at 203.0.113.5 saw extra_mapped
    endpoint_record extra_mapped;
    mapping_kind expected;
    const char* note;  // a part of the note, or nullptr for none
};

const mapping_row MAPPING_ROWS[] = {
    {"no translation",
     plan_other_address,
     {A1P1, A2P1, A2P2},
     {LOCAL, LOCAL, LOCAL},
     false,
     {},
     mapping_none,
     nullptr},
    {"one public endpoint everywhere",
     plan_other_address,
     {A1P1, A2P1, A2P2},
     {PUBLIC_1, PUBLIC_1, PUBLIC_1},
     false,
     {},
     mapping_eim,
     nullptr},
    // The other address agrees and its other port is silent: nothing belies
    // the one mapping.
    {"one public endpoint, the other port silent",
     plan_other_address,
     {A1P1, A2P1, A2P2},
     {PUBLIC_1, PUBLIC_1, NOTHING},
     false,
     {},
     mapping_eim,
     nullptr},
    {"a port per address",
     plan_other_address,
     {A1P1, A2P1, A2P2},
     {PUBLIC_1, PUBLIC_2, PUBLIC_2},
     false,
     {},
     mapping_adm,
     nullptr},
    {"a port per address and port",
     plan_other_address,
     {A1P1, A2P1, A2P2},
     {PUBLIC_1, PUBLIC_2, PUBLIC_3},
     false,
     {},
     mapping_apdm,
     nullptr},
    // A NAT that draws a port per destination drew the first one again for
    // the other address: the other port's new mapping still tells.
    {"a port per address and port, drawn twice",
     plan_other_address,
     {A1P1, A2P1, A2P2},
     {PUBLIC_1, PUBLIC_1, PUBLIC_3},
     false,
     {},
     mapping_apdm,
     "drew another mapping"},
    {"silent other address",
     plan_other_address,
     {A1P1, A2P1, A2P2},
     {PUBLIC_1, NOTHING, NOTHING},
     false,
     {},
     mapping_unknown,
     "no answer from the server's other address"},
    {"silent other port",
     plan_other_address,
     {A1P1, A2P1, A2P2},
     {PUBLIC_1, PUBLIC_2, NOTHING},
     false,
     {},
     mapping_dependent,
     "not told apart"},
    {"a second server that sees another endpoint",
     plan_other_address,
     {A1P1, A2P1, A2P2},
     {PUBLIC_1, PUBLIC_1, PUBLIC_1},
     true,
     PUBLIC_3,
     mapping_dependent,
     "second server"},
    {"a second server that agrees",
     plan_other_address,
     {A1P1, A2P1, A2P2},
     {PUBLIC_1, PUBLIC_1, PUBLIC_1},
     true,
     PUBLIC_1,
     mapping_eim,
     nullptr},
    {"two servers, one endpoint",
     plan_two_servers,
     {A1P1, at("203.0.113.5", 3478), {}},
     {PUBLIC_1, PUBLIC_1, NOTHING},
     false,
     {},
     mapping_eim,
     nullptr},
    {"two servers, two endpoints",
     plan_two_servers,
     {A1P1, at("203.0.113.5", 3478), {}},
     {PUBLIC_1, PUBLIC_2, NOTHING},
     false,
     {},
     mapping_dependent,
     "not told apart"},
    {"the second server silent",
     plan_two_servers,
     {A1P1, at("203.0.113.5", 3478), {}},
     {PUBLIC_1, NOTHING, NOTHING},
     false,
     {},
     mapping_unknown,
     "second server"},
    // One host named twice, or two names of one host: one destination.
    {"the same server twice",
     plan_two_servers,
     {A1P1, A1P1, {}},
     {PUBLIC_1, PUBLIC_1, NOTHING},
     false,
     {},
     mapping_unknown,
     "one address and port"},
    // 3478 and 3480 of one address: a mapping per address gives both one port.
    {"two servers on one address, one endpoint",
     plan_two_servers,
     {A1P1, at("192.0.2.10", 3480), {}},
     {PUBLIC_1, PUBLIC_1, NOTHING},
     false,
     {},
     mapping_unknown,
     "share one address"},
    {"two servers on one address, two endpoints",
     plan_two_servers,
     {A1P1, at("192.0.2.10", 3480), {}},
     {PUBLIC_1, PUBLIC_2, NOTHING},
     false,
     {},
     mapping_apdm,
     "two ports"},
    {"one plain server",
     plan_one,
     {A1P1, {}, {}},
     {PUBLIC_1, NOTHING, NOTHING},
     false,
     {},
     mapping_unknown,
     "no other address"},
    {"one plain server, no NAT",
     plan_one,
     {A1P1, {}, {}},
     {LOCAL, NOTHING, NOTHING},
     false,
     {},
     mapping_none,
     nullptr},
};

// Each row becomes one observation, as if the probes had run. Failures name the row through
// row.what, since all rows share one test.
TEST(NetcheckClassify, MappingFromWhatEachDestinationSaw)
{
    for (const mapping_row& row : MAPPING_ROWS) {
        mapping_observation seen;
        // Clears flags and pointers that the row does not set, so a result cannot depend on what
        // the stack held before.
        std::memset(&seen, 0, sizeof seen);
        seen.answered = true;
        seen.local = LOCAL;
        seen.plan = row.plan;
        for (int t = 0; t < 3; ++t) {
            seen.destinations[t] = row.destinations[t];
            // Zero is the same in either byte order, so the port can be tested without converting
            // it. This flag, not the endpoint itself, tells the classifier that a slot holds an
            // answer.
            seen.known[t] = row.mapped[t].sin_port != 0;
            seen.mapped[t] = row.mapped[t];
        }
        seen.extra_known = row.extra;
        // Filled in for every row, also those without a second server: extra_known alone decides
        // whether it counts, and the rows with false would show it if the destination were used
        // regardless.
        seen.extra_destination = at("203.0.113.5", 3478);
        seen.extra_mapped = row.extra_mapped;
        const mapping_result result = classify_mapping(seen);
        EXPECT_EQ(row.expected, result.kind) << row.what;
        // A null note in the table is a demand, not a wildcard: a clear result must come without a
        // remark.
        if (row.note == nullptr)
            EXPECT_EQ(nullptr, result.note) << row.what << ": " << result.note;
        else
            EXPECT_TRUE(contains(result.note, row.note)) << row.what << ": " << result.note;
    }
    // With answered left false, nothing was seen at all. The kind is then unknown and the probe's
    // own failure text has to come through unchanged as the note.
    mapping_observation silent;
    std::memset(&silent, 0, sizeof silent);
    silent.failure = "no answer in time";
    EXPECT_EQ(mapping_unknown, classify_mapping(silent).kind);
    EXPECT_STREQ("no answer in time", classify_mapping(silent).note);
}

// One case for other_address_problem: the endpoint the server was reached at and the second one it
// names. usable stands for a null problem text.
struct other_row {
    const char* what;
    endpoint_record primary;
    endpoint_record other;
    bool usable;
};

const other_row OTHER_ROWS[] = {
    {"another address and port", A1P1, A2P2, true},
    {"the primary's own address", A1P1, at("192.0.2.10", 3479), false},
    {"the primary's own port", A1P1, A2P1, false},
    {"the primary endpoint itself", A1P1, A1P1, false},
    {"this network", A1P1, at("0.0.0.0", 3479), false},
    {"broadcast", A1P1, at("255.255.255.255", 3479), false},
    {"multicast", A1P1, at("224.0.0.1", 3479), false},
    {"reserved", A1P1, at("240.0.0.1", 3479), false},
    {"port 0", A1P1, at("192.0.2.11", 0), false},
    {"loopback from a public server", A1P1, at("127.0.0.1", 3479), false},
    {"private from a public server", A1P1, at("192.168.1.1", 3479), false},
    {"shared from a public server", A1P1, at("100.64.0.1", 3479), false},
    {"link-local from a public server", A1P1, at("169.254.1.1", 3479), false},
    {"private from a private server", at("10.0.0.1", 3478), at("10.0.0.2", 3479), true},
    {"public from a private server", at("10.0.0.1", 3478), A2P2, true},
    {"loopback from loopback", at("127.0.0.2", 3478), at("127.0.0.3", 3479), true},
    {"loopback from a private server", at("10.0.0.1", 3478), at("127.0.0.3", 3479), false},
};

TEST(NetcheckClassify, OtherAddressMustBeAnotherUnicastHostNoFurtherIn)
{
    for (const other_row& row : OTHER_ROWS) {
        // The function returns null for a usable address and otherwise a text that says what is
        // wrong. The failure message below replaces null with an empty string before printing it.
        const char* problem = other_address_problem(row.primary, row.other);
        EXPECT_EQ(row.usable, problem == nullptr) << row.what << ": " << (problem ? problem : "");
    }
}

TEST(NetcheckClassify, PublicEndpointMustBeAUnicastHostNoFurtherInThanTheServer)
{
    EXPECT_EQ(nullptr, public_endpoint_problem(A1P1, PUBLIC_1));
    EXPECT_EQ(nullptr, public_endpoint_problem(at("10.0.0.1", 3478), LOCAL));
    EXPECT_EQ(nullptr, public_endpoint_problem(at("127.0.0.2", 3478), at("127.0.0.1", 4000)));
    EXPECT_NE(nullptr, public_endpoint_problem(A1P1, LOCAL));
    EXPECT_NE(nullptr, public_endpoint_problem(A1P1, at("127.0.0.1", 53)));
    EXPECT_NE(nullptr, public_endpoint_problem(A1P1, at("224.0.0.251", 5353)));
    EXPECT_NE(nullptr, public_endpoint_problem(A1P1, at("198.51.100.2", 0)));
    EXPECT_NE(nullptr, public_endpoint_problem(at("127.0.0.2", 3478), at("0.0.0.0", 4000)));
}

// The steps share one array and each builds on the state the last one left, so their order
// matters. The choice goes -1, 0, 1, 0, 1 as servers answer, gain a usable other address, lose it
// and fall silent.
TEST(NetcheckClassify, DiscoveryPrefersAServerWithAUsableOtherAddress)
{
    server_entry servers[MOST_SERVERS];
    std::memset(servers, 0, sizeof servers);
    // No server has answered yet, and -1 says there is none to choose. Only the first two entries
    // of the array are passed as valid.
    EXPECT_EQ(-1, choose_discovery(servers, 2));
    servers[0].udp_answered = true;
    servers[1].udp_answered = true;
    // Both answered and neither has another address, so the one named first wins.
    EXPECT_EQ(0, choose_discovery(servers, 2));
    // An RFC 5780 server named second still runs the tests.
    servers[1].has_other = true;
    EXPECT_EQ(1, choose_discovery(servers, 2));
    // A non-null text here cancels has_other: the second server now counts as a plain one, and the
    // choice falls back to the first by order.
    servers[1].other_unusable = "it names no unicast host";
    EXPECT_EQ(0, choose_discovery(servers, 2));
    // A server that did not answer is passed over, even in favour of one whose other address is
    // unusable.
    servers[0].udp_answered = false;
    EXPECT_EQ(1, choose_discovery(servers, 2));
}

// One case for classify_filtering. both and port say whether the reply arrived when the server was
// asked to answer from its other address and port, or from its other port only. unchanged means
// that the answer came from the primary endpoint instead, with error holding the code it carried,
// or 0.
struct filtering_row {
    const char* what;
    bool tested, other_answered, both, port, unchanged;
    int error;
    filtering_kind expected;
    int expected_error;
    const char* note;
};

// The first three rows go from open to closed: a reply from the other address gives filtering_eif,
// one from the other port alone filtering_adf, none filtering_apdf. Silence counts as filtering
// only if other_answered is true and the server did not answer unchanged; otherwise the expected
// kind is unknown with a note.
const filtering_row FILTERING_ROWS[] = {
    {"anyone gets in", true, true, true, true, false, 0, filtering_eif, 0, nullptr},
    {"the other port gets in", true, true, false, true, false, 0, filtering_adf, 0, nullptr},
    {"nothing gets in", true, true, false, false, false, 0, filtering_apdf, 0, nullptr},
    // A server that does not change answers from the primary endpoint.
    {"error 420 from the primary", true, true, false, false, true, 420, filtering_unknown, 420,
     "refused"},
    {"a plain answer from the primary", true, true, false, false, true, 0, filtering_unknown, 0,
     "does not change"},
    // With the other address silent to the mapping socket too, its silence
    // says nothing of the filter.
    {"the other address silent", true, false, false, false, false, 0, filtering_unknown, 0,
     "no answer from the server's other address"},
    {"the other address silent, the port answers", true, false, false, true, false, 0,
     filtering_unknown, 0, "no answer"},
    {"not tested", false, false, false, false, false, 0, filtering_unknown, 0, "no other"},
};

TEST(NetcheckClassify, FilteringFromTheChangeRequests)
{
    for (const filtering_row& row : FILTERING_ROWS) {
        filtering_observation seen;
        std::memset(&seen, 0, sizeof seen);
        seen.tested = row.tested;
        // Set for every row, though only the untested one may show it. The rows that expect a null
        // note would fail if it leaked into a tested result.
        seen.untested_note = "the server gives no other address";
        seen.other_answered = row.other_answered;
        seen.change_both_answered = row.both;
        seen.change_port_answered = row.port;
        seen.unchanged = row.unchanged;
        seen.unchanged_error = row.error;
        const filtering_result result = classify_filtering(seen);
        EXPECT_EQ(row.expected, result.kind) << row.what;
        // Error 420 must be handed on with the result, while a plain answer from the primary
        // endpoint gives the same unknown kind with error 0. The note tells the two apart.
        EXPECT_EQ(row.expected_error, result.error) << row.what;
        if (row.note == nullptr)
            EXPECT_EQ(nullptr, result.note) << row.what;
        else
            EXPECT_TRUE(contains(result.note, row.note)) << row.what << ": " << result.note;
    }
}

// One case for classify_meeting, where two sockets of this host, a and b, send to each other's
// public endpoint. a_from and b_from are the sources each one saw, and count only with the
// matching heard flag.
struct meeting_row {
    const char* what;
    endpoint_record local;
    bool hairpin;
    bool a_heard, b_heard;
    endpoint_record a_from, b_from;
    // Three separate conclusions: whether a packet to the own public endpoint came back, whether a
    // and b met, and whether two different hosts behind the same NAT would.
    yes_no hairpin_expected, meet_expected, two_hosts_expected;
};

// a and b are at 198.51.100.2:6000 and :7000.
const meeting_row MEETING_ROWS[] = {
    {"both heard from the public endpoints", LOCAL, true, true, true, PUBLIC_3, PUBLIC_2,
     answer_yes, answer_yes, answer_yes},
    {"one side heard nothing", LOCAL, true, true, false, PUBLIC_3, NOTHING, answer_yes, answer_no,
     answer_no},
    // A hairpin that does not rewrite the source shows the private endpoint.
    {"heard from the private endpoints", LOCAL, true, true, true, at("10.0.1.11", 7000),
     at("10.0.1.11", 6000), answer_yes, answer_no, answer_no},
    {"no hairpin, no meeting", LOCAL, false, false, false, NOTHING, NOTHING, answer_no, answer_no,
     answer_no},
    // The host holds its public address (pasta's namespaces share it): its
    // own sockets meet, another host at that address is not reached.
    {"the public address is this host's", at("198.51.100.2", 5000), true, true, true, PUBLIC_3,
     PUBLIC_2, answer_yes, answer_yes, answer_no},
    // It holds the address, though its port is translated: still no other host.
    {"the public address is this host's, another port", at("198.51.100.2", 4000), true, true, true,
     PUBLIC_3, PUBLIC_2, answer_yes, answer_yes, answer_no},
};

TEST(NetcheckClassify, HairpinAndMeeting)
{
    for (const meeting_row& row : MEETING_ROWS) {
        meeting_observation seen;
        std::memset(&seen, 0, sizeof seen);
        seen.public_known = true;
        // Compared with the public address: if the two are equal, as in the last row, the packets
        // need not have passed a NAT, so meet is yes but two_hosts is no.
        seen.local = row.local;
        seen.public_endpoint = PUBLIC_1;
        seen.hairpin_arrived = row.hairpin;
        seen.meet_tested = true;
        seen.a_public = PUBLIC_2;
        seen.b_public = PUBLIC_3;
        seen.a_heard_b = row.a_heard;
        seen.a_heard_from = row.a_from;
        seen.b_heard_a = row.b_heard;
        seen.b_heard_from = row.b_from;
        const meeting_result result = classify_meeting(seen);
        EXPECT_EQ(row.hairpin_expected, result.hairpin) << row.what;
        EXPECT_EQ(row.meet_expected, result.meet) << row.what;
        EXPECT_EQ(row.two_hosts_expected, result.two_hosts) << row.what;
    }
    // Without a known public endpoint there was nothing to send to. The answers must be unknown
    // and not no, which would claim a test that never ran.
    meeting_observation untested;
    std::memset(&untested, 0, sizeof untested);
    const meeting_result result = classify_meeting(untested);
    EXPECT_EQ(answer_unknown, result.hairpin);
    EXPECT_EQ(answer_unknown, result.meet);
    EXPECT_TRUE(contains(result.note, "no public endpoint"));
}

// Covers the count of steps for a time limit first, then one observation that is changed step by
// step, so each block relies on the outcomes set before it.
TEST(NetcheckClassify, LifetimeStepsAndRange)
{
    // A step counts if its time is within the limit, the limit included: 300 s takes in the
    // twelfth step and 299 s does not. In the same way the second step comes in at 5 s, not at 4
    // s.
    EXPECT_EQ(12, lifetime_steps(300));
    EXPECT_EQ(11, lifetime_steps(299));
    EXPECT_EQ(1, lifetime_steps(4));
    EXPECT_EQ(2, lifetime_steps(5));

    lifetime_observation seen;
    std::memset(&seen, 0, sizeof seen);
    seen.steps = 12;
    seen.made_all = true;
    // Fills the whole array, whatever its size; steps tells the classifier how many entries to
    // read.
    for (probe_outcome& outcome : seen.outcome) outcome = probe_alive;
    lifetime_result result = classify_lifetime(seen);
    // A mapping that lives to the last step reads "at least 300 s".
    EXPECT_EQ(300, result.alive_seconds);
    // 0 stands for no death seen, so together with alive_seconds 300 the result is a lower bound
    // and not a range.
    EXPECT_EQ(0, result.dead_seconds);
    EXPECT_EQ(nullptr, result.note);

    // Index 4 is the step at 30 s and index 3 the one at 20 s. The last live step and the first
    // dead one bound the lifetime: between 20 and 30 s.
    seen.outcome[4] = probe_gone;  // 30 s
    for (int k = 5; k < 12; ++k) seen.outcome[k] = probe_not_run;
    result = classify_lifetime(seen);
    EXPECT_EQ(20, result.alive_seconds);
    EXPECT_EQ(30, result.dead_seconds);

    // Now even the shortest wait got no answer, though entries 1 to 3 still read alive. A server
    // that does not honour RESPONSE-PORT looks just like this, so no time of death is given and
    // the note names that attribute.
    seen.outcome[0] = probe_gone;
    result = classify_lifetime(seen);
    EXPECT_EQ(0, result.dead_seconds);
    EXPECT_TRUE(contains(result.note, "RESPONSE-PORT"));

    // Entry 0 is still gone here, yet the note must speak of the sockets: an incomplete set of
    // probes is reported in its own right.
    seen.made_all = false;
    EXPECT_TRUE(contains(classify_lifetime(seen).note, "every socket"));
}

// One case for reach_of: which peers a host with this mapping and filtering can punch through to.
struct reach_row {
    mapping_kind mapping;
    filtering_kind filtering;
    punch_reach expected;
};

// With no translation or one mapping for all destinations, the endpoint a peer is told stays
// right, so filtering does not change the reach, not even when unknown. With a mapping per
// destination it decides: filtering_eif leaves a race, the stricter kinds no peer. If the
// filtering is unknown there, both remain possible, hence reach_no_peer_or_race.
const reach_row REACH_ROWS[] = {
    {mapping_none, filtering_unknown, reach_independent_peers},
    {mapping_eim, filtering_apdf, reach_independent_peers},
    {mapping_eim, filtering_unknown, reach_independent_peers},
    // A NAT that maps per destination but lets anyone in: the peer's first
    // packet fixes the flow's port (the lab's adm-eif against a full cone).
    {mapping_adm, filtering_eif, reach_race},
    {mapping_apdm, filtering_eif, reach_race},
    {mapping_adm, filtering_adf, reach_no_peer},
    {mapping_apdm, filtering_apdf, reach_no_peer},
    {mapping_dependent, filtering_unknown, reach_no_peer_or_race},
    {mapping_unknown, filtering_eif, reach_unknown},
};

TEST(NetcheckVerdict, ReachFromMappingAndFiltering)
{
    for (const reach_row& row : REACH_ROWS)
        EXPECT_EQ(row.expected, reach_of(row.mapping, row.filtering))
            << mapping_code(row.mapping) << "-" << filtering_code(row.filtering);
    // No verdict line states a reach that a router answering unsolicited
    // packets could belie without saying so.
    EXPECT_TRUE(contains(reach_words(reach_independent_peers), "cannot be seen"));
    EXPECT_TRUE(contains(reach_words(reach_race), "a race"));
}

// The filtering is measured over UDP only. It may be carried over to TCP if both mappings depend
// on the destination or neither does; mapping_none and mapping_eim count as alike in this.
TEST(NetcheckVerdict, UdpFilteringStandsForTcpOnlyWhereBothMapAlike)
{
    // A kernel NAT that maps both transports per destination: the race holds
    // for TCP too (the lab's adm-eif got TCP through 2 of 13 runs).
    EXPECT_EQ(filtering_eif, tcp_filtering_of(mapping_adm, mapping_adm, filtering_eif));
    EXPECT_EQ(filtering_apdf, tcp_filtering_of(mapping_eim, mapping_eim, filtering_apdf));
    EXPECT_EQ(filtering_eif, tcp_filtering_of(mapping_none, mapping_eim, filtering_eif));
    // A user-space NAT (slirp4netns, pasta): UDP a cone that lets anyone in,
    // TCP a new connection of its own for each, which resets every SYN from
    // outside (0 of 10 in every cell of the lab): not a race.
    EXPECT_EQ(filtering_unknown, tcp_filtering_of(mapping_eim, mapping_apdm, filtering_eif));
    EXPECT_EQ(filtering_unknown, tcp_filtering_of(mapping_none, mapping_apdm, filtering_eif));

    static nat_findings findings;
    // The object is static, so if the test runs again in the same process it still holds the last
    // values; clearing it makes each run start alike.
    std::memset(&findings, 0, sizeof findings);
    // Needed for the checks below: with this flag false the TCP verdict is unknown whatever the
    // mappings are.
    findings.tcp_tested = true;
    findings.udp_mapping.kind = mapping_eim;
    findings.udp_filtering.kind = filtering_eif;
    findings.tcp_mapping.kind = mapping_apdm;
    // UDP lets anyone in, but the two transports map differently, so that says nothing of TCP. The
    // result is reach_no_peer_or_race, not the reach_race that mapping_apdm with filtering_eif has
    // in REACH_ROWS.
    EXPECT_EQ(reach_no_peer_or_race, verdict_of(findings).tcp_punch);
    findings.udp_mapping.kind = mapping_adm;
    findings.tcp_mapping.kind = mapping_adm;
    // With both transports mapping per address, the UDP filtering counts for TCP again and the
    // verdict becomes a race.
    EXPECT_EQ(reach_race, verdict_of(findings).tcp_punch);
}

// Changes one field at a time on shared findings and checks the advice for the side that only
// answers. While the UDP mapping is the same for all destinations, the filtering picks the text.
TEST(NetcheckVerdict, AnsweringClientGainsOnlyWhereFilteringIgnoresThePort)
{
    static nat_findings findings;
    std::memset(&findings, 0, sizeof findings);
    findings.udp_mapping.kind = mapping_eim;
    findings.udp_filtering.kind = filtering_apdf;
    EXPECT_TRUE(contains(verdict_of(findings).answering_client, "gain nothing"));
    findings.udp_filtering.kind = filtering_adf;
    EXPECT_TRUE(contains(verdict_of(findings).answering_client, "any port of an address it sent"));
    findings.udp_filtering.kind = filtering_eif;
    EXPECT_TRUE(contains(verdict_of(findings).answering_client, "any address and port"));
    // The filtering is still filtering_eif from the step above, yet the text now sets a condition
    // on the peer's NAT: the mapping is looked at before the filtering.
    findings.udp_mapping.kind = mapping_apdm;
    EXPECT_TRUE(contains(verdict_of(findings).answering_client, "full or restricted cone"));
    findings.udp_mapping.kind = mapping_unknown;
    EXPECT_TRUE(contains(verdict_of(findings).answering_client, "not known"));
    // Without the TCP test, its verdict is unknown whatever the fields say.
    findings.tcp_mapping.kind = mapping_eim;
    // tcp_tested is still false, so the mapping just set must be ignored; setting the flag below
    // is all that turns the verdict to reach_independent_peers.
    EXPECT_EQ(reach_unknown, verdict_of(findings).tcp_punch);
    findings.tcp_tested = true;
    EXPECT_EQ(reach_independent_peers, verdict_of(findings).tcp_punch);
}

// Builds the summary of one host for PAIR_ROWS. The arguments run UDP mapping, UDP filtering, TCP
// mapping; there is no TCP filtering because it is not measured. The public address is always
// known in these rows.
host_summary host(const char* public_address, mapping_kind udp, filtering_kind filtering,
                  mapping_kind tcp, yes_no same_nat)
{
    host_summary summary;
    std::memset(&summary, 0, sizeof summary);
    summary.public_known = true;
    // Two hosts given the same text get equal addresses, and that is how a row places them behind
    // one NAT.
    summary.public_address.s_addr = inet_addr(public_address);
    summary.udp_mapping = udp;
    summary.udp_filtering = filtering;
    summary.tcp_mapping = tcp;
    summary.same_nat = same_nat;
    return summary;
}

// One case for pair_verdict_of: both hosts' summaries and the outcome expected for each transport.
struct pair_row {
    const char* what;
    host_summary here;
    host_summary peer;
    pair_outcome udp;
    pair_outcome tcp;
};

const pair_row PAIR_ROWS[] = {
    {"two home routers", host("198.51.100.2", mapping_eim, filtering_apdf, mapping_eim, answer_no),
     host("203.0.113.2", mapping_eim, filtering_apdf, mapping_eim, answer_no), pair_works,
     pair_works},
    {"a symmetric NAT and a home router",
     host("198.51.100.2", mapping_apdm, filtering_apdf, mapping_apdm, answer_no),
     host("203.0.113.2", mapping_eim, filtering_apdf, mapping_eim, answer_no), pair_fails,
     pair_fails},
    {"adm-eif against a full cone",
     host("198.51.100.2", mapping_adm, filtering_eif, mapping_adm, answer_no),
     host("203.0.113.2", mapping_eim, filtering_eif, mapping_eim, answer_no), pair_race, pair_race},
    {"a full cone against adm-eif",
     host("203.0.113.2", mapping_eim, filtering_eif, mapping_eim, answer_no),
     host("198.51.100.2", mapping_adm, filtering_eif, mapping_adm, answer_no), pair_race,
     pair_race},
    {"two symmetric NATs that let anyone in",
     host("198.51.100.2", mapping_apdm, filtering_eif, mapping_apdm, answer_no),
     host("203.0.113.2", mapping_adm, filtering_eif, mapping_adm, answer_no), pair_fails,
     pair_fails},
    {"a dependent mapping with unknown filtering",
     host("198.51.100.2", mapping_dependent, filtering_unknown, mapping_dependent, answer_no),
     host("203.0.113.2", mapping_eim, filtering_apdf, mapping_eim, answer_no), pair_unknown,
     pair_unknown},
    {"the peer ran --no-tcp",
     host("198.51.100.2", mapping_eim, filtering_apdf, mapping_eim, answer_no),
     host("203.0.113.2", mapping_eim, filtering_apdf, mapping_unknown, answer_no), pair_works,
     pair_unknown},
    {"behind one NAT that hairpins",
     host("198.51.100.2", mapping_eim, filtering_apdf, mapping_eim, answer_yes),
     host("198.51.100.2", mapping_eim, filtering_apdf, mapping_eim, answer_yes), pair_works,
     pair_works},
    {"behind one NAT that does not",
     host("198.51.100.2", mapping_eim, filtering_apdf, mapping_eim, answer_yes),
     host("198.51.100.2", mapping_eim, filtering_apdf, mapping_eim, answer_no), pair_fails,
     pair_fails},
    {"two pasta namespaces of one host",
     host("198.51.100.2", mapping_none, filtering_eif, mapping_none, answer_no),
     host("198.51.100.2", mapping_none, filtering_eif, mapping_none, answer_no), pair_fails,
     pair_fails},
    {"a user-space NAT against a home router",
     host("198.51.100.2", mapping_eim, filtering_eif, mapping_apdm, answer_yes),
     host("203.0.113.2", mapping_eim, filtering_apdf, mapping_eim, answer_no), pair_works,
     pair_unknown},
    {"a home router against a user-space NAT",
     host("203.0.113.2", mapping_eim, filtering_apdf, mapping_eim, answer_no),
     host("198.51.100.2", mapping_none, filtering_eif, mapping_apdm, answer_no), pair_works,
     pair_unknown},
    {"behind one NAT, the meeting unknown",
     host("198.51.100.2", mapping_eim, filtering_apdf, mapping_eim, answer_unknown),
     host("198.51.100.2", mapping_eim, filtering_apdf, mapping_eim, answer_yes), pair_unknown,
     pair_unknown},
    {"behind one NAT, the peer's meeting unknown",
     host("198.51.100.2", mapping_eim, filtering_apdf, mapping_eim, answer_yes),
     host("198.51.100.2", mapping_eim, filtering_apdf, mapping_eim, answer_unknown), pair_unknown,
     pair_unknown},
    // The meeting is measured over UDP: it stands for TCP only where the NAT
    // maps both alike. slirp4netns gives each TCP connection a port of its
    // own (0 of 10 punches in the lab), though two hosts there meet over UDP.
    {"two hosts behind one slirp4netns",
     host("198.51.100.2", mapping_eim, filtering_eif, mapping_apdm, answer_yes),
     host("198.51.100.2", mapping_eim, filtering_eif, mapping_apdm, answer_yes), pair_works,
     pair_fails},
    {"behind one NAT that maps TCP independently but not UDP",
     host("198.51.100.2", mapping_apdm, filtering_apdf, mapping_eim, answer_no),
     host("198.51.100.2", mapping_apdm, filtering_apdf, mapping_eim, answer_no), pair_fails,
     pair_unknown},
};

TEST(NetcheckVerdict, TwoHosts)
{
    for (const pair_row& row : PAIR_ROWS) {
        const pair_verdict verdict = pair_verdict_of(row.here, row.peer);
        EXPECT_EQ(row.udp, verdict.udp.outcome) << row.what << ": " << verdict.udp.why;
        EXPECT_EQ(row.tcp, verdict.tcp.outcome) << row.what << ": " << verdict.tcp.why;
        EXPECT_NE(nullptr, verdict.udp.why) << row.what;
        // The line reads "is a race: WHY": the reason does not say it again.
        for (const pair_answer& answer : {verdict.udp, verdict.tcp})
            EXPECT_FALSE(contains(answer.why, "a race")) << row.what << ": " << answer.why;
    }
}

TEST(NetcheckVerdict, AnAnswerThatRestsOnWhatCannotBeSeenSaysSo)
{
    // A router on the way that answers unsolicited packets looks like a
    // home router from inside, and turns the punch into a race (the lab's
    // open router against a full cone: 4 of 10 with no latency).
    const pair_verdict cones =
        pair_verdict_of(host("198.51.100.2", mapping_eim, filtering_apdf, mapping_eim, answer_no),
                        host("203.0.113.2", mapping_eim, filtering_eif, mapping_eim, answer_no));
    EXPECT_EQ(pair_works, cones.udp.outcome);
    EXPECT_TRUE(contains(cones.udp.unless, "answers unsolicited packets"));
    EXPECT_TRUE(contains(cones.tcp.unless, "answers unsolicited packets"));
    // Behind one NAT the meeting itself was measured; a race or a failure
    // rests on nothing unseen.
    const host_summary hairpin =
        host("198.51.100.2", mapping_eim, filtering_apdf, mapping_eim, answer_yes);
    EXPECT_EQ(nullptr, pair_verdict_of(hairpin, hairpin).udp.unless);
    const pair_verdict race =
        pair_verdict_of(host("198.51.100.2", mapping_adm, filtering_eif, mapping_adm, answer_no),
                        host("203.0.113.2", mapping_eim, filtering_eif, mapping_eim, answer_no));
    EXPECT_EQ(pair_race, race.udp.outcome);
    EXPECT_EQ(nullptr, race.udp.unless);
}

TEST(NetcheckCodes, EveryValueReadsBackFromItsCode)
{
    // A peer's report names its findings by these codes: one that does not
    // read back turns the peer's finding into "unknown".
    for (mapping_kind kind :
         {mapping_unknown, mapping_none, mapping_eim, mapping_adm, mapping_apdm, mapping_dependent})
        EXPECT_EQ(kind, mapping_of_code(mapping_code(kind))) << mapping_code(kind);
    for (filtering_kind kind : {filtering_unknown, filtering_eif, filtering_adf, filtering_apdf})
        EXPECT_EQ(kind, filtering_of_code(filtering_code(kind))) << filtering_code(kind);
    for (yes_no answer : {answer_unknown, answer_yes, answer_no})
        EXPECT_EQ(answer, yes_no_of_code(yes_no_code(answer))) << yes_no_code(answer);
    EXPECT_EQ(mapping_unknown, mapping_of_code("EIM"));
    EXPECT_EQ(filtering_unknown, filtering_of_code(""));
    EXPECT_EQ(answer_unknown, yes_no_of_code("maybe"));
}

TEST(NetcheckReport, NatPmpAndPcpShareTheGatewaysPort)
{
    static port_mapping_findings found;
    std::memset(&found, 0, sizeof found);
    found.gateway_known = true;
    found.natpmp = {service_closed, 0, {}, "nothing listens on port 5351"};
    found.pcp = {service_silent, 0, {}, nullptr};
    found.upnp = {service_silent, 0, {}, nullptr};
    EXPECT_EQ("no (nothing listens on port 5351)", service_words(found, found.natpmp));
    // The refusal of one is the other's answer too: one port, one gateway.
    EXPECT_EQ("no (nothing listens on port 5351: the gateway refused the NAT-PMP request there)",
              service_words(found, found.pcp));
    std::swap(found.natpmp, found.pcp);
    EXPECT_EQ("no (nothing listens on port 5351: the gateway refused the PCP request there)",
              service_words(found, found.natpmp));
    // UPnP asks another port: its silence stays its own.
    EXPECT_EQ("no answer", service_words(found, found.upnp));
    found.upnp = {service_answered, 0, {}, nullptr};
    found.upnp.external.s_addr = inet_addr("203.0.113.7");
    EXPECT_EQ("answers, public address 203.0.113.7", service_words(found, found.upnp));
    found.pcp = {service_refused, 2, {}, "NOT_AUTHORIZED"};
    EXPECT_EQ("answers, but refuses (NOT_AUTHORIZED)", service_words(found, found.pcp));
}

// A peer report whose udp.public and tcp are the JSON texts given.
std::string peer_report(const char* public_endpoint, const char* tcp)
{
    return std::string(R"({"udp": {"public": )") + public_endpoint +
           R"(, "mapping": "eim", "filtering": "eif"}, "tcp": )" + tcp +
           R"(, "verdict": {"same_nat": "no"}})";
}

TEST(NetcheckPeer, ReadsTheOtherHostsReport)
{
    host_summary peer;
    char error[256] = "";
    ASSERT_EQ(1, read_peer_text(R"({"udp": {"public": "203.0.113.2:4000", "mapping": "adm",
        "filtering": "eif"}, "tcp": {"mapping": "eim"}, "verdict": {"same_nat": "no"}})",
                                peer, error))
        << error;
    EXPECT_TRUE(peer.public_known);
    EXPECT_EQ(inet_addr("203.0.113.2"), peer.public_address.s_addr);
    EXPECT_EQ(mapping_adm, peer.udp_mapping);
    EXPECT_EQ(filtering_eif, peer.udp_filtering);
    EXPECT_EQ(mapping_eim, peer.tcp_mapping);
    EXPECT_EQ(answer_no, peer.same_nat);

    ASSERT_EQ(1, read_peer_text(R"({"udp": {"public": null, "mapping": "unknown",
        "filtering": "unknown"}, "tcp": null, "verdict": {"same_nat": "unknown"}})",
                                peer, error));
    EXPECT_FALSE(peer.public_known);
    EXPECT_EQ(mapping_unknown, peer.tcp_mapping);

    const std::string refused[] = {
        "",
        "[]",
        "{",
        "{\"udp\": {}}",
        R"({"udp": {"mapping": "eim", "filtering": "eif"}, "verdict": {"same_nat": "no"}})",
        // udp.public: an address and a port, both in full.
        peer_report("\"x:1\"", "null"),
        peer_report("\"1.2.3.4\"", "null"),
        peer_report("\"1.2.3.4:\"", "null"),
        peer_report("\"1.2.3.4:0\"", "null"),
        peer_report("\"1.2.3.4:65536\"", "null"),
        peer_report("\"1.2.3.4:99999999999999999999\"", "null"),
        peer_report("\"0.0.0.0:junk\"", "null"),
        peer_report("\"1.2.3.4:+80\"", "null"),
        // 16 characters before the colon, one more than the longest address.
        peer_report("\"255.255.255.2555:1\"", "null"),
        peer_report("\":1\"", "null"),
        // tcp: an object or null.
        peer_report("null", "7"),
        peer_report("null", "\"eim\""),
    };
    for (const std::string& text : refused) {
        error[0] = '\0';
        EXPECT_EQ(0, read_peer_text(text.c_str(), peer, error)) << text;
        EXPECT_NE('\0', error[0]) << text;
    }
    EXPECT_EQ(1,
              read_peer_text(peer_report("\"255.255.255.254:65535\"", "{}").c_str(), peer, error))
        << error;
}

}  // namespace
