/*
 * Writes one set of findings and verdicts either as text for a reader or as a single line of JSON.
 * The text form gives the short answer first, then the servers, the UDP and TCP measurements and
 * the port mapping, and the verdicts last; the JSON form holds the same matters under fixed keys.
 * Small helpers turn endpoints, notes and times into text or JSON, with null or an empty suffix
 * for what is not known. Wording and codes come from the shared code tables, and the port mapping
 * part from its own report functions. The text helpers write into buffers of the caller, so a
 * result is good only until its buffer is used again.
 */
#include "report.h"

#include <cstdio>
#include <cstring>
#include <string>

#include <nlohmann/json.hpp>

#include "common/log.h"
#include "netcheck/classify.h"
#include "netcheck/port_mapping_report.h"
#include "netcheck/report_codes.h"

namespace {

using json = nlohmann::ordered_json;

// The longest text has 15 characters of address, a colon and 5 digits of port; with the ending
// zero that is 22, which fits.
constexpr int ENDPOINT_TEXT_SIZE = 24;

// "a.b.c.d:port" into a buffer of its own.
const char* endpoint_text(const endpoint_record& endpoint, char (&text)[ENDPOINT_TEXT_SIZE])
{
    char address[ADDRESS_TEXT_SIZE];
    address_text(endpoint, address);
    std::snprintf(text, sizeof text, "%s:%d", address, endpoint_port(endpoint));
    // Handing back the caller's buffer lets the call stand as a printf argument. Two endpoints in
    // one call need two buffers, or the second would overwrite the first.
    return text;
}

// Gives " (note)" with its leading space, or nothing for a null note, so callers can put it
// straight after a word with "%s%s". A note too long for the buffer is cut, still with an ending
// zero.
const char* note_suffix(const char* note, char (&text)[256])
{
    if (note == nullptr) return "";
    std::snprintf(text, sizeof text, " (%s)", note);
    return text;
}

// Dividing as double keeps the fraction: 12345 microseconds give 12.345, which the text report
// rounds to 12.3 and the JSON keeps.
double milliseconds(long long microseconds) { return static_cast<double>(microseconds) / 1000.0; }

// The endpoint is formatted only when `known` is true, so an unfilled record may be passed with
// false. The JSON value copies the text, so the local buffer may end here.
json endpoint_json(bool known, const endpoint_record& endpoint)
{
    char text[ENDPOINT_TEXT_SIZE];
    return known ? json(endpoint_text(endpoint, text)) : json(nullptr);
}

// A null pointer has to be tested first, since a JSON string cannot be built from it.
json text_json(const char* text) { return text != nullptr ? json(text) : json(nullptr); }

json round_trip_json(bool known, long long microseconds)
{
    return known ? json(milliseconds(microseconds)) : json(nullptr);
}

json mapping_json(const mapping_observation& seen, const mapping_result& result)
{
    json mapped = json::array();
    // An unknown endpoint is pushed as null rather than left out, so the array has three entries
    // and a position keeps its meaning.
    for (int t = 0; t < 3; ++t) mapped.push_back(endpoint_json(seen.known[t], seen.mapped[t]));
    // The local and public endpoints and the kept port depend on `answered`; without an answer
    // they are null, not false or an empty endpoint.
    return json{{"answered", seen.answered},
                {"local", endpoint_json(seen.answered, seen.local)},
                {"public", endpoint_json(seen.answered, seen.mapped[0])},
                {"port_kept", seen.answered ? json(port_kept(seen)) : json(nullptr)},
                {"mapping", mapping_code(result.kind)},
                {"mapping_note", text_json(result.note)},
                {"mapped", mapped}};
}

// Builds the UDP and the TCP part of each server in buffers of their own and joins them in one
// line. Servers are numbered from 1 in the text, while the array starts at 0.
void print_server_lines(const nat_findings& findings)
{
    char a[ENDPOINT_TEXT_SIZE];
    char b[ENDPOINT_TEXT_SIZE];
    for (int i = 0; i < findings.server_count; ++i) {
        const server_entry& server = findings.servers[i];
        char udp[320];
        // The order of the cases matters: an answer outranks an error code, and "no answer" is
        // left only when there is neither. An unusable other address is still shown, with the
        // reason after it.
        if (server.udp_answered && server.has_other)
            std::snprintf(udp, sizeof udp, "UDP answered in %.1f ms, other address %s (%s)%s%s",
                          milliseconds(server.udp_round_trip), endpoint_text(server.other, b),
                          server.other_is_changed_address ? "CHANGED-ADDRESS" : "OTHER-ADDRESS",
                          server.other_unusable != nullptr ? " not used: " : "",
                          server.other_unusable != nullptr ? server.other_unusable : "");
        else if (server.udp_answered)
            std::snprintf(udp, sizeof udp, "UDP answered in %.1f ms, no other address",
                          milliseconds(server.udp_round_trip));
        else if (server.udp_error != 0)
            std::snprintf(udp, sizeof udp, "UDP answered error %d", server.udp_error);
        else
            std::snprintf(udp, sizeof udp, "no answer over UDP");
        // Starts empty, so a server that was not asked over TCP adds nothing to the line, which
        // differs from one that was asked and stayed silent.
        char tcp[64] = "";
        if (findings.tcp_tested && server.tcp_asked && server.tcp_answered)
            std::snprintf(tcp, sizeof tcp, "; TCP answered in %.1f ms",
                          milliseconds(server.tcp_round_trip));
        else if (findings.tcp_tested && server.tcp_asked)
            std::snprintf(tcp, sizeof tcp, "; no answer over TCP");
        log_line("Server %d: %s (%s): %s%s\n", i + 1, server.name, endpoint_text(server.address, a),
                 udp, tcp);
    }
}

// The words complete a sentence whose subject is the punch, as in "a TCP punch is a race", and
// also stand alone after a colon in the verdict lines. Both uses must still read well after a
// change.
const char* pair_words(pair_outcome outcome)
{
    switch (outcome) {
        case pair_works:
            return "can work";
        case pair_race:
            return "is a race";
        case pair_fails:
            return "cannot work";
        case pair_unknown:
            break;
    }
    return "is not known";
}

}  // namespace

