/*
 * Turns the enums of the findings into short codes for the JSON report and into words for the text
 * report, and reads codes back into enums. The readers of mapping and filtering codes compare
 * against the writing functions, so each of those codes is spelled in one place. What is not
 * recognised becomes "unknown" in both directions. The codes are what scripts and a peer's report
 * see, so a changed spelling breaks its readers, while the words may change freely.
 */
#include "report_codes.h"

#include <cstring>

// The switch has no default, so a compiler can warn when a new kind is not handled. The results
// are string literals, which the caller need not copy or free.
const char* mapping_code(mapping_kind mapping)
{
    switch (mapping) {
        case mapping_none:
            return "none";
        case mapping_eim:
            return "eim";
        case mapping_adm:
            return "adm";
        case mapping_apdm:
            return "apdm";
        case mapping_dependent:
            return "dependent";
        case mapping_unknown:
            break;
    }
    return "unknown";
}

const char* mapping_words(mapping_kind mapping)
{
    switch (mapping) {
        case mapping_none:
            return "none, the public endpoint is the local one (no NAT)";
        case mapping_eim:
            return "endpoint-independent";
        case mapping_adm:
            return "address-dependent";
        case mapping_apdm:
            return "address-and-port-dependent";
        case mapping_dependent:
            return "dependent on the destination";
        case mapping_unknown:
            break;
    }
    return "unknown";
}

const char* filtering_code(filtering_kind filtering)
{
    switch (filtering) {
        case filtering_eif:
            return "eif";
        case filtering_adf:
            return "adf";
        case filtering_apdf:
            return "apdf";
        case filtering_unknown:
            break;
    }
    return "unknown";
}

// Shares its wording with mapping_words(), so the line that prints it has to say which of the two
// is meant.
const char* filtering_words(filtering_kind filtering)
{
    switch (filtering) {
        case filtering_eif:
            return "endpoint-independent";
        case filtering_adf:
            return "address-dependent";
        case filtering_apdf:
            return "address-and-port-dependent";
        case filtering_unknown:
            break;
    }
    return "unknown";
}

const char* yes_no_code(yes_no answer)
{
    return answer == answer_yes ? "yes" : answer == answer_no ? "no" : "unknown";
}

const char* reach_code(punch_reach reach)
{
    switch (reach) {
        case reach_independent_peers:
            return "independent-peers";
        case reach_race:
            return "race";
        case reach_no_peer:
            return "no-peer";
        case reach_no_peer_or_race:
            return "no-peer-or-race";
        case reach_unknown:
            break;
    }
    return "unknown";
}

const char* pair_code(pair_outcome outcome)
{
    switch (outcome) {
        case pair_works:
            return "works";
        case pair_race:
            return "race";
        case pair_fails:
            return "fails";
        case pair_unknown:
            break;
    }
    return "unknown";
}

mapping_kind mapping_of_code(const char* code)
{
    // A new kind must be added here as well, or its code would be written but read back as
    // unknown. mapping_unknown is left out because the last return covers it.
    const mapping_kind kinds[] = {mapping_none, mapping_eim, mapping_adm, mapping_apdm,
                                  mapping_dependent};
    for (mapping_kind kind : kinds)
        if (std::strcmp(code, mapping_code(kind)) == 0) return kind;
    return mapping_unknown;
}

filtering_kind filtering_of_code(const char* code)
{
    const filtering_kind kinds[] = {filtering_eif, filtering_adf, filtering_apdf};
    // "adf" fails against "eif" and matches at the second turn. The comparison is exact, and
    // `code` must not be null.
    for (filtering_kind kind : kinds)
        if (std::strcmp(code, filtering_code(kind)) == 0) return kind;
    return filtering_unknown;
}

yes_no yes_no_of_code(const char* code)
{
    // These words are spelled out a second time here and must match yes_no_code(). Case counts:
    // "Yes" reads as unknown.
    return std::strcmp(code, "yes") == 0  ? answer_yes
           : std::strcmp(code, "no") == 0 ? answer_no
                                          : answer_unknown;
}
