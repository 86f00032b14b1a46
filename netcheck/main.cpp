// The network check: asks STUN servers what this host's NAT does, and says
// what that means for a UDP and a TCP punch.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/ipv4_address.h"
#include "common/log.h"
#include "common/resolve_host.h"
#include "netcheck/classify.h"
#include "netcheck/nat_check.h"
#include "netcheck/options.h"
#include "netcheck/peer.h"
#include "netcheck/port_mapping.h"
#include "netcheck/report.h"
#include "netcheck/verdict.h"

#ifndef NETCHECK_VERSION
// Used when the build defines no NETCHECK_VERSION; --version then prints "holepunch-netcheck
// unknown".
#define NETCHECK_VERSION "unknown"
#endif

namespace {

// The usage text, after "Usage: " and the program's name.
const char USAGE[] =
    " [options] SERVER[:PORT] [SERVER2[:PORT]]\n"
    "Measures this host's NAT with STUN (RFC 5389, RFC 5780) against the servers\n"
    "named (an IPv4 address or a host name, port 3478 unless given) and says what\n"
    "a UDP and a TCP punch can reach.\n"
    "\n"
    "  -h, --help         this text\n"
    "      --version      the program's version\n"
    "      --json         one JSON object instead of lines\n"
    "      --tcp          also measure the TCP mapping (the default)\n"
    "      --no-tcp       UDP only\n"
    "      --timeout SEC  the longest wait for any one request, 0.1 to 60 (default 1)\n"
    "      --lifetime     also measure how long an idle UDP mapping lives (up to 5 min)\n"
    "      --peer FILE    the other host's --json report: say whether a punch\n"
    "                     between the two hosts can work\n"
    "      --no-port-mapping  do not ask the gateway for NAT-PMP, PCP or UPnP IGD\n"
    "      --gateway ADDRESS  ask this gateway instead of the default route's\n"
    "\n"
    "Exit status: 0 when a verdict was reached, 1 for a usage, start-up or\n"
    "output error, 2 when no server answered, 3 when servers answered but no\n"
    "punch verdict could be reached.\n";

// The exit statuses.
constexpr int STATUS_ERROR = 1;
constexpr int STATUS_NO_ANSWER = 2;
constexpr int STATUS_NOTHING_KNOWN = 3;

// The name the program was started as, without its folder: holepunch-netcheck
// where it is installed, netcheck.exe on Windows, so that the usage shows a
// command that the user can type.
const char* program_name = "holepunch-netcheck";

void set_program_name(const char* started_as)
{
    if (started_as == nullptr || started_as[0] == '\0') return;
    program_name = started_as;
    for (const char* c = started_as; *c != '\0'; ++c)
        if ((*c == '/' || *c == '\\') && c[1] != '\0') program_name = c + 1;
}

void report_error(const char* format, const char* argument)
{
    std::fprintf(stderr, "%s: ", program_name);
    std::fprintf(stderr, format, argument);
    std::fprintf(stderr, "\n");
}

// The report is the program's result: one that cannot be written is a failure.
int output_status(int status)
{
    // The flush brings out errors still hidden by buffering, and ferror catches an earlier failed
    // write that a later successful flush would not show. Either one replaces the status passed in
    // with 1.
    if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
        report_error("cannot write the report: %s", std::strerror(errno));
        return STATUS_ERROR;
    }
    return status;
}

}  // namespace

int main(int argc, char** argv)
{
    set_program_name(argc > 0 ? argv[0] : nullptr);
    netcheck_options options;
    char error[256];
    if (read_options(argc, argv, options, error) == 0) {
        report_error("%s", error);
        std::fprintf(stderr, "Usage: %s%s", program_name, USAGE);
        return STATUS_ERROR;
    }
    if (options.help) {
        log_line("Usage: %s%s", program_name, USAGE);
        return output_status(0);
    }
    if (options.version) {
        log_line("%s %s\n", program_name, NETCHECK_VERSION);
        return output_status(0);
    }
    // Before the socket layer starts, which gives a closed standard output
    // the null device.
    struct stat output;
    if (fstat(fileno(stdout), &output) != 0) {
        report_error("%s", "standard output is closed: nowhere to write the report");
        return STATUS_ERROR;
    }

    host_summary peer;
    if (options.peer_file != nullptr && read_peer_file(options.peer_file, peer, error) == 0) {
        report_error("%s", error);
        return STATUS_ERROR;
    }

    WSADATA wsa_data;
    if (net::WSAStartup(0x0202, &wsa_data) != 0) {
        report_error("%s", "the socket layer (Windows Sockets 2.2) could not be started");
        return STATUS_ERROR;
    }

    static nat_findings findings;
    std::memset(&findings, 0, sizeof findings);
    findings.server_count = options.server_count;
    for (int i = 0; i < options.server_count; ++i) {
        server_entry& server = findings.servers[i];
        std::snprintf(server.name, sizeof server.name, "%s", options.names[i]);
        in_addr host;
        const char* name = options.hosts[i];
        if (read_dotted_quad(name, static_cast<int>(std::strlen(name)), host) == 0 &&
            resolve_host(name, host) == 0) {
            report_error("cannot resolve %s to an IPv4 address", name);
            return STATUS_ERROR;
        }
        // A name may resolve to what the command line refuses as an address.
        if (!names_unicast_host(host)) {
            report_error("%s resolves to an address that names no single host", name);
            return STATUS_ERROR;
        }
        server.address = endpoint_at(host, options.ports[i]);
    }

    // The lifetime test keeps the report back for minutes: say so at once.
    const long long wait = options.settings.wait_microseconds;
    if (options.settings.lifetime) {
        char bound[32];
        std::snprintf(bound, sizeof bound, "%lld",
                      options.settings.lifetime_most_seconds + (2 * wait + 999999) / 1000000);
        report_error("the lifetime test takes up to %s s; the report follows it", bound);
    }
    // The gateway's answers wait on their sockets while the STUN tests run.
    static port_mapping_probe probe;
    static port_mapping_findings port_mapping;
    if (!options.no_port_mapping)
        start_port_mapping(probe, options.gateway_given ? &options.gateway : nullptr, wait);
    const int answered = run_nat_check(findings, options.settings);
    if (!options.no_port_mapping) finish_port_mapping(probe, port_mapping);
    if (findings.failure != nullptr) {
        report_error("cannot run the check: %s", findings.failure);
        return STATUS_ERROR;
    }
    classify_findings(findings);
    report_input report = {&findings, verdict_of(findings), nullptr,
                           options.no_port_mapping ? nullptr : &port_mapping};
    pair_verdict pair;
    if (options.peer_file != nullptr) {
        pair = pair_verdict_of(summary_of(findings, report.verdict), peer);
        report.pair = &pair;
    }
    if (options.json)
        print_json_report(report);
    else
        print_text_report(report);
    if (answered == 0) {
        char message[160];
        std::snprintf(message, sizeof message,
                      "no server answered over UDP%s within %.2f s per request",
                      options.settings.tcp ? " or TCP" : "", static_cast<double>(wait) / 1e6);
        report_error("%s", message);
        return output_status(STATUS_NO_ANSWER);
    }
    const bool known =
        report.verdict.udp_punch != reach_unknown || report.verdict.tcp_punch != reach_unknown;
    if (!known) report_error("%s", "the servers answered, but no punch verdict could be reached");
    return output_status(known ? 0 : STATUS_NOTHING_KNOWN);
}