void print_text_report(const report_input& report)
{
    // `findings` is used without a test and must point to an object; `pair` and `port_mapping` may
    // be null and are tested before use.
    const nat_findings& findings = *report.findings;
    const nat_verdict& verdict = report.verdict;
    const mapping_observation& udp = findings.udp_seen;
    const mapping_observation& tcp = findings.tcp_seen;
    // These two buffers are shared by the lines below. Each log call uses each of them at most
    // once; a line with two endpoints or two notes would need another buffer.
    char a[ENDPOINT_TEXT_SIZE];
    char note[256];

    // The answer first, in plain words; the measurements after it.
    if (report.pair != nullptr) {
        // With a peer's report the answer for the pair takes the place of the general one; this
        // host's own verdicts still follow further down.
        log_line("A UDP punch between this host and the peer %s; a TCP punch %s.\n",
                 pair_words(report.pair->udp.outcome), pair_words(report.pair->tcp.outcome));
    } else {
        char answer[320];
        short_answer(verdict, findings.tcp_tested, answer);
        log_line("%s\n", answer);
    }
    print_server_lines(findings);

    if (udp.answered) {
        log_line("UDP local endpoint: %s\n", endpoint_text(udp.local, a));
        log_line("UDP public endpoint: %s (local port %s)\n", endpoint_text(udp.mapped[0], a),
                 port_kept(udp) ? "kept" : "not kept");
    } else {
        log_line("UDP public endpoint: unknown (no server answered over UDP)\n");
    }
    // The note is left out without an answer, because the line above has already said why the
    // mapping is unknown. The TCP lines below do the same, with the failure as the reason.
    log_line("UDP mapping: %s%s\n", mapping_words(findings.udp_mapping.kind),
             udp.answered ? note_suffix(findings.udp_mapping.note, note) : "");
    // An error code takes the place of both the filtering kind and its note.
    if (findings.udp_filtering.error != 0) {
        log_line("UDP filtering: unknown (the server answered CHANGE-REQUEST with error %d)\n",
                 findings.udp_filtering.error);
    } else {
        log_line("UDP filtering: %s%s\n", filtering_words(findings.udp_filtering.kind),
                 note_suffix(findings.udp_filtering.note, note));
    }
    const meeting_result& meeting = findings.meeting;
    // `hairpin_from` is read only after a yes; the other outcomes print no endpoint.
    if (meeting.hairpin == answer_yes)
        log_line("Hairpinning: yes, from %s\n",
                 endpoint_text(findings.meeting_seen.hairpin_from, a));
    else
        log_line("Hairpinning: %s\n", meeting.hairpin == answer_no ? "no" : "unknown");
    // The note explains only an unknown result; a note that comes with a yes or a no is not shown
    // here.
    log_line("Two hosts behind this NAT: %s%s\n",
             meeting.meet == answer_yes  ? "two sockets here meet at their public endpoints"
             : meeting.meet == answer_no ? "two sockets here do not meet at their public endpoints"
                                         : "unknown",
             meeting.meet == answer_unknown ? note_suffix(meeting.note, note) : "");
    if (findings.lifetime_tested) {
        const lifetime_result& lifetime = findings.lifetime;
        // A `dead_seconds` above 0 is the upper bound. With 60 alive and 120 dead the line says at
        // least 60 s, less than 120 s; with 0 dead and no note only the lower bound is given; with
        // 0 dead and a note the lifetime is unknown.
        if (lifetime.dead_seconds > 0)
            log_line("UDP mapping lifetime: at least %d s, less than %d s\n",
                     lifetime.alive_seconds, lifetime.dead_seconds);
        else if (lifetime.note == nullptr)
            log_line("UDP mapping lifetime: at least %d s\n", lifetime.alive_seconds);
        else
            log_line("UDP mapping lifetime: unknown%s\n", note_suffix(lifetime.note, note));
    }

    if (findings.tcp_tested) {
        if (tcp.answered) {
            log_line("TCP local endpoint: %s\n", endpoint_text(tcp.local, a));
            log_line("TCP public endpoint: %s (local port %s)\n", endpoint_text(tcp.mapped[0], a),
                     port_kept(tcp) ? "kept" : "not kept");
        } else {
            log_line("TCP public endpoint: unknown%s\n", note_suffix(tcp.failure, note));
        }
        log_line("TCP mapping: %s%s\n", mapping_words(findings.tcp_mapping.kind),
                 tcp.answered ? note_suffix(findings.tcp_mapping.note, note) : "");
    }

    if (report.port_mapping != nullptr) print_port_mapping_lines(*report.port_mapping, udp);

    log_line("Verdict, UDP punch: %s\n", reach_text(verdict.udp_punch));
    if (findings.tcp_tested) {
        // Only these three verdicts get the remark on where the filtering was measured; for
        // independent peers and for unknown it is left out.
        const bool per_destination = verdict.tcp_punch == reach_race ||
                                     verdict.tcp_punch == reach_no_peer ||
                                     verdict.tcp_punch == reach_no_peer_or_race;
        // Whether the two transports map alike, so that UDP's filtering stands for TCP's.
        const bool stands_in =
            tcp_filtering_of(findings.udp_mapping.kind, findings.tcp_mapping.kind, filtering_eif) ==
            filtering_eif;
        log_line("Verdict, TCP punch: %s%s\n", reach_text(verdict.tcp_punch),
                 !per_destination ? ""
                 : stands_in      ? " (the filtering is measured over UDP and stands for TCP)"
                                  : " (this NAT maps TCP otherwise than UDP, so the UDP filtering "
                                    "does not stand for TCP's)");
    }
    // Where this host holds its public address itself its own sockets meet,
    // and the note says why another host there is not reached.
    const bool met_here = findings.meeting.meet == answer_yes;
    // The case with `met_here` must come before the plain no. Otherwise the report would say that
    // datagrams do not come through, although the hosts' test above found that two sockets here
    // meet. The note follows a no or an unknown, not a yes.
    log_line("Verdict, two hosts behind this NAT: %s%s\n",
             verdict.same_nat == answer_yes
                 ? "can meet: they reach each other at the public endpoints the server sees"
             : verdict.same_nat == answer_no && met_here
                 ? "cannot meet: our client tries no private endpoint"
             : verdict.same_nat == answer_no
                 ? "cannot meet: their datagrams to each other's public endpoints do not "
                   "come through, and our client tries no private endpoint"
                 : "not known",
             verdict.same_nat == answer_no || verdict.same_nat == answer_unknown
                 ? note_suffix(verdict.same_nat_note, note)
                 : "");
    // Repeats the outcome of the headline, now with the reason for it.
    if (report.pair != nullptr) {
        log_line("Verdict, UDP punch with the peer: %s: %s\n", pair_words(report.pair->udp.outcome),
                 report.pair->udp.why);
        log_line("Verdict, TCP punch with the peer: %s: %s\n", pair_words(report.pair->tcp.outcome),
                 report.pair->tcp.why);
    }
}

