// The findings and the verdict on standard output: lines for a reader, or
// one JSON object for scripts.
#pragma once

#include "netcheck/nat_check.h"
#include "netcheck/verdict.h"

void print_text_report(const nat_findings& findings, const nat_verdict& verdict);
void print_json_report(const nat_findings& findings, const nat_verdict& verdict);

// The short names that the JSON object uses (and the text report's words).
const char* mapping_code(mapping_kind mapping);
const char* mapping_words(mapping_kind mapping);
const char* filtering_code(filtering_kind filtering);
const char* filtering_words(filtering_kind filtering);
const char* yes_no_code(yes_no answer);
const char* reach_code(punch_reach reach);
