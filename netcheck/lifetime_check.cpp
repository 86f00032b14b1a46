#include "lifetime_check.h"

#include "common/clock.h"
#include "netcheck/classify.h"
#include "netcheck/stun_exchange.h"

// RFC 5780 4.6: how long an idle mapping lives. One socket per idle time
// makes its mapping at the start; at its time a second socket asks the
// server to answer to that mapping's port (RESPONSE-PORT), and the answer
// comes in only while the mapping (and its filter) lives. Each probe leaves
// at its own time, whatever the others' answers take, and waits one
// time-out; the test ends at the first probe that got nothing. The first
// time, 0, shows whether the server takes RESPONSE-PORT at all.
void lifetime_test(nat_findings& findings, const check_settings& settings)
{
    findings.lifetime_tested = true;
    lifetime_observation& seen = findings.lifetime_seen;
    if (findings.discovery_server < 0) {
        seen.failure = "no server answered over UDP";
        return;
    }
    seen.steps = lifetime_steps(settings.lifetime_most_seconds);
    const endpoint_record server = findings.servers[findings.discovery_server].address;

    SOCKET idle[LIFETIME_STEPS];
    SOCKET asker = open_query_socket();
    bool usable = asker != INVALID_SOCKET;
    for (int k = 0; k < seen.steps; ++k) {
        idle[k] = open_query_socket();
        usable = usable && idle[k] != INVALID_SOCKET;
    }
    if (!usable) findings.failure = NO_UDP_SOCKET;
    udp_query made[LIFETIME_STEPS];
    for (int k = 0; usable && k < seen.steps; ++k) {
        if (binding_query(made[k], idle[k], server) == 0) {
            findings.failure = NO_RANDOM;
            usable = false;
        }
    }
    if (usable) {
        run_udp_queries(made, seen.steps, settings.wait_microseconds);
        seen.made_all = true;
        for (int k = 0; k < seen.steps; ++k) seen.made_all = seen.made_all && succeeded(made[k]);
    }
    udp_query probes[LIFETIME_STEPS];
    for (int k = 0; usable && seen.made_all && k < seen.steps; ++k) {
        const unsigned short port = ntohs(made[k].answer.mapped.sin_port);
        if (response_port_query(probes[k], asker, server, port, idle[k],
                                LIFETIME_IDLE_SECONDS[k] * 1000000LL) == 0) {
            findings.failure = NO_RANDOM;
            usable = false;
        }
    }
    if (!usable) seen.failure = findings.failure;
    if (usable && seen.made_all) {
        run_udp_queries(probes, seen.steps, settings.wait_microseconds, true);
        const long long now = net::monotonic_microseconds();
        for (int k = 0; k < seen.steps; ++k) {
            if (probes[k].answered)
                seen.outcome[k] = probe_alive;
            else if (probes[k].sends > 0 && now >= probes[k].deadline)
                seen.outcome[k] = probe_gone;
        }
    }
    net::close_if_open(asker);
    for (int k = 0; k < seen.steps; ++k) net::close_if_open(idle[k]);
}
