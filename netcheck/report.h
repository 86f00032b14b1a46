// The findings and the verdicts on standard output: lines for a reader, or
// one JSON object for scripts (and for the other host's --peer).
#pragma once

#include "netcheck/findings.h"
#include "netcheck/port_mapping.h"
#include "netcheck/verdict.h"

// What the report says beside the findings: the verdicts, and the answer for
// this host and a peer when its report was given (`pair` null otherwise).
struct report_input {
    const nat_findings* findings;
    nat_verdict verdict;
    const pair_verdict* pair;
    const port_mapping_findings* port_mapping;  // null when not looked for (--no-port-mapping)
};

void print_text_report(const report_input& report);
void print_json_report(const report_input& report);

// The short names that the JSON object uses, and back (unknown for any other
// text).
const char* mapping_code(mapping_kind mapping);
const char* mapping_words(mapping_kind mapping);
const char* filtering_code(filtering_kind filtering);
const char* filtering_words(filtering_kind filtering);
const char* yes_no_code(yes_no answer);
const char* reach_code(punch_reach reach);
const char* pair_code(pair_outcome outcome);
mapping_kind mapping_of_code(const char* code);
filtering_kind filtering_of_code(const char* code);
yes_no yes_no_of_code(const char* code);
