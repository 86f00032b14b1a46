// The network check: asks STUN servers what this host's NAT does, and says
// what that means for a UDP and a TCP punch.
#include <cstdio>
#include <cstring>

#include "client/resolve_host.h"
#include "common/log.h"
#include "netcheck/nat_check.h"
#include "netcheck/options.h"
#include "netcheck/report.h"
#include "netcheck/verdict.h"

#ifndef NETCHECK_VERSION
#define NETCHECK_VERSION "unknown"
#endif

namespace {

const char USAGE[] =
    "Usage: holepunch-netcheck [options] SERVER[:PORT] [SERVER2[:PORT]]\n"
    "Measures this host's NAT with STUN (RFC 5389, RFC 5780) against the servers\n"
    "named (port 3478 unless given) and says what a UDP and a TCP punch can reach.\n"
    "\n"
    "  -h, --help         this text\n"
    "      --version      the program's version\n"
    "      --json         one JSON object instead of lines\n"
    "      --tcp          also measure the TCP mapping (the default)\n"
    "      --no-tcp       UDP only\n"
    "      --timeout SEC  the longest wait for any one answer (default 1)\n"
    "      --lifetime     also measure how long an idle UDP mapping lives (up to 5 min)\n"
    "\n"
    "Exit status: 0 when a server answered, 1 for a usage or start-up error,\n"
    "2 when no server answered.\n";

void report_error(const char* format, const char* argument)
{
    std::fprintf(stderr, "holepunch-netcheck: ");
    std::fprintf(stderr, format, argument);
    std::fprintf(stderr, "\n");
}

}  // namespace

int main(int argc, char** argv)
{
    netcheck_options options;
    char error[256];
    if (read_options(argc, argv, options, error) == 0) {
        report_error("%s", error);
        std::fprintf(stderr, "%s", USAGE);
        return 1;
    }
    if (options.help) {
        log_line("%s", USAGE);
        return 0;
    }
    if (options.version) {
        log_line("holepunch-netcheck %s\n", NETCHECK_VERSION);
        return 0;
    }

    WSADATA wsa_data;
    if (net::WSAStartup(0x0202, &wsa_data) != 0) {
        report_error("%s", "the socket layer (Windows Sockets 2.2) could not be started");
        return 1;
    }

    static nat_findings findings;
    std::memset(&findings, 0, sizeof findings);
    findings.server_count = options.server_count;
    for (int i = 0; i < options.server_count; ++i) {
        server_entry& server = findings.servers[i];
        std::snprintf(server.name, sizeof server.name, "%s", options.names[i]);
        server.address.sin_family = AF_INET;
        server.address.sin_port = htons(options.ports[i]);
        if (resolve_host(options.hosts[i], server.address.sin_addr) == 0) {
            report_error("cannot resolve %s to an IPv4 address", options.hosts[i]);
            return 1;
        }
    }

    // The lifetime test keeps the report back for minutes: say so at once.
    if (options.settings.lifetime)
        std::fprintf(stderr, "holepunch-netcheck: the lifetime test takes up to %d s; the report "
                             "follows it\n", options.settings.lifetime_most_seconds);
    const int answered = run_nat_check(findings, options.settings);
    const nat_verdict verdict = verdict_of(findings);
    if (options.json)
        print_json_report(findings, verdict);
    else
        print_text_report(findings, verdict);
    if (answered == 0) {
        char message[160];
        std::snprintf(message, sizeof message,
                      "no server answered over UDP%s within %.2f s per request",
                      options.settings.tcp ? " or TCP" : "",
                      static_cast<double>(options.settings.wait_microseconds) / 1e6);
        report_error("%s", message);
        return 2;
    }
    return 0;
}
