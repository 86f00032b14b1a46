"""holepunch-netcheck through the lab, against coturn in the server's namespace.

  natlab netcheck ROUTER [--cgn PROFILE]     netcheck on host a behind the router (and carrier
                                             NAT), held against `natlab classify`'s measurement
                                             of the same router, in a fresh lab each
  natlab netcheck-pair SETTING [--expect]    netcheck on both hosts of one of the matrix's
                                             settings, host a with host b's report (--peer):
                                             its two-host answer for our client's punch, held
                                             against the matrix's prediction with --expect
  natlab netcheck-pairs                      the same for every setting, as a Markdown table

A check against coturn must end within CHECK_BOUND_SECONDS.
"""

import json
import os
import subprocess
import tempfile
import time

from . import profiles, routers, stun_servers
from .checks import Checks
from .classify import classify
from .commands import LabError, in_namespace, nft_load, sysctl
from .matrix import NO_PATH, PATH, RACE, SETTINGS, predict_ours
from .routers import describe
from .run import SOURCE_DIR
from .topology import SERVER_ADDRESS, SERVER_ADDRESS2, Topology, TopologyOptions

DEFAULT_NETCHECK = os.path.join(SOURCE_DIR, "build", "linux", "netcheck", "netcheck")
# netcheck's own wait for any one request (its --timeout, 1 s by default).
NETCHECK_WAIT_SECONDS = 1.0
# A healthy check waits once: for the filtering test's answers that the NAT
# keeps out (1.01 s; 1.02 s under the sanitizers). On a loaded machine it was
# once seen to wait a second time (2.020 s, under the sanitizers); a third
# second covers a slow start and end there. What the bound still catches is
# a check that waits three times or more.
CHECK_BOUND_SECONDS = 2 * NETCHECK_WAIT_SECONDS + 1.0
RUN_SECONDS = 30


def run_netcheck(lab, host, netcheck, arguments=None):
    """netcheck --json in HOST's namespace: (report or None, status, stderr, seconds)."""
    argv = ["ip", "netns", "exec", lab.namespace(host), netcheck, "--json"]
    argv += arguments if arguments is not None else [SERVER_ADDRESS]
    started = time.monotonic()
    try:
        done = subprocess.run(argv, capture_output=True, text=True, timeout=RUN_SECONDS)
    except subprocess.TimeoutExpired:
        raise LabError(f"netcheck did not end within {RUN_SECONDS} s")
    seconds = time.monotonic() - started
    try:
        report = json.loads(done.stdout)
    except ValueError:
        report = None
    return report, done.returncode, done.stderr.strip(), seconds


def host_of(endpoint):
    return endpoint.rsplit(":", 1)[0] if endpoint else None


def hairpin_agrees(classified, report, public):
    """classify's "no" / "yes, from the public endpoint" / "yes, from X" against netcheck's."""
    if classified == "no":
        return report["hairpin"] == "no"
    if report["hairpin"] != "yes":
        return False
    source = host_of(report["hairpin_from"])
    if classified == "yes, from the public endpoint":
        return source == public
    return classified == f"yes, from {source}"


# The idle times that netcheck --lifetime tries, as the program has them.
LIFETIME_STEPS = (0, 5, 10, 20, 30, 45, 60, 90, 120, 180, 240, 300)


def shorten_udp_lifetime(lab, seconds):
    """Makes the left router drop an idle UDP mapping after SECONDS."""
    for key in profiles.CONNTRACK_SYSCTLS:
        sysctl(lab.namespace("left"), key, seconds)


SERVERS = {
    "coturn": (lambda lab: stun_servers.coturn(lab), [SERVER_ADDRESS]),
    "stund": (lambda lab: stun_servers.stund(lab), [SERVER_ADDRESS, "--no-tcp"]),
    "plain-pair": (lambda lab: stun_servers.plain_pair(lab), [SERVER_ADDRESS, SERVER_ADDRESS2]),
}


def plain_mapping(kind):
    """What two plain servers can tell of a mapping: independent or not."""
    return kind if kind in ("eim", "none") else "dependent"


