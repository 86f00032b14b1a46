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
