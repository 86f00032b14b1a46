/*
 * Writes one report_input through log_line, either as lines of text or as a single JSON object.
 * Both printers read the same findings and verdicts and change neither. Small helpers turn
 * endpoints, notes and times into text or JSON values, and the words and codes come from the
 * tables behind report_codes.h. The text printer logs line by line, the short answer first and the
 * verdicts last, while the JSON printer builds the whole object before it logs anything. What was
 * not measured must show as "unknown" or null, so the helpers take a flag or a null pointer beside
 * the value.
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

constexpr int ENDPOINT_TEXT_SIZE = 24;

// "a.b.c.d:port" into a buffer of its own.
const char* endpoint_text(const endpoint_record& endpoint, char (&text)[ENDPOINT_TEXT_SIZE])
{
    // The result points into the caller's `text`, so it lives as long as that buffer, and a second
    // call with the same buffer overwrites it.
    char address[ADDRESS_TEXT_SIZE];
    address_text(endpoint, address);
    // `text` is a reference to an array, so sizeof gives 24 here and not the size of a pointer.
    std::snprintf(text, sizeof text, "%s:%d", address, endpoint_port(endpoint));
    return text;
}

// A null note gives the empty string and leaves the buffer untouched, so callers can put the
// result after any text without a test. The space and the parentheses take 3 of the 255 usable
// characters, which leaves 252 for the note; a longer one is cut.
const char* note_suffix(const char* note, char (&text)[256])
{
    if (note == nullptr) return "";
    std::snprintf(text, sizeof text, " (%s)", note);
    return text;
}

// The cast comes before the division and keeps the fraction: 1234 microseconds give 1.234, where
// integer division would give 1.
double milliseconds(long long microseconds) { return static_cast<double>(microseconds) / 1000.0; }

// The endpoint is read only when `known` is true; otherwise the value is null, so that a script
// cannot take an unset endpoint for a measured one. The JSON value holds its own copy of the
// string, which is why the local buffer may go out of scope.
json endpoint_json(bool known, const endpoint_record& endpoint)
{
    char text[ENDPOINT_TEXT_SIZE];
    return known ? json(endpoint_text(endpoint, text)) : json(nullptr);
}

// A null pointer must not reach the JSON constructor as a string, so it becomes a JSON null here.
json text_json(const char* text) { return text != nullptr ? json(text) : json(nullptr); }

// Null and not 0 stands for a missing time, since 0 would read as a very fast answer.
json round_trip_json(bool known, long long microseconds)
{
    return known ? json(milliseconds(microseconds)) : json(nullptr);
}

// The part of the object that UDP and TCP share; print_json_report adds the UDP-only keys
// afterwards. `answered` governs the local and public endpoints and port_kept, while each entry of
// `mapped` has its own `known` flag.
json mapping_json(const mapping_observation& seen, const mapping_result& result)
{
    json mapped = json::array();
    // An unknown entry is pushed as null and not left out, so the array has three places and an
    // index means the same in every report.
    for (int t = 0; t < 3; ++t) mapped.push_back(endpoint_json(seen.known[t], seen.mapped[t]));
    return json{{"answered", seen.answered},
                {"local", endpoint_json(seen.answered, seen.local)},
                {"public", endpoint_json(seen.answered, seen.mapped[0])},
                {"port_kept", seen.answered ? json(port_kept(seen)) : json(nullptr)},
                {"mapping", mapping_code(result.kind)},
                {"mapping_note", text_json(result.note)},
                {"mapped", mapped}};
}

void print_server_lines(const nat_findings& findings)
{
    char a[ENDPOINT_TEXT_SIZE];
    char b[ENDPOINT_TEXT_SIZE];
    for (int i = 0; i < findings.server_count; ++i) {
        const server_entry& server = findings.servers[i];
        char udp[320];
        // The tests run from the most to the least that is known: an answer with another address,
        // a plain answer, an error, silence. An error is therefore shown only for a server that
        // did not count as answered, and the round trip is read only for one that did.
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
        // Stays empty when TCP was not tested or this server was not asked over TCP, so the line
        // then ends after the UDP part and does not claim silence.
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

// One line a user can act on: what a UDP and a TCP punch from here can
// reach (the first line when no peer's report was given).
void short_answer(const nat_verdict& verdict, bool tcp_tested, char (&text)[320])
{
    // The kinds are compared, not their words. With UDP independent-peers and TCP race, the last
    // form gives "A UDP punch from here can reach peers behind most home routers; ...; a TCP punch
    // is a race that may or may not get through." The text has no newline, because the JSON
    // summary uses it too.
    if (!tcp_tested)
        std::snprintf(text, sizeof text, "A UDP punch from here %s.",
                      reach_short_words(verdict.udp_punch));
    else if (verdict.tcp_punch == verdict.udp_punch)
        std::snprintf(text, sizeof text, "A UDP or TCP punch from here %s.",
                      reach_short_words(verdict.udp_punch));
    else
        std::snprintf(text, sizeof text, "A UDP punch from here %s; a TCP punch %s.",
                      reach_short_words(verdict.udp_punch), reach_short_words(verdict.tcp_punch));
}

// TEXT, then ", unless ..." where the answer rests on what cannot be seen.
std::string with_unless(const char* text, const pair_answer& answer)
{
    // `text` must not be null, as a std::string is made from it; only `unless` may be.
    std::string line = text;
    if (answer.unless != nullptr) line += std::string(", ") + answer.unless;
    return line;
}

// The first line with a peer's report: both transports in one clause where
// they read the same.
void print_pair_answer(const pair_verdict& pair)
{
    const std::string udp = with_unless(pair_words(pair.udp.outcome), pair.udp);
    const std::string tcp = with_unless(pair_words(pair.tcp.outcome), pair.tcp);
    // The finished texts are compared, so the condition counts as well as the outcome: two races
    // of which only one has an `unless` get a clause each.
    if (udp == tcp)
        log_line("A UDP or TCP punch between this host and the peer %s.\n", udp.c_str());
    else
        log_line("A UDP punch between this host and the peer %s; a TCP punch %s.\n", udp.c_str(),
                 tcp.c_str());
}

// A mapping of "none" beside the other transport's: no NAT only where that
// one is not translated either.
const char* none_note(bool udp, mapping_kind other, bool other_tested)
{
    // With nothing known of the other transport, the claim is kept to the measured one.
    if (!other_tested || other == mapping_unknown) return udp ? "no NAT for UDP" : "no NAT for TCP";
    if (other == mapping_none) return "no NAT";
    // Here the other transport has a known mapping that is not "none", so this host is behind a
    // translation for that one alone.
    return udp ? "for UDP this host's own address is the public one; TCP is remapped"
               : "for TCP this host's own address is the public one; UDP is remapped";
}

// "UDP mapping: kind (note)", or TCP's.
void print_mapping_line(bool udp, bool answered, const mapping_result& mapping, mapping_kind other,
                        bool other_tested)
{
    char note[256];
    // For "none" the note comes from comparing both transports and replaces the mapping's own. For
    // any other kind without an answer no note is given, because print_endpoint_lines has just
    // printed the reason.
    const char* why = mapping.kind == mapping_none ? none_note(udp, other, other_tested)
                      : answered                   ? mapping.note
                                                   : nullptr;
    log_line("%s mapping: %s%s\n", udp ? "UDP" : "TCP", mapping_words(mapping.kind),
             note_suffix(why, note));
}

}  // namespace

namespace {

// Where this host holds its public address itself its own sockets meet, but
// only inside it, and no other host at that address does.
bool met_only_here(const meeting_result& meeting)
{
    return meeting.meet == answer_yes && meeting.two_hosts == answer_no;
}

// "UDP local endpoint: ..." and "UDP public endpoint: ...", or TCP's; only
// the public one, unknown (why), when no server answered.
void print_endpoint_lines(const char* transport, const mapping_observation& seen,
                          const char* unknown_why)
{
    char a[ENDPOINT_TEXT_SIZE];
    char note[256];
    // Without an answer neither endpoint of `seen` is read. A null `unknown_why` leaves a bare
    // "unknown".
    if (!seen.answered) {
        log_line("%s public endpoint: unknown%s\n", transport, note_suffix(unknown_why, note));
        return;
    }
    log_line("%s local endpoint: %s\n", transport, endpoint_text(seen.local, a));
    log_line("%s public endpoint: %s (local port %s)\n", transport,
             endpoint_text(seen.mapped[0], a), port_kept(seen) ? "kept" : "not kept");
}

// The UDP measurements: endpoints, mapping, filtering, hairpinning, the
// meeting and (with --lifetime) the mapping's lifetime.
void print_udp_lines(const nat_findings& findings)
{
    // `a` and `note` are refilled from line to line, so a pointer into them holds only for the
    // log_line call it is passed to.
    const mapping_observation& udp = findings.udp_seen;
    char a[ENDPOINT_TEXT_SIZE];
    char note[256];
    print_endpoint_lines("UDP", udp, "no server answered over UDP");
    print_mapping_line(true, udp.answered, findings.udp_mapping, findings.tcp_mapping.kind,
                       findings.tcp_tested);
    // An error code takes precedence: the kind and its note are not printed beside it.
    if (findings.udp_filtering.error != 0) {
        log_line("UDP filtering: unknown (the server answered CHANGE-REQUEST with error %d)\n",
                 findings.udp_filtering.error);
    } else {
        log_line("UDP filtering: %s%s\n", filtering_words(findings.udp_filtering.kind),
                 note_suffix(findings.udp_filtering.note, note));
    }
    const meeting_result& meeting = findings.meeting;
    // hairpin_from has a meaning only after a yes, and the JSON report reads it under the same
    // condition.
    if (meeting.hairpin == answer_yes)
        log_line("Hairpinning: yes, from %s\n",
                 endpoint_text(findings.meeting_seen.hairpin_from, a));
    else
        log_line("Hairpinning: %s\n", yes_no_words(meeting.hairpin));
    // met_only_here has to be tested first: it implies that `meet` is yes, so the plain yes below
    // would otherwise hide the restriction to this host. The note is added only where the result
    // is unknown.
    log_line("Two hosts behind this NAT: %s%s\n",
             met_only_here(meeting)
                 ? "two sockets here meet at their public endpoints, but only inside this host, "
                   "which holds its public address itself"
             : meeting.meet == answer_yes ? "two sockets here meet at their public endpoints"
             : meeting.meet == answer_no  ? "two sockets here do not meet at their public endpoints"
                                          : "unknown",
             meeting.meet == answer_unknown ? note_suffix(meeting.note, note) : "");
    if (!findings.lifetime_tested) return;
    const lifetime_result& lifetime = findings.lifetime;
    // A positive dead_seconds closes the range: alive 30 and dead 60 print "at least 30 s, less
    // than 60 s". With dead 0 and no note only the lower bound is known, and with dead 0 and a
    // note the lifetime is unknown, so alive_seconds is not shown.
    if (lifetime.dead_seconds > 0)
        log_line("UDP mapping lifetime: at least %d s, less than %d s\n", lifetime.alive_seconds,
                 lifetime.dead_seconds);
    else if (lifetime.note == nullptr)
        log_line("UDP mapping lifetime: at least %d s\n", lifetime.alive_seconds);
    else
        log_line("UDP mapping lifetime: unknown%s\n", note_suffix(lifetime.note, note));
}

// Called only when TCP was tested. The last argument, true, speaks for UDP, which has no "tested"
// flag in the findings.
void print_tcp_lines(const nat_findings& findings)
{
    const mapping_observation& tcp = findings.tcp_seen;
    print_endpoint_lines("TCP", tcp, tcp.failure);
    print_mapping_line(false, tcp.answered, findings.tcp_mapping, findings.udp_mapping.kind, true);
}

// "Verdict, two hosts behind this NAT: ...".
void print_same_nat_line(const nat_findings& findings, const nat_verdict& verdict)
{
    char note[256];
    char why[400] = "";
    // Of the two "no" cases, met_only_here comes first. There two sockets did meet inside this
    // host, so the general text, that datagrams do not come through, would contradict the line in
    // the UDP section. In that case same_nat_note is part of the sentence itself and must not be
    // null; the other cases pass it through note_suffix, which accepts null.
    if (verdict.same_nat == answer_yes)
        std::snprintf(why, sizeof why,
                      "can meet: they reach each other at the public endpoints the server sees");
    else if (verdict.same_nat == answer_no && met_only_here(findings.meeting))
        std::snprintf(why, sizeof why, "cannot meet: %s, and our client tries no private endpoint",
                      verdict.same_nat_note);
    else if (verdict.same_nat == answer_no)
        std::snprintf(why, sizeof why,
                      "cannot meet: their datagrams to each other's public endpoints do not come "
                      "through, and our client tries no private endpoint%s",
                      note_suffix(verdict.same_nat_note, note));
    else
        std::snprintf(why, sizeof why, "not known%s", note_suffix(verdict.same_nat_note, note));
    log_line("Verdict, two hosts behind this NAT: %s\n", why);
}

// The verdicts for this host come first, then those for the pair, which need a peer's report.
void print_verdict_lines(const report_input& report)
{
    const nat_findings& findings = *report.findings;
    const nat_verdict& verdict = report.verdict;
    log_line("Verdict, UDP punch: %s\n", reach_words(verdict.udp_punch));
    if (findings.tcp_tested) {
        // These three verdicts rest on whether the NAT lets strangers in, and that filtering was
        // measured over UDP. The line then says whether the measurement carries over to TCP, which
        // maps_alike decides from the two mappings; other verdicts get no such remark.
        const bool per_destination = verdict.tcp_punch == reach_race ||
                                     verdict.tcp_punch == reach_no_peer ||
                                     verdict.tcp_punch == reach_no_peer_or_race;
        log_line("Verdict, TCP punch: %s%s\n", reach_words(verdict.tcp_punch),
                 !per_destination ? ""
                 : maps_alike(findings.udp_mapping.kind, findings.tcp_mapping.kind)
                     ? " (the filtering is measured over UDP and stands for TCP)"
                     : " (this NAT maps TCP otherwise than UDP, so the UDP filtering does not "
                       "stand for TCP's)");
    }
    print_same_nat_line(findings, verdict);
    if (report.pair == nullptr) return;
    // `why` must be set in both halves of a pair verdict. The string from with_unless is a
    // temporary that lives until the log_line call ends, so its c_str() may be used there but not
    // kept.
    log_line("Verdict, UDP punch with the peer: %s: %s\n", pair_words(report.pair->udp.outcome),
             with_unless(report.pair->udp.why, report.pair->udp).c_str());
    log_line("Verdict, TCP punch with the peer: %s: %s\n", pair_words(report.pair->tcp.outcome),
             with_unless(report.pair->tcp.why, report.pair->tcp).c_str());
}

}  // namespace

// `findings` must not be null; `pair` and `port_mapping` may be, and then their parts are left
// out.
void print_text_report(const report_input& report)
{
    const nat_findings& findings = *report.findings;
    // The answer first, in plain words; the measurements after it.
    if (report.pair != nullptr) {
        print_pair_answer(*report.pair);
    } else {
        // short_answer takes a reference to an array of exactly 320 characters, so this size and
        // its parameter have to change together.
        char answer[320];
        short_answer(report.verdict, findings.tcp_tested, answer);
        log_line("%s\n", answer);
    }
    print_server_lines(findings);
    print_udp_lines(findings);
    if (findings.tcp_tested) print_tcp_lines(findings);
    if (report.port_mapping != nullptr)
        print_port_mapping_lines(*report.port_mapping, findings.udp_seen);
    print_verdict_lines(report);
}

// The object type keeps its keys in the order of insertion, so the order of the statements here is
// the order in the output. The same pointer rules hold as for the text report.
void print_json_report(const report_input& report)
{
    const nat_findings& findings = *report.findings;
    const nat_verdict& verdict = report.verdict;
    json servers = json::array();
    for (int i = 0; i < findings.server_count; ++i) {
        const server_entry& server = findings.servers[i];
        char a[ENDPOINT_TEXT_SIZE];
        char udp[32];
        // The default is one of two words; an error replaces "no answer" with, for example, "error
        // 420". The buffer is copied into the JSON object before the next turn reuses it.
        std::snprintf(udp, sizeof udp, "%s", server.udp_answered ? "answered" : "no answer");
        if (!server.udp_answered && server.udp_error != 0)
            std::snprintf(udp, sizeof udp, "error %d", server.udp_error);
        // One condition governs the other address, its source and the reason it is unusable, so
        // all three are null together when there was no such address.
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
    // Replaces the value that mapping_json set from udp_seen, and the key keeps its place. The
    // endpoints still follow udp_seen.answered, a separate flag, so a reader must check them for
    // null on their own.
    udp["answered"] = findings.udp_answered;
    udp["filtering"] = filtering_code(findings.udp_filtering.kind);
    udp["filtering_note"] = text_json(findings.udp_filtering.note);
    // 0 stands for no error in the findings and becomes null in the output.
    udp["filtering_error"] =
        findings.udp_filtering.error != 0 ? json(findings.udp_filtering.error) : json(nullptr);
    udp["hairpin"] = yes_no_code(findings.meeting.hairpin);
    udp["hairpin_from"] =
        endpoint_json(findings.meeting.hairpin == answer_yes, findings.meeting_seen.hairpin_from);
    udp["meet"] = yes_no_code(findings.meeting.meet);
    // Null means that the lifetime was not tested. In a tested one, less_than_seconds is passed on
    // as it is, so 0 there means that no upper bound was found, as in the text report.
    udp["lifetime"] = findings.lifetime_tested
                          ? json{{"at_least_seconds", findings.lifetime.alive_seconds},
                                 {"less_than_seconds", findings.lifetime.dead_seconds}}
                          : json(nullptr);
    udp["lifetime_note"] = text_json(findings.lifetime_tested ? findings.lifetime.note : nullptr);
    char summary[320];
    // Written even when a peer's report was given, unlike in the text report, where the pair's
    // answer then takes its place.
    short_answer(verdict, findings.tcp_tested, summary);
    // The braces make an object only because each entry is a pair that begins with a string; an
    // entry of another shape would turn the whole list into an array.
    json verdicts = {{"summary", summary},
                     {"udp_punch", reach_code(verdict.udp_punch)},
                     {"tcp_punch", reach_code(verdict.tcp_punch)},
                     {"same_nat", yes_no_code(verdict.same_nat)},
                     {"same_nat_note", text_json(verdict.same_nat_note)},
                     {"answering_client", verdict.answering_client}};
    // Stays null without a peer's report. `why` goes in directly and must be set, while `unless`
    // may be null and goes through text_json.
    json pair = nullptr;
    if (report.pair != nullptr)
        pair = json{{"udp", pair_code(report.pair->udp.outcome)},
                    {"udp_why", report.pair->udp.why},
                    {"udp_unless", text_json(report.pair->udp.unless)},
                    {"tcp", pair_code(report.pair->tcp.outcome)},
                    {"tcp_why", report.pair->tcp.why},
                    {"tcp_unless", text_json(report.pair->tcp.unless)}};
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
    // The text is passed as an argument and not as the format, so a percent sign in a name or note
    // is printed as it stands.
    log_line("%s\n", text.c_str());
}
