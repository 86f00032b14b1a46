#include "report.h"

#include <cstdio>

#include "common/log.h"

namespace {

constexpr int ENDPOINT_TEXT_SIZE = 24;

// "a.b.c.d:port" into a buffer of its own.
const char* endpoint_text(const endpoint_record& endpoint, char (&text)[ENDPOINT_TEXT_SIZE])
{
    char address[ADDRESS_TEXT_SIZE];
    address_text(endpoint, address);
    std::snprintf(text, sizeof text, "%s:%d", address, endpoint_port(endpoint));
    return text;
}

// A JSON string of the text, quotes and escapes included, for the
// server names, which come from the command line.
void print_json_string(const char* text)
{
    std::printf("\"");
    for (const unsigned char* c = reinterpret_cast<const unsigned char*>(text); *c != 0; ++c) {
        if (*c == '"' || *c == '\\')
            std::printf("\\%c", *c);
        else if (*c < 0x20 || *c == 0x7f)
            std::printf("\\u%04x", *c);
        else
            std::printf("%c", *c);
    }
    std::printf("\"");
}

void print_json_endpoint(bool known, const endpoint_record& endpoint)
{
    char text[ENDPOINT_TEXT_SIZE];
    if (known)
        std::printf("\"%s\"", endpoint_text(endpoint, text));
    else
        std::printf("null");
}

void print_json_note(const char* note)
{
    if (note != nullptr)
        print_json_string(note);
    else
        std::printf("null");
}

const char* note_suffix(const char* note, char (&text)[256])
{
    if (note == nullptr) return "";
    std::snprintf(text, sizeof text, " (%s)", note);
    return text;
}

}  // namespace

const char* mapping_code(mapping_kind mapping)
{
    switch (mapping) {
    case mapping_none: return "none";
    case mapping_eim: return "eim";
    case mapping_adm: return "adm";
    case mapping_apdm: return "apdm";
    case mapping_dependent: return "dependent";
    case mapping_unknown: break;
    }
    return "unknown";
}

const char* mapping_words(mapping_kind mapping)
{
    switch (mapping) {
    case mapping_none: return "none, the public endpoint is the local one (no NAT)";
    case mapping_eim: return "endpoint-independent";
    case mapping_adm: return "address-dependent";
    case mapping_apdm: return "address-and-port-dependent";
    case mapping_dependent: return "dependent on the destination";
    case mapping_unknown: break;
    }
    return "unknown";
}

const char* filtering_code(filtering_kind filtering)
{
    switch (filtering) {
    case filtering_eif: return "eif";
    case filtering_adf: return "adf";
    case filtering_apdf: return "apdf";
    case filtering_unknown: break;
    }
    return "unknown";
}

const char* filtering_words(filtering_kind filtering)
{
    switch (filtering) {
    case filtering_eif: return "endpoint-independent";
    case filtering_adf: return "address-dependent";
    case filtering_apdf: return "address-and-port-dependent";
    case filtering_unknown: break;
    }
    return "unknown";
}

const char* yes_no_code(yes_no answer)
{
    return answer == answer_yes ? "yes" : answer == answer_no ? "no" : "unknown";
}

const char* reach_code(punch_reach reach)
{
    return reach == reach_independent_peers ? "independent-peers"
           : reach == reach_no_peer         ? "no-peer"
                                            : "unknown";
}

