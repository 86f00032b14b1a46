// The short names of the findings and verdicts that the JSON report uses,
// and the words of the text report for the mapping and the filtering: one
// table for the report, the port mapping's lines and the peer's report.
#pragma once

#include "netcheck/findings.h"
#include "netcheck/verdict.h"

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