void print_json_report(const report_input& report)
{
    const nat_findings& findings = *report.findings;
    const nat_verdict& verdict = report.verdict;
    json servers = json::array();
    for (int i = 0; i < findings.server_count; ++i) {
        const server_entry& server = findings.servers[i];
        char a[ENDPOINT_TEXT_SIZE];
        char udp[32];
        // The error text replaces "no answer" only when no answer came, the same ranking as in the
        // text report. "error " and the longest int fit in the 32 bytes.
        std::snprintf(udp, sizeof udp, "%s", server.udp_answered ? "answered" : "no answer");
        if (!server.udp_answered && server.udp_error != 0)
            std::snprintf(udp, sizeof udp, "error %d", server.udp_error);
        // The three members on the other address hang on this one flag, so none of them shows a
        // value left in a server entry that did not answer.
        const bool other = server.udp_answered && server.has_other;
        servers.push_back(json{
            {"name", server.name},
            {"address", endpoint_text(server.address, a)},
            {"udp", udp},
            {"udp_round_trip_ms", round_trip_json(server.udp_answered, server.udp_round_trip)},
            {"other_address", endpoint_json(other, server.other)},
            {"other_address_from",
             other ? json(server.other_is_changed_address ? "CHANGED-ADDRESS" : "OTHER-ADDRESS")
                   : json(nullptr)},
            {"other_address_unusable", text_json(other ? server.other_unusable : nullptr)},
            {"tcp", !findings.tcp_tested || !server.tcp_asked ? "not tested"
                    : server.tcp_answered                     ? "answered"
                                                              : "no answer"},
            {"tcp_round_trip_ms", round_trip_json(server.tcp_answered, server.tcp_round_trip)}});
    }
    json udp = mapping_json(findings.udp_seen, findings.udp_mapping);
    // Overwrites the value that mapping_json() took from the mapping test with the findings' own
    // flag. The endpoints above still follow the mapping test, and the key keeps its place.
    udp["answered"] = findings.udp_answered;
    udp["filtering"] = filtering_code(findings.udp_filtering.kind);
    udp["filtering_note"] = text_json(findings.udp_filtering.note);
    udp["filtering_error"] =
        findings.udp_filtering.error != 0 ? json(findings.udp_filtering.error) : json(nullptr);
    udp["hairpin"] = yes_no_code(findings.meeting.hairpin);
    udp["hairpin_from"] =
        endpoint_json(findings.meeting.hairpin == answer_yes, findings.meeting_seen.hairpin_from);
    udp["meet"] = yes_no_code(findings.meeting.meet);
    // The bounds are written as they stand. A `less_than_seconds` of 0 means that no upper bound
    // was found, so it must be read together with `lifetime_note`.
    udp["lifetime"] = findings.lifetime_tested
                          ? json{{"at_least_seconds", findings.lifetime.alive_seconds},
                                 {"less_than_seconds", findings.lifetime.dead_seconds}}
                          : json(nullptr);
    udp["lifetime_note"] = text_json(findings.lifetime_tested ? findings.lifetime.note : nullptr);
    char summary[320];
    // The summary is the general answer even when a peer's report was given; the answer for the
    // pair is in `pair`.
    short_answer(verdict, findings.tcp_tested, summary);
    json verdicts = {{"summary", summary},
                     {"udp_punch", reach_code(verdict.udp_punch)},
                     {"tcp_punch", reach_code(verdict.tcp_punch)},
                     {"same_nat", yes_no_code(verdict.same_nat)},
                     {"same_nat_note", text_json(verdict.same_nat_note)},
                     {"answering_client", verdict.answering_client}};
    json pair = nullptr;
    if (report.pair != nullptr)
        pair = json{{"udp", pair_code(report.pair->udp.outcome)},
                    {"udp_why", report.pair->udp.why},
                    {"tcp", pair_code(report.pair->tcp.outcome)},
                    {"tcp_why", report.pair->tcp.why}};
    // The top-level keys are written in every case, with null for what was not tested or not
    // given, so a script can look them up without testing for their presence.
    const json object = {
        {"servers", servers},
        {"udp", udp},
        {"tcp", findings.tcp_tested ? mapping_json(findings.tcp_seen, findings.tcp_mapping)
                                    : json(nullptr)},
        {"verdict", verdicts},
        {"pair", pair},
        {"port_mapping", report.port_mapping != nullptr
                             ? port_mapping_json(*report.port_mapping, findings.udp_seen)
                             : json(nullptr)}};
    // Invalid UTF-8 (none should reach here) is replaced, so that the
    // output is always JSON.
    const std::string text = object.dump(-1, ' ', false, json::error_handler_t::replace);
    // The indent of -1 puts the whole object on one line. It is passed through "%s" because a
    // percent sign in a name or note would otherwise be read as a format.
    log_line("%s\n", text.c_str());
}
