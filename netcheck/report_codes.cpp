/*
 * Translates enum values to JSON codes and report words, and codes back to values, by searching
 * small constant tables. The public functions are thin: each picks a table and a column, and
 * row_of or row_of_code finds the row. Neither search can fail, because the first row is returned
 * when nothing matches, so the order of the first row matters and that of the others does not.
 * Only service_words does more: it fits a note or an address into the row's words and looks at a
 * second protocol's state. The tables are constant, so calls share no changing state.
 */
#include "report_codes.h"

#include <cstddef>
#include <cstring>

namespace {

// One value's row: its JSON code and its words. The first row of every
// table is the value's "unknown", which stands for any value or code that no
// row names.
template <typename Kind>
struct named {
    Kind value;
    // For mappings, filterings and yes/no answers this text is also read back, so a changed
    // spelling would make older reports read as unknown.
    const char* code;
    const char* words;
};

// Works for any row type with a `value` member, which is why the three row structs share that
// name. The array is taken by reference, so N follows the table when a row is added. The returned
// row is static and may be kept.
template <typename Row, std::size_t N, typename Kind>
const Row& row_of(const Row (&table)[N], Kind value)
{
    for (const Row& row : table)
        if (row.value == value) return row;
    return table[0];
}

// The comparison is exact, case included: "eim" finds mapping_eim, but "EIM" falls back to the
// first row. `code` must not be null, since strcmp reads it.
template <typename Row, std::size_t N>
const Row& row_of_code(const Row (&table)[N], const char* code)
{
    for (const Row& row : table)
        if (std::strcmp(row.code, code) == 0) return row;
    return table[0];
}

// A new mapping kind needs a row here; until it has one, it is reported as "unknown" and cannot be
// read back.
const named<mapping_kind> MAPPINGS[] = {
    {mapping_unknown, "unknown", "unknown"},
    {mapping_none, "none", "none, the public endpoint is the local one"},
    {mapping_eim, "eim", "endpoint-independent"},
    {mapping_adm, "adm", "address-dependent"},
    {mapping_apdm, "apdm", "address-and-port-dependent"},
    {mapping_dependent, "dependent", "dependent on the destination"},
};

// Mappings and filterings share words but not codes: "endpoint-independent" is "eim" there and
// "eif" here. A code given to the wrong lookup therefore yields unknown and not a plausible value.
const named<filtering_kind> FILTERINGS[] = {
    {filtering_unknown, "unknown", "unknown"},
    {filtering_eif, "eif", "endpoint-independent"},
    {filtering_adf, "adf", "address-dependent"},
    {filtering_apdf, "apdf", "address-and-port-dependent"},
};

const named<yes_no> YES_NO[] = {
    {answer_unknown, "unknown", "unknown"},
    {answer_yes, "yes", "yes"},
    {answer_no, "no", "no"},
};

// A reach has two texts: the verdict line's and the first line's.
struct reach_row {
    punch_reach value;
    const char* code;
    // Follows "Verdict, UDP punch: " and ends without a full stop, since a remark may be added
    // after it.
    const char* words;
    // Follows "A UDP punch from here ", so it has to begin with a verb; short_answer adds the full
    // stop.
    const char* short_words;
};

const reach_row REACHES[] = {
    {reach_unknown, "unknown", "not known: the mapping was not measured", "could not be judged"},
    {reach_independent_peers, "independent-peers",
     "can reach peers behind most home routers (every NAT that keeps one public endpoint for all "
     "destinations) or with no NAT; peers behind a symmetric NAT only where it lets anyone in, "
     "and then as a race; a router on the way that answers unsolicited packets cannot be seen "
     "from here, and makes a punch a race",
     "can reach peers behind most home routers; peers behind a symmetric NAT at most in a race"},
    {reach_race, "race",
     "a race: this NAT gives each destination its own public port but lets anyone in, so a punch "
     "gets through when the first packet of a peer behind a home router arrives before this "
     "host's",
     "is a race that may or may not get through"},
    {reach_no_peer, "no-peer",
     "reaches no peer: this NAT gives each destination its own public port and keeps out the "
     "peer's packets, and our client answers only the endpoint the server saw",
     "reaches no peer (a relay is needed)"},
    {reach_no_peer_or_race, "no-peer-or-race",
     "reaches no peer, or at most a race: this NAT gives each destination its own public port, "
     "and its filtering, which decides whether a peer's first packet gets in, is not known",
     "reaches no peer, or at most in a race"},
};

// The words serve in two places, after "between this host and the peer" and after "Verdict, UDP
// punch with the peer:", so each must read as a predicate.
const named<pair_outcome> PAIR_OUTCOMES[] = {
    {pair_unknown, "unknown", "is not known"},
    {pair_works, "works", "can work"},
    {pair_race, "race", "is a race"},
    {pair_fails, "fails", "cannot work"},
};

// A port-mapping protocol's state: the public address (when answered) or
// the note goes between `words` and `after`; nothing at all where `after`
// is null.
struct state_row {
    mapping_service_state value;
    const char* code;
    const char* words;
    // Null and the empty string differ: null ends the text at `words`, while "" still puts the
    // value in and adds nothing behind it. A closed service with the note "refused" gives "no (" +
    // "refused" + ")".
    const char* after;
};

// The first row is the fallback here too, so a state without a row reads as not asked.
const state_row SERVICE_STATES[] = {
    {service_not_asked, "not_asked", "not asked (no socket)", nullptr},
    {service_silent, "silent", "no answer", nullptr},
    {service_closed, "closed", "no (", ")"},
    {service_refused, "refused", "answers, but refuses (", ")"},
    {service_answered, "answered", "answers, public address ", ""},
    {service_garbled, "garbled", "answers, but ", ""},
    {service_no_address, "no_address",
     "answers, but without a public address (0.0.0.0 or another that names no host: its public "
     "side may be down)",
     nullptr},
    {service_late, "late", "answers, but ", ""},
};

}  // namespace