def netcheck_row(name, cgn, netcheck, server="coturn", lifetime=None):
    """Exit status: 0 when netcheck's mapping, filtering, ports, hairpinning and TCP mapping
    are what classify measures for the router, and the check ends in time. Against stund
    (RFC 3489, UDP only) the TCP test is left out; with LIFETIME, the router's UDP mappings
    live that many seconds and netcheck --lifetime must find that out."""
    print(f"router: {describe(name, cgn)}; STUN server: {server}")
    measured, (namespaces, pids), seen = classify(name, cgn=cgn)
    options = TopologyOptions(left=name, same_router=True, cgn=cgn)
    start_servers, arguments = SERVERS[server]
    arguments = list(arguments)
    if lifetime:
        arguments.append("--lifetime")
    with Topology(options, None) as lab:
        own_address = lab.address_of("a") == lab.public_of("a")
        public = lab.public_of("a")
        gateway = lab.nodes["left"].addresses.get("lan")
        if lifetime:
            shorten_udp_lifetime(lab, lifetime)
        with start_servers(lab):
            report, status, errors, seconds = run_netcheck(lab, "a", netcheck, arguments)
        offers = routers.find(name).port_mappings
        mappings_left = offers.mappings_left(lab.namespace("left")) if offers else None
    checks = Checks()
    checks.check(f"netcheck ends with status 0 (status {status}{', ' + errors if errors else ''})",
                 status == 0 and report is not None)
    if lifetime:
        print(f"the check took {seconds:.3f} s with the lifetime test")
    else:
        checks.check(f"the check ends within {CHECK_BOUND_SECONDS:g} s ({seconds:.3f} s)",
                     seconds < CHECK_BOUND_SECONDS)
    if report is None:
        return checks.status()
    print(json.dumps(report, indent=1))
    udp, tcp = report["udp"], report["tcp"]
    classified_udp, classified_tcp = measured["udp"], measured["tcp"]
    checks.check(f"udp public address is the one the outside sees ({public}: {udp['public']})",
                 host_of(udp["public"]) == public)
    other_from = report["servers"][0]["other_address_from"]
    expected_from = {"stund": "CHANGED-ADDRESS", "plain-pair": None}.get(server, "OTHER-ADDRESS")
    checks.check(f"the server's other address came from {expected_from} ({other_from})",
                 other_from == expected_from)
    if lifetime:
        alive = max(step for step in LIFETIME_STEPS if step < lifetime)
        dead = min(step for step in LIFETIME_STEPS if step >= lifetime)
        checks.check(f"an idle mapping lives at least {alive} s and less than {dead} s"
                     f" ({udp['lifetime']})",
                     udp["lifetime"]["at_least_seconds"] == alive
                     and udp["lifetime"]["less_than_seconds"] == dead)
    transports = [("udp", udp, classified_udp)]
    if server != "stund":
        transports.append(("tcp", tcp, classified_tcp))
    for transport, got, classified in transports:
        expected = classified["mapping"]
        if server == "plain-pair":
            expected = plain_mapping(expected)
        # A host that holds the router's own address and keeps its port sees
        # its public endpoint equal to its local one: no translation to see.
        fits = got["mapping"] == expected or (
            own_address and expected == "eim" and got["mapping"] == "none")
        checks.check(f"{transport} mapping is {expected} (classify: {classified['mapping']};"
                     f" netcheck: {got['mapping']})", fits)
        checks.check(f"{transport} ports kept is {classified['ports_kept']} as classify measured"
                     f" ({got['port_kept']})", got["port_kept"] == classified["ports_kept"])
    if server == "plain-pair":
        checks.check(f"udp filtering is unknown without an other address ({udp['filtering']}:"
                     f" {udp['filtering_note']})", udp["filtering"] == "unknown")
    else:
        checks.check(f"udp filtering is {classified_udp['filtering']} as classify measured"
                     f" ({udp['filtering']})", udp["filtering"] == classified_udp["filtering"])
    if own_address:
        print("hairpinning: cannot be seen: the host holds the router's own address, so a "
              "datagram to its public endpoint never leaves the host")
    else:
        checks.check(f"hairpinning is {classified_udp['hairpin']!r} as classify measured"
                     f" ({udp['hairpin']}, from {udp['hairpin_from']})",
                     hairpin_agrees(classified_udp["hairpin"], udp, public))
    check_port_mapping(checks, report["port_mapping"], routers.find(name).port_mappings, gateway,
                       mappings_left)
    checks.nothing_left(namespaces, pids, seen)
    checks.nothing_left(*lab.leftovers(), lab.seen_pids)
    return checks.status()


