/*
 * Turns the finished findings of the gateway look into report lines and a JSON object. Both
 * outputs walk the same protocol table, so order and names come from one place, and both take the
 * public address, the offered protocols and the comparison with the STUN result from the same
 * helpers. Nothing here asks the network or alters the findings, so the look has to be over before
 * either function is called.
 */
#include "port_mapping_report.h"

#include <cstdio>

#include "common/log.h"
#include "netcheck/report_codes.h"

namespace {

using json = nlohmann::ordered_json;

std::string dotted(in_addr address)
{
    // The port 0 only fills the endpoint record that address_text takes. Returning the local
    // buffer is fine because it is copied into the std::string.
    char text[ADDRESS_TEXT_SIZE];
    address_text(endpoint_at(address, 0), text);
    return text;
}

// The protocols, in the order of their lines: each with its name in the
// text, its member of the JSON object and its findings.
struct protocol_row {
    const char* name;
    const char* key;
    // A pointer to member, so that `found.*protocol.service` picks this protocol's result out of
    // whichever findings are at hand.
    mapping_service port_mapping_findings::*service;
};

const protocol_row PROTOCOLS[] = {
    {"NAT-PMP", "nat_pmp", &port_mapping_findings::natpmp},
    {"PCP", "pcp", &port_mapping_findings::pcp},
    {"UPnP IGD", "upnp_igd", &port_mapping_findings::upnp},
};

// The public address that the gateways answered with, when they all agree
// (the first one otherwise); false when none answered with one.
bool gateway_public_address(const port_mapping_findings& found, in_addr& address, bool& agree)
{
    bool any = false;
    agree = true;
    for (const protocol_row& protocol : PROTOCOLS) {
        const mapping_service& service = found.*protocol.service;
        // A late answer is passed over too, even when it carries an address.
        if (service.state != service_answered) continue;
        // Tested before `any` is set below, so `address` is read only once an earlier row has
        // filled it.
        if (any && service.external.s_addr != address.s_addr) agree = false;
        if (!any) address = service.external;
        any = true;
    }
    return any;
}

// yes or no: the gateway's public address is the one the STUN servers saw;
// unknown when either is missing.
yes_no same_public_address(const port_mapping_findings& found, const mapping_observation& seen)
{
    in_addr address{};
    bool agree = true;
    // `seen.mapped[0]` is read only past this line, that is when the STUN test was answered. If
    // the protocols disagree, the first one's address alone is compared.
    if (!gateway_public_address(found, address, agree) || !seen.answered) return answer_unknown;
    return address.s_addr == seen.mapped[0].sin_addr.s_addr ? answer_yes : answer_no;
}

// True when the protocol's answer shows that the gateway offers mappings by it.
bool offers(mapping_service_state state)
{
    // A success without a usable address and a late answer still prove the service exists, so
    // protocols can be offered while no public address is known.
    return state == service_answered || state == service_no_address || state == service_late;
}

// The protocols that offer mappings, by name: "NAT-PMP, PCP" or "".
std::string offered_protocols(const port_mapping_findings& found)
{
    std::string offered;
    for (const protocol_row& protocol : PROTOCOLS)
        if (offers((found.*protocol.service).state))
            offered += (offered.empty() ? "" : ", ") + std::string(protocol.name);
    return offered;
}

}  // namespace

void print_port_mapping_lines(const port_mapping_findings& found, const mapping_observation& seen)
{
    if (!found.gateway_known) {
        log_line("Port mapping: not looked for (no default gateway)\n");
        return;
    }
    in_addr address{};
    bool agree = true;
    // When `any` is true `offered` cannot be empty, since service_answered is among the states
    // that offers() accepts. The summary below therefore never names an address without a
    // protocol.
    const bool any = gateway_public_address(found, address, agree);
    const std::string offered = offered_protocols(found);
    std::string summary = "none answered";
    if (any)
        summary = "the gateway offers " + offered + ", public address " + dotted(address) +
                  (agree ? "" : " (the protocols name different addresses)");
    else if (!offered.empty())
        summary = "the gateway offers " + offered + ", but without a public address";
    log_line("Port mapping: %s\n", summary.c_str());
    log_line("Gateway: %s (%s)\n", dotted(found.gateway).c_str(),
             found.gateway_given ? "--gateway" : "the default route");
    for (const protocol_row& protocol : PROTOCOLS) {
        const mapping_service& service = found.*protocol.service;
        std::string line = service_words(found, service);
        // `service` is a reference into `found`, so comparing addresses tells which row this is;
        // with a copy the test would never match.
        if (&service == &found.pcp && found.pcp_mapping_made)
            line += found.pcp_mapping_deleted
                        ? "; the test mapping was deleted"
                        : "; the test mapping's deletion was not confirmed: it lapses after " +
                              std::to_string(found.pcp_lifetime_seconds) + " s";
        // The text names the service only beside an address. The JSON gives it whenever it is
        // known, for example after a refused SOAP action.
        if (&service == &found.upnp && service.state == service_answered)
            line += " (" + std::string(found.upnp_service) + ")";
        log_line("Port mapping, %s: %s\n", protocol.name, line.c_str());
    }
    if (offered.empty()) return;
    if (same_public_address(found, seen) == answer_no)
        log_line(
            "Port mapping, public address: not the one the servers see: another NAT lies "
            "beyond the gateway, and a mapping there reaches only the space between them\n");
    log_line(
        "Port mapping, for our client: a mapping makes one port reachable from anyone, but "
        "our client cannot use one: the server sees the port that the NAT gives each flow\n");
}

json port_mapping_json(const port_mapping_findings& found, const mapping_observation& seen)
{
    json protocols = json::object();
    for (const protocol_row& protocol : PROTOCOLS) {
        const mapping_service& service = found.*protocol.service;
        // A result code of 0 means there was none and becomes null, as does the address in any
        // state but service_answered. Both branches of each choice are wrapped in json because the
        // conditional operator needs one common type.
        json entry = {
            {"state", service_state_code(service.state)},
            {"public_address",
             service.state == service_answered ? json(dotted(service.external)) : json(nullptr)},
            {"result_code", service.result_code != 0 ? json(service.result_code) : json(nullptr)},
            {"note", service.note != nullptr ? json(service.note) : json(nullptr)}};
        if (&service == &found.pcp) {
            entry["mapping_made"] = found.pcp_mapping_made;
            entry["mapping_deleted"] = found.pcp_mapping_deleted;
            entry["lifetime_seconds"] =
                found.pcp_mapping_made ? json(found.pcp_lifetime_seconds) : json(nullptr);
        }
        if (&service == &found.upnp)
            entry["service"] =
                found.upnp_service[0] != '\0' ? json(found.upnp_service) : json(nullptr);
        protocols[protocol.key] = entry;
    }
    in_addr address{};
    bool agree = true;
    const bool any = gateway_public_address(found, address, agree);
    // The summary members come first and the protocols are merged in after them; ordered_json
    // keeps that order of insertion in the output.
    json object = {{"gateway", found.gateway_known ? json(dotted(found.gateway)) : json(nullptr)},
                   {"gateway_from", !found.gateway_known  ? json(nullptr)
                                    : found.gateway_given ? json("option")
                                                          : json("route")},
                   {"offered", !offered_protocols(found).empty()},
                   {"public_address", any ? json(dotted(address)) : json(nullptr)},
                   {"same_as_servers_see", yes_no_code(same_public_address(found, seen))}};
    object.update(protocols);
    return object;
}