// These return pointers to string literals, which are valid for the whole run and must not be
// freed.
const char* mapping_code(mapping_kind mapping) { return row_of(MAPPINGS, mapping).code; }
const char* filtering_code(filtering_kind filtering) { return row_of(FILTERINGS, filtering).code; }
const char* yes_no_code(yes_no answer) { return row_of(YES_NO, answer).code; }
const char* reach_code(punch_reach reach) { return row_of(REACHES, reach).code; }
const char* pair_code(pair_outcome outcome) { return row_of(PAIR_OUTCOMES, outcome).code; }
const char* service_state_code(mapping_service_state state)
{
    return row_of(SERVICE_STATES, state).code;
}

// For each value in the table this undoes mapping_code; other text gives mapping_unknown, so a
// caller cannot tell a bad code from a reported "unknown".
mapping_kind mapping_of_code(const char* code) { return row_of_code(MAPPINGS, code).value; }
filtering_kind filtering_of_code(const char* code) { return row_of_code(FILTERINGS, code).value; }
yes_no yes_no_of_code(const char* code) { return row_of_code(YES_NO, code).value; }

const char* mapping_words(mapping_kind mapping) { return row_of(MAPPINGS, mapping).words; }
const char* filtering_words(filtering_kind filtering)
{
    return row_of(FILTERINGS, filtering).words;
}
const char* yes_no_words(yes_no answer) { return row_of(YES_NO, answer).words; }
const char* reach_words(punch_reach reach) { return row_of(REACHES, reach).words; }
const char* reach_short_words(punch_reach reach) { return row_of(REACHES, reach).short_words; }
const char* pair_words(pair_outcome outcome) { return row_of(PAIR_OUTCOMES, outcome).words; }

// `service` must be a reference to the member inside `found`, not to a copy: the protocol is
// recognised by its address, and a copy would lose the rule for the shared port.
std::string service_words(const port_mapping_findings& found, const mapping_service& service)
{
    // NAT-PMP and PCP ask one port of one gateway: where the gateway said
    // that nothing listens there to one of them, the other's silence is no
    // answer either.
    const bool port_5351 = &service == &found.pcp || &service == &found.natpmp;
    // For the third service this picks PCP, without effect, because port_5351 is false then.
    const mapping_service& other = &service == &found.pcp ? found.natpmp : found.pcp;
    // With PCP silent and NAT-PMP closed with the note N, PCP's line reads "no (N: the gateway
    // refused the NAT-PMP request there)" and not "no answer". The closed service's note must be
    // set, as it is added to a string.
    if (port_5351 && service.state == service_silent && other.state == service_closed)
        return std::string("no (") + other.note + ": the gateway refused the " +
               (&other == &found.natpmp ? "NAT-PMP" : "PCP") + " request there)";
    const state_row& row = row_of(SERVICE_STATES, service.state);
    if (row.after == nullptr) return row.words;
    char address[ADDRESS_TEXT_SIZE];
    // Filled in whatever the state, but used only for an answered service. The port is given as 0
    // because the line shows the address alone.
    address_text(endpoint_at(service.external, 0), address);
    // A missing note becomes "", since a null pointer must not be made into a std::string.
    const char* value = service.state == service_answered ? address
                        : service.note != nullptr         ? service.note
                                                          : "";
    // Converting `value` makes both additions string ones; two plain char pointers cannot be
    // added.
    return row.words + std::string(value) + row.after;
}