def check_port_mapping(checks, found, offers, gateway, mappings_left):
    """Behind a router that offers port mappings (OFFERS, its module): each protocol with the
    address it declares, the PCP test mapping deleted; behind any other router: none answered."""
    states = {key: found[key]["state"] for key in ("nat_pmp", "pcp", "upnp_igd")}
    if offers is None:
        checks.check(f"port mapping: none answered ({states})",
                     not found["offered"] and "answered" not in states.values())
        return
    declared = offers.DECLARED_PUBLIC_ADDRESS
    checks.check(f"port mapping: the gateway is the router's LAN address ({found['gateway']})",
                 found["gateway"] == gateway and found["gateway_from"] == "route")
    for key in ("nat_pmp", "pcp", "upnp_igd"):
        checks.check(f"port mapping: {key} answers with the address miniupnpd declares"
                     f" ({found[key]['state']}, {found[key]['public_address']})",
                     found[key]["state"] == "answered" and found[key]["public_address"] == declared)
    checks.check(f"port mapping: the PCP test mapping was made and deleted"
                 f" ({found['pcp']['mapping_made']}, {found['pcp']['mapping_deleted']});"
                 f" miniupnpd holds no mapping after the check ({mappings_left})",
                 found["pcp"]["mapping_made"] and found["pcp"]["mapping_deleted"]
                 and mappings_left == [])
    checks.check(f"port mapping: not the address the servers see ({found['same_as_servers_see']})",
                 found["same_as_servers_see"] == "no")


# The program's two-host answer beside the matrix's prediction for our client.
PAIR_AS_PREDICTION = {"works": PATH, "fails": NO_PATH, "race": RACE}


def answer_agrees(answer, expected, at_zero):
    """netcheck's answer ("works", "race", "fails", "unknown") against the matrix's prediction
    at 20 ms and at 0 ms: a race agrees only where the matrix has one."""
    prediction = PAIR_AS_PREDICTION.get(answer)
    if prediction == RACE:
        return RACE in (expected, at_zero)
    return prediction == expected


def side_text(report):
    udp, tcp = report["udp"], report["tcp"]
    return (f"UDP {udp['mapping']}-{udp['filtering']}, TCP {tcp['mapping']}, "
            f"meet {udp['meet']}")


def pair_reports(setting, netcheck):
    """Both hosts' reports in one lab of the setting, each against coturn: b's first, then a's
    with b's report as its peer (--peer), so that a's report carries the two-host answer."""
    with Topology(setting.topology, None) as lab, \
            tempfile.TemporaryDirectory(prefix="natlab-peer.") as work_dir:
        with stun_servers.coturn(lab):
            a, b, _ = run_with_peer(lab, netcheck, work_dir)
    return [a, b], lab


def run_with_peer(lab, netcheck, work_dir):
    """netcheck on b, then on a with b's report as its peer (--peer, the file in WORK_DIR):
    (a's run_netcheck result, b's, a's arguments)."""
    b = run_netcheck(lab, "b", netcheck)
    peer_file = os.path.join(work_dir, "b.json")
    with open(peer_file, "w", encoding="utf-8") as out:
        json.dump(b[0], out)
    arguments = [SERVER_ADDRESS, "--peer", peer_file]
    return run_netcheck(lab, "a", netcheck, arguments), b, arguments