void print_text_report(const nat_findings& findings, const nat_verdict& verdict)
{
    char a[ENDPOINT_TEXT_SIZE];
    char b[ENDPOINT_TEXT_SIZE];
    char note[256];
    for (int i = 0; i < findings.server_count; ++i) {
        const server_entry& server = findings.servers[i];
        char udp[128];
        if (server.udp_answered && server.has_other)
            std::snprintf(udp, sizeof udp, "UDP answered, other address %s (%s)",
                          endpoint_text(server.other, b),
                          server.other_is_changed_address ? "CHANGED-ADDRESS" : "OTHER-ADDRESS");
        else if (server.udp_answered)
            std::snprintf(udp, sizeof udp, "UDP answered, no other address");
        else if (server.udp_error != 0)
            std::snprintf(udp, sizeof udp, "UDP answered error %d", server.udp_error);
        else
            std::snprintf(udp, sizeof udp, "no answer over UDP");
        const char* tcp = !findings.tcp_tested || !server.tcp_asked ? ""
                          : server.tcp_answered                  ? "; TCP answered"
                                                                 : "; no answer over TCP";
        log_line("Server %d: %s (%s): %s%s\n", i + 1, server.name, endpoint_text(server.address, a),
                 udp, tcp);
    }

    if (findings.udp_answered) {
        log_line("UDP local endpoint: %s\n", endpoint_text(findings.udp_local, a));
        log_line("UDP public endpoint: %s (local port %s)\n", endpoint_text(findings.udp_public, a),
                 findings.udp_port_kept ? "kept" : "not kept");
    } else {
        log_line("UDP public endpoint: unknown (no server answered over UDP)\n");
    }
    log_line("UDP mapping: %s%s\n", mapping_words(findings.udp_mapping),
             note_suffix(findings.udp_mapping_note, note));
    if (findings.filtering_error != 0) {
        log_line("UDP filtering: unknown (the server answered CHANGE-REQUEST with error %d)\n",
                 findings.filtering_error);
    } else {
        log_line("UDP filtering: %s%s\n", filtering_words(findings.udp_filtering),
                 note_suffix(findings.udp_filtering_note, note));
    }
    if (findings.hairpin == answer_yes)
        log_line("Hairpinning: yes, from %s\n", endpoint_text(findings.hairpin_from, a));
    else
        log_line("Hairpinning: %s\n", findings.hairpin == answer_no ? "no" : "unknown");
    log_line("Two hosts behind this NAT: %s%s\n",
             findings.meet == answer_yes ? "meet at their public endpoints"
             : findings.meet == answer_no ? "do not meet at their public endpoints"
                                          : "unknown",
             note_suffix(findings.hairpin_note, note));
    if (findings.lifetime_tested) {
        if (findings.lifetime_dead_seconds > 0)
            log_line("UDP mapping lifetime: at least %d s, less than %d s\n",
                     findings.lifetime_alive_seconds, findings.lifetime_dead_seconds);
        else if (findings.lifetime_alive_seconds > 0)
            log_line("UDP mapping lifetime: at least %d s\n", findings.lifetime_alive_seconds);
        else
            log_line("UDP mapping lifetime: unknown%s\n", note_suffix(findings.lifetime_note, note));
    }

    if (findings.tcp_tested) {
        if (findings.tcp_answered) {
            log_line("TCP local endpoint: %s\n", endpoint_text(findings.tcp_local, a));
            log_line("TCP public endpoint: %s (local port %s)\n",
                     endpoint_text(findings.tcp_public, a),
                     findings.tcp_port_kept ? "kept" : "not kept");
        } else {
            log_line("TCP public endpoint: unknown%s\n", note_suffix(findings.tcp_mapping_note, note));
        }
        log_line("TCP mapping: %s%s\n", mapping_words(findings.tcp_mapping),
                 findings.tcp_answered ? note_suffix(findings.tcp_mapping_note, note) : "");
    }

    log_line("Verdict, UDP punch: %s\n", reach_text(verdict.udp_punch));
    if (findings.tcp_tested) log_line("Verdict, TCP punch: %s\n", reach_text(verdict.tcp_punch));
    log_line("Verdict, two hosts behind this NAT: %s\n",
             verdict.same_nat == answer_yes
                 ? "can meet: they reach each other at the public endpoints the server sees"
             : verdict.same_nat == answer_no
                 ? "cannot meet: their datagrams to each other's public endpoints do not "
                   "come through, and our client tries no private endpoint"
                 : "not known");
    log_line("Verdict, a client that answered the peer's new port: %s\n", verdict.answering_client);
}

