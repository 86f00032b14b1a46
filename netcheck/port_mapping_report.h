// The router's port mapping in the report: its lines, and its member of the
// JSON object.
#pragma once

#include <nlohmann/json.hpp>

#include "netcheck/findings.h"
#include "netcheck/port_mapping.h"

// The lines on the gateway and each protocol, and what a mapping would do
// for our client. `seen` is the UDP mapping test, whose public address the
// gateway's is compared with.
void print_port_mapping_lines(const port_mapping_findings& found, const mapping_observation& seen);

// The "port_mapping" member of the JSON object.
nlohmann::ordered_json port_mapping_json(const port_mapping_findings& found,
                                         const mapping_observation& seen);