def pair_answer(report):
    """{"udp": ..., "tcp": ...} of a report made with --peer, or None without that member."""
    pair = report.get("pair")
    return {transport: pair[transport] for transport in ("udp", "tcp")} if pair else None


def matrix_prediction(setting, transport):
    """The matrix's prediction for our client at 20 ms, where no cell is a race, and at 0 ms."""
    at_zero = predict_ours(setting, transport, 0)
    return predict_ours(setting, transport, 20), at_zero


def find_setting(key):
    for setting in SETTINGS:
        if setting.key == key:
            return setting
    raise LabError(f"no such setting: {key} (one of {', '.join(s.key for s in SETTINGS)})")


def netcheck_pair_row(key, netcheck, expect):
    setting = find_setting(key)
    results, lab = pair_reports(setting, netcheck)
    checks = Checks()
    reports = []
    for host, (report, status, errors, seconds) in zip(("a", "b"), results):
        checks.check(f"netcheck on {host} ends with status 0 within {CHECK_BOUND_SECONDS:g} s"
                     f" (status {status}, {seconds:.3f} s{', ' + errors if errors else ''})",
                     status == 0 and report is not None and seconds < CHECK_BOUND_SECONDS)
        reports.append(report)
    if None in reports:
        return checks.status()
    answer = pair_answer(reports[0])
    checks.check("netcheck on a answers for the pair (--peer)", answer is not None)
    if answer is None:
        return checks.status()
    print(f"setting: {setting.a_side} / {setting.b_side}")
    for host, report in zip(("a", "b"), reports):
        print(f"netcheck on {host}: {side_text(report)}")
    for transport in ("udp", "tcp"):
        expected, at_zero = matrix_prediction(setting, transport)
        race = " (a race with no latency)" if at_zero == RACE else ""
        why = reports[0]["pair"][f"{transport}_why"]
        line = (f"{transport}: netcheck answers {answer[transport]} ({why}); the matrix "
                f"{expected}{race}")
        if expect:
            checks.check(line, answer_agrees(answer[transport], expected, at_zero))
            if at_zero == RACE and answer[transport] == "works":
                # The race comes from a router that answers unsolicited
                # packets, which looks like any other from inside: an answer
                # "works" must say that it rests on that.
                unless = reports[0]["pair"].get(f"{transport}_unless")
                checks.check(f"{transport}: the answer names what it cannot see ({unless})",
                             bool(unless) and "cannot be seen" in unless)
        else:
            print(line)
    checks.nothing_left(*lab.leftovers(), lab.seen_pids)
    return checks.status()


def netcheck_pairs_table(netcheck, only=None):
    """Every setting's two-host answer (netcheck on a with b's report) beside the matrix's
    prediction, as Markdown lines, the count of answers that disagree and the count of
    answers "unknown", which claim nothing."""
    lines = ["| Client a behind | Client b behind | netcheck on a | netcheck on b | "
             "Answer, UDP | Answer, TCP | Agrees with the matrix |",
             "|---|---|---|---|---|---|---|"]
    disagreements = 0
    unknown = 0
    for setting in SETTINGS:
        if only and setting.key not in only:
            continue
        results, _ = pair_reports(setting, netcheck)
        reports = [report for report, _, _, _ in results]
        answer = pair_answer(reports[0]) if None not in reports else None
        if answer is None:
            lines.append(f"| {setting.a_side} | {setting.b_side} | netcheck failed | | | | |")
            disagreements += 2
            continue
        agreement = []
        for transport in ("udp", "tcp"):
            expected, at_zero = matrix_prediction(setting, transport)
            if answer[transport] == "unknown":
                # An answer of "not known" claims nothing the matrix could contradict.
                agreement.append(f"{transport.upper()}: no claim (the matrix: {expected})")
                unknown += 1
            elif not answer_agrees(answer[transport], expected, at_zero):
                agreement.append(f"{transport.upper()}: no (the matrix: {expected})")
                disagreements += 1
            elif at_zero == RACE and answer[transport] != "race":
                unless = reports[0]["pair"].get(f"{transport}_unless")
                agreement.append(f"{transport.upper()}: yes (its race at 0 ms "
                                 + ("rests on what the answer says it cannot see)" if unless
                                    else "aside)"))
        lines.append(f"| {setting.a_side} | {setting.b_side} | {side_text(reports[0])} | "
                     f"{side_text(reports[1])} | {answer['udp']} | {answer['tcp']} | "
                     f"{'; '.join(agreement) or 'yes'} |")
    return lines, disagreements, unknown