void print_json_report(const nat_findings& findings, const nat_verdict& verdict)
{
    std::printf("{\"servers\": [");
    for (int i = 0; i < findings.server_count; ++i) {
        const server_entry& server = findings.servers[i];
        char a[ENDPOINT_TEXT_SIZE];
        std::printf("%s{\"name\": ", i > 0 ? ", " : "");
        print_json_string(server.name);
        std::printf(", \"address\": \"%s\", \"udp\": ", endpoint_text(server.address, a));
        if (server.udp_answered)
            std::printf("\"answered\"");
        else if (server.udp_error != 0)
            std::printf("\"error %d\"", server.udp_error);
        else
            std::printf("\"no answer\"");
        std::printf(", \"other_address\": ");
        print_json_endpoint(server.udp_answered && server.has_other, server.other);
        std::printf(", \"other_address_from\": %s",
                    !(server.udp_answered && server.has_other) ? "null"
                    : server.other_is_changed_address         ? "\"CHANGED-ADDRESS\""
                                                              : "\"OTHER-ADDRESS\"");
        std::printf(", \"tcp\": \"%s\"}", !findings.tcp_tested || !server.tcp_asked ? "not tested"
                                          : server.tcp_answered                  ? "answered"
                                                                                 : "no answer");
    }
    std::printf("],\n \"udp\": {\"answered\": %s, \"local\": ", findings.udp_answered ? "true" : "false");
    print_json_endpoint(findings.udp_answered, findings.udp_local);
    std::printf(", \"public\": ");
    print_json_endpoint(findings.udp_answered, findings.udp_public);
    std::printf(", \"port_kept\": %s", !findings.udp_answered ? "null"
                                       : findings.udp_port_kept ? "true"
                                                                : "false");
    std::printf(", \"mapping\": \"%s\", \"mapping_note\": ", mapping_code(findings.udp_mapping));
    print_json_note(findings.udp_mapping_note);
    std::printf(", \"mapped\": [");
    for (int t = 0; t < 3; ++t) {
        std::printf("%s", t > 0 ? ", " : "");
        print_json_endpoint(findings.udp_mapped_known[t], findings.udp_mapped[t]);
    }
    std::printf("], \"filtering\": \"%s\", \"filtering_note\": ", filtering_code(findings.udp_filtering));
    print_json_note(findings.udp_filtering_note);
    std::printf(", \"filtering_error\": ");
    if (findings.filtering_error != 0)
        std::printf("%d", findings.filtering_error);
    else
        std::printf("null");
    std::printf(", \"hairpin\": \"%s\", \"hairpin_from\": ", yes_no_code(findings.hairpin));
    print_json_endpoint(findings.hairpin == answer_yes, findings.hairpin_from);
    std::printf(", \"meet\": \"%s\", \"lifetime\": ", yes_no_code(findings.meet));
    if (!findings.lifetime_tested)
        std::printf("null");
    else
        std::printf("{\"at_least_seconds\": %d, \"less_than_seconds\": %d}",
                    findings.lifetime_alive_seconds, findings.lifetime_dead_seconds);
    std::printf("},\n \"tcp\": ");
    if (!findings.tcp_tested) {
        std::printf("null");
    } else {
        std::printf("{\"answered\": %s, \"local\": ", findings.tcp_answered ? "true" : "false");
        print_json_endpoint(findings.tcp_answered, findings.tcp_local);
        std::printf(", \"public\": ");
        print_json_endpoint(findings.tcp_answered, findings.tcp_public);
        std::printf(", \"port_kept\": %s", !findings.tcp_answered ? "null"
                                           : findings.tcp_port_kept ? "true"
                                                                    : "false");
        std::printf(", \"mapping\": \"%s\", \"mapping_note\": ", mapping_code(findings.tcp_mapping));
        print_json_note(findings.tcp_mapping_note);
        std::printf(", \"mapped\": [");
        for (int t = 0; t < 3; ++t) {
            std::printf("%s", t > 0 ? ", " : "");
            print_json_endpoint(findings.tcp_mapped_known[t], findings.tcp_mapped[t]);
        }
        std::printf("]}");
    }
    std::printf(",\n \"verdict\": {\"udp_punch\": \"%s\", \"tcp_punch\": \"%s\", \"same_nat\": \"%s\", "
                "\"answering_client\": ",
                reach_code(verdict.udp_punch), reach_code(verdict.tcp_punch),
                yes_no_code(verdict.same_nat));
    print_json_string(verdict.answering_client);
    std::printf("}}\n");
    std::fflush(stdout);
}
