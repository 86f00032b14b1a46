"""One test row of the lab: a run, checked against the topology and the expected outcome.

OUTCOME is "success" (both clients print "Got time" within the bound) or
"no-path" (neither does). With attempts N a success row may take up to N
runs, each in a fresh lab, and is checked on the last: over TCP with heavy
loss one run in about twenty stalls, because TCP's retransmission back-off
outlasts the clients' ten silent seconds (the exchange then ends as it
should), so such a row asserts that the punch usually works, not always.
"""

import re
import shutil

from .checks import Checks
from .run import run_lab, summary, timeline

NOTIFY = re.compile(r"^Notify client 1 (UDP|TCP) ([0-9.:]+) \(([0-9.:]+)\)$")
REGISTRATION = re.compile(r"^(?:Got UDP from|Accepted TCP) ([0-9.]+):[0-9]+$")
GOT_TIME = re.compile(r"^Got time -?[0-9]+$")
DIRECT = re.compile(r"^(Connection succeeded|Accepted connection from [0-9.:]+)$")


def texts(program):
    return [line.text for line in program.lines]


def learned_endpoint(program, transport):
    """The endpoint a client learned for its peer: the peer notice over UDP, the
    first connect that is not to the server over TCP."""
    for text in texts(program):
        if transport == "udp":
            match = re.match(r"^Got peer info ([0-9.:]+)$", text)
        else:
            match = re.match(r"^Connecting to ([0-9.]+:[0-9]+)$", text)
        if match:
            return match.group(1)
    return ""


def host_part(endpoint):
    return endpoint.rsplit(":", 1)[0]


def check_run(run, expected, checks):
    transport = run.options.transport
    server = texts(run.programs["server"])
    public = {name: run.description["hosts"][name]["seen_at"] for name in ("a", "b")}
    private = {name: run.description["hosts"][name]["address"] for name in ("a", "b")}

    # ---- the server saw both clients at their routers' public addresses
    notice = next((NOTIFY.match(text) for text in server if NOTIFY.match(text)), None)
    first = notice.group(2) if notice else ""
    second = notice.group(3) if notice else ""
    checks.check(f"the server paired two clients over {transport}",
                 bool(notice) and notice.group(1) == transport.upper())
    checks.check("the server's second notice mirrors the first",
                 f"Notify client 2 {transport.upper()} {second} ({first})" in server)
    checks.check("the server paired two distinct endpoints", first != second)
    registrations = {REGISTRATION.match(text).group(1) for text in server if REGISTRATION.match(text)}
    expected_sources = {public["a"], public["b"]}
    checks.check(f"the server saw only the routers' public addresses ({' '.join(sorted(expected_sources))})",
                 registrations == expected_sources)
    checks.check("the paired endpoints are the routers' public addresses",
                 {host_part(first), host_part(second)} == expected_sources)
    for name in ("a", "b"):
        if private[name] == public[name]:
            # Behind pasta the host holds the router's own address.
            print(f"client {name} holds its router's public address {public[name]}")
            continue
        checks.check(f"the server never saw client {name}'s private address",
                     not any(f" {private[name]}:" in text for text in server))

    # ---- each client was told the other's public endpoint
    learned = {name: learned_endpoint(run.programs[name], transport) for name in ("a", "b")}
    for name in ("a", "b"):
        checks.check(f"client {name} learned a paired endpoint ({learned[name]})",
                     learned[name] in (first, second) and learned[name] != "")
    checks.check("the clients learned each other's endpoints, not the same one",
                 learned["a"] != learned["b"])
    checks.check("client a's peer is behind client b's router", host_part(learned["a"]) == public["b"])
    checks.check("client b's peer is behind client a's router", host_part(learned["b"]) == public["a"])

    # ---- the outcome
    got_time = {name: any(GOT_TIME.match(text) for text in texts(run.programs[name]))
                for name in ("a", "b")}
    if expected == "success":
        checks.check("the run reports success", run.result == "success")
        for name in ("a", "b"):
            checks.check(f"client {name} got a time from its peer", got_time[name])
        if transport == "tcp":
            for name in ("a", "b"):
                lines = texts(run.programs[name])
                checks.check(f"client {name} connected to its peer directly",
                             any(DIRECT.match(text) for text in lines))
                strangers = [text for text in lines if text.startswith("Accepted connection from ")
                             and text != f"Accepted connection from {learned[name]}"]
                checks.check(f"client {name} accepted only its peer's endpoint", not strangers)
    else:
        checks.check("the run reports no path", run.result == "no-path")
        for name in ("a", "b"):
            checks.check(f"client {name} got no time", not any(text.startswith("Got time ")
                                                              for text in texts(run.programs[name])))

    # ---- nothing outlives the run
    checks.nothing_left(run.leftover_namespaces, run.leftover_pids, run.seen_pids)


def run_row(options, expected, out_dir, attempts=1):
    """Runs the row (up to attempts times for a success row); 0 when every check holds, else 1."""
    for attempt in range(1, attempts + 1):
        shutil.rmtree(out_dir, ignore_errors=True)
        run = run_lab(options, out_dir)
        print(f"run {attempt} of at most {attempts}: {run.result}", flush=True)
        if run.result == "success" or expected != "success":
            break
    for line in timeline(run) + summary(run):
        print(line)
    checks = Checks()
    check_run(run, expected, checks)
    return checks.status()