# ---------------------------------------------------------------- verdict cases
# Settings beside the matrix where a verdict once said more than the lab
# shows, each with what the lab does to it and what netcheck must then say.
# `peer` runs host b first and host a with b's report (--peer).

def drop_other_address(lab):
    """The server's second address falls silent: nothing leaves from it."""
    nft_load(lab.namespace("server"), "table inet silent_other {\n"
             "    chain output {\n"
             "        type filter hook output priority filter; policy accept;\n"
             f"        ip saddr {SERVER_ADDRESS2} drop\n"
             "    }\n"
             "}\n")


def hairpin_private_source(lab):
    """The hairpin router sends a hairpinned packet back into the LAN with the sender's
    private source, not rewritten to the public endpoint."""
    in_namespace(lab.namespace("left"), ["nft", "flush", "chain", "ip", "hairpin", "postrouting"])


def hairpin_lan_source(lab):
    """The hairpin router rewrites a hairpinned packet's source to its own LAN address, not
    to the public endpoint."""
    hairpin_private_source(lab)
    lan = lab.nodes["left"].addresses["lan"]
    in_namespace(lab.namespace("left"), ["nft", "add", "rule", "ip", "hairpin", "postrouting",
                                         "oifname", "lan", "ct", "status", "dnat", "snat", "ip",
                                         "to", lan])


def text_verdicts(lab, host, netcheck, arguments):
    """The text report's verdict lines of HOST, and the lines that the verdicts rest on: the
    mappings and the meeting."""
    done = subprocess.run(["ip", "netns", "exec", lab.namespace(host), netcheck] + arguments,
                          capture_output=True, text=True, timeout=RUN_SECONDS)
    return [line for line in done.stdout.splitlines()
            if line.startswith(("Verdict", "A UDP", "UDP mapping", "TCP mapping", "Two hosts"))]


def case_pasta_pair(a, b, text):
    return [(f"two hosts behind pasta do not meet: each namespace holds the public address"
             f" ({a['verdict']['same_nat']}, {b['verdict']['same_nat']})",
             a["verdict"]["same_nat"] == "no" and b["verdict"]["same_nat"] == "no"),
            (f"the pair's UDP answer is that it cannot work ({a['pair']['udp']})",
             a["pair"]["udp"] == "fails"),
            (f"no line says that they can meet ({text})",
             not any("can meet" in line for line in text)),
            # pasta gives the namespace the host's address for UDP, but
            # connects anew for each TCP connection: not "no NAT".
            (f"the UDP mapping line says that TCP is remapped ({text})",
             any(line.startswith("UDP mapping: none") and "TCP is remapped" in line
                 and "(no NAT)" not in line for line in text)),
            (f"the meeting line says that the sockets met only inside this host ({text})",
             any(line.startswith("Two hosts behind this NAT: ") and "only inside this host" in line
                 for line in text))]


def case_adm_eif(a, b, text):
    return [(f"address-dependent mapping, filtering that lets anyone in "
             f"({a['udp']['mapping']}-{a['udp']['filtering']})",
             a["udp"]["mapping"] == "adm" and a["udp"]["filtering"] == "eif"),
            (f"the UDP verdict is a race ({a['verdict']['udp_punch']})",
             a["verdict"]["udp_punch"] == "race"),
            (f"with the full cone's report the UDP answer is a race ({a['pair']['udp']}:"
             f" {a['pair']['udp_why']})", a["pair"]["udp"] == "race")]


