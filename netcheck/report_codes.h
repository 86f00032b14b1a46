// The names of the findings, the verdicts and the port-mapping states: for
// each kind of value one table of its short name in the JSON object and its
// words in the text report, for the report, the port mapping's lines and the
// peer's report.
#pragma once

#include <string>

#include "netcheck/findings.h"
#include "netcheck/port_mapping.h"
#include "netcheck/verdict.h"

// The short names that the JSON object uses, and back (unknown for any other
// text).
const char* mapping_code(mapping_kind mapping);
const char* filtering_code(filtering_kind filtering);
const char* yes_no_code(yes_no answer);
const char* reach_code(punch_reach reach);
const char* pair_code(pair_outcome outcome);
const char* service_state_code(mapping_service_state state);
mapping_kind mapping_of_code(const char* code);
filtering_kind filtering_of_code(const char* code);
yes_no yes_no_of_code(const char* code);

// The words of the text report.
const char* mapping_words(mapping_kind mapping);
const char* filtering_words(filtering_kind filtering);
const char* yes_no_words(yes_no answer);
// The reach of a punch from here: the verdict line's words, and the first
// line's.
const char* reach_words(punch_reach reach);
const char* reach_short_words(punch_reach reach);
const char* pair_words(pair_outcome outcome);
// The words of one port-mapping protocol's line ("answers, public address
// ...", "no answer" ...); `service` is one of found's three.
std::string service_words(const port_mapping_findings& found, const mapping_service& service);