def case_answering_router(a, b, text):
    udp_line = next((line for line in text if line.startswith("Verdict, UDP punch")), "")
    return [(f"a router that answers unsolicited packets looks like home from inside"
             f" ({a['udp']['mapping']}-{a['udp']['filtering']}, {a['verdict']['udp_punch']})",
             a["verdict"]["udp_punch"] == "independent-peers"),
            (f"the verdict says it cannot see such a router, so it claims no success as certain"
             f" ({udp_line})", "answers unsolicited packets cannot be seen" in udp_line)]


def case_silent_other(a, b, text):
    udp = a["udp"]
    return [(f"the server's other address is silent: mapping unknown ({udp['mapping']}:"
             f" {udp['mapping_note']})", udp["mapping"] == "unknown"),
            (f"and filtering unknown, not guessed ({udp['filtering']}: {udp['filtering_note']})",
             udp["filtering"] == "unknown"),
            (f"so the UDP verdict is not known ({a['verdict']['udp_punch']})",
             a["verdict"]["udp_punch"] == "unknown")]


def case_hairpin_source(a, b, text):
    udp = a["udp"]
    public = host_of(udp["public"])
    # With the private source the datagram back on the sending host is dropped
    # as a martian (its source is the host's own address); with the router's
    # LAN address it arrives from there. Our client answers neither.
    return [(f"the hairpinned datagram does not come back from the public endpoint"
             f" ({udp['hairpin']}, from {udp['hairpin_from']})",
             udp["hairpin"] == "no" or host_of(udp["hairpin_from"]) != public),
            (f"so two sockets do not meet as our client would, which answers only the public"
             f" endpoint ({udp['meet']}; two hosts: {a['verdict']['same_nat']})",
             udp["meet"] == "no" and a["verdict"]["same_nat"] == "no"),
            (f"the pair's UDP answer is that it cannot work ({a['pair']['udp']})",
             a["pair"]["udp"] == "fails")]


# A silent other address leaves each step waiting out its time-out (3.0 s
# measured at the default 1 s); the page bounds a check by five time-outs,
# and a loaded sanitizer build gets 2 s more.
SILENT_BOUND_SECONDS = 5 * NETCHECK_WAIT_SECONDS + 2.0

VERDICT_CASES = {
    "pasta-pair": (TopologyOptions(left="pasta", same_router=True), None, case_pasta_pair),
    "adm-eif-full-cone": (TopologyOptions(left="adm-eif", right="full-cone"), None,
                          case_adm_eif),
    "answering-router": (TopologyOptions(left="open", right="home"), None,
                         case_answering_router),
    "silent-other-address": (TopologyOptions(left="full-cone", right="home"), drop_other_address,
                             case_silent_other, SILENT_BOUND_SECONDS),
    "hairpin-private-source": (TopologyOptions(left="hairpin", same_router=True),
                               hairpin_private_source, case_hairpin_source),
    "hairpin-lan-source": (TopologyOptions(left="hairpin", same_router=True),
                           hairpin_lan_source, case_hairpin_source),
}


def netcheck_case_row(name, netcheck):
    """Exit status 0 when netcheck says of the case what the lab shows."""
    options, change, expectations, *bound = VERDICT_CASES[name]
    bound = bound[0] if bound else CHECK_BOUND_SECONDS
    checks = Checks()
    with Topology(options, None) as lab, \
            tempfile.TemporaryDirectory(prefix="natlab-peer.") as work_dir:
        with stun_servers.coturn(lab):
            if change:
                change(lab)
            (a, _, _, seconds), (b, _, _, b_seconds), arguments = run_with_peer(lab, netcheck,
                                                                                work_dir)
            text = text_verdicts(lab, "a", netcheck, arguments)
    for host, report, took in (("b", b, b_seconds), ("a", a, seconds)):
        checks.check(f"netcheck on {host} reports within {bound:g} s ({took:.3f} s)",
                     report is not None and took < bound)
    if a is None or b is None:
        return checks.status()
    print(json.dumps({"a": a, "b": b}, indent=1))
    for line, passed in expectations(a, b, text):
        checks.check(line, passed)
    checks.nothing_left(*lab.leftovers(), lab.seen_pids)
    return checks.status()
