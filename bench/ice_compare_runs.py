#!/usr/bin/env python3
"""The runs of one row of the ICE comparison, inside a topology that
`lab/natlab hold` built: in each run the libnice peers at libnice's default
pacing and at 5 ms, the aioice peers, then a UDP pair of our client and a TCP
pair, one after the other in the same topology. Each run
writes one JSON line to the results file and keeps every program's stamped
lines in the work folder.

Every figure counts from the second peer's start; the second peer starts as
soon as the first has announced itself (the ICE peer has gathered and written
its candidates, our client has sent its first request). Each peer then runs
for the same window, so that CPU times compare."""

import argparse
import json
import os
import sys

from netns_process import Program, wait_listening, watch
from natlab_lib import stun as stun_commands

SERVER_PORT = 4567
STUN_PORT = 3478

# The lines that say a side has announced itself, knows where to send
# ("ready": its candidates gathered, or the server's notice in), has its
# path open and has data from its peer.
ICE_EVENTS = {"announced": ("gathering done",), "ready": ("gathering done",),
              "open": ("state connected",), "data": ("first data from peer",)}
EVENTS = {
    "ice": ICE_EVENTS, "ice-fast": ICE_EVENTS, "aioice": ICE_EVENTS,
    "udp": {"announced": ("Sending request to",), "ready": ("Got peer info",),
            "open": ("Sending current time",), "data": ("Got time",)},
    "tcp": {"announced": ("Connecting to server",), "ready": (),
            "open": ("Accepted connection from", "Connection succeeded"), "data": ("Got time",)},
}


def milliseconds_after(start, stamp):
    return None if stamp is None else round((stamp - start) * 1000, 1)


def latest(values):
    return None if None in values else max(values)


def measure(system, pair, extra, window, logs):
    """Starts the first peer, waits for it to announce itself, starts the
    second, watches both for WINDOW seconds and ends everything."""
    events = EVENTS[system]
    programs = list(extra)
    first = Program("a", *pair[0])
    programs.append(first)
    try:
        watch(programs, 5, lambda: first.first(*events["announced"]) is not None)
        second = Program("b", *pair[1])
        programs.append(second)
        start = second.started
        both = (first, second)
        watch(programs, window)
    finally:
        for program in programs:
            program.stop()
    for program in programs:
        with open(f"{logs}-{program.name}.log", "w") as log:
            log.write(program.log())
    opened = [milliseconds_after(start, side.first(*events["open"])) for side in both]
    data = [milliseconds_after(start, side.first(*events["data"])) for side in both]
    pairs = [next((line.split("selected pair ")[1] for _, line in reversed(side.lines)
                   if "selected pair " in line), None) for side in both]
    # What each ICE peer says of its nomination, as it read it from its stack.
    nomination = [next((line.split(" ", 1)[1] for _, line in side.lines
                        if "nomination-mode=" in line or "first check:" in line), None)
                  for side in both]
    return {
        "system": system,
        "success": None not in data,
        "open_ms": latest(opened),
        "data_ms": latest(data),
        "first_side_data_ms": min((value for value in data if value is not None), default=None),
        "second_ready_ms": milliseconds_after(start, second.first(*events["ready"])),
        "cpu_ms": [round(side.cpu_ms, 2) for side in both],
        "peak_rss_kb": [side.peak_rss_kb for side in both],
        "peak_pss_kb": [side.peak_pss_kb for side in both],
        "peak_private_dirty_kb": [side.peak_private_dirty_kb for side in both],
        "shared_objects": [side.shared_objects for side in both],
        "selected_pairs": pairs,
        "nomination": nomination,
    }


def measure_ice(arguments, namespaces, run_dir, system):
    """SYSTEM: "ice" (libnice as it comes), "ice-fast" (libnice, checks 5 ms
    apart) or "aioice"."""
    stun = os.environ["NATLAB_SERVER_ADDRESS"]
    seconds = str(int(arguments.seconds) + 5)  # the window ends the peers first
    own = {name: os.path.join(run_dir, f"{system}-{name}.candidates") for name in ("a", "b")}
    program = {"ice": [arguments.ice_peer], "ice-fast": [arguments.ice_peer, "--pacing", "5"],
               "aioice": [arguments.python, arguments.aioice_peer]}[system]
    pair = [(namespaces["a"], [*program, "controlling", stun, own["a"], own["b"], seconds]),
            (namespaces["b"], [*program, "controlled", stun, own["b"], own["a"], seconds])]
    return measure(system, pair, [], arguments.seconds, os.path.join(run_dir, system))


def measure_ours(arguments, namespaces, run_dir, transport):
    # A fresh server for every pair: it ends once it has paired two clients.
    server = Program("server", namespaces["server"], [arguments.server])
    checks = [("udp", SERVER_PORT), ("tcp", SERVER_PORT)]
    if not wait_listening(server, checks, 5):
        server.stop()
        sys.exit(f"ice comparison: the server did not bind port {SERVER_PORT}")
    command = [arguments.client, os.environ["NATLAB_SERVER_ADDRESS"], str(SERVER_PORT), transport]
    pair = [(namespaces["a"], command), (namespaces["b"], command)]
    return measure(transport, pair, [server], arguments.seconds, os.path.join(run_dir, transport))


def start_stun_server(namespace, work):
    # STUN only: no relay, no TLS, no admin console.
    stun = Program("stun", namespace, stun_commands.coturn_command(
        (os.environ["NATLAB_SERVER_ADDRESS"],), STUN_PORT, work))
    if not wait_listening(stun, [("udp", STUN_PORT)], 10):
        stun.stop()
        sys.exit("ice comparison: the STUN server did not bind its port")
    return stun


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, required=True)
    parser.add_argument("--seconds", type=float, required=True)
    parser.add_argument("--results", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--server", required=True)
    parser.add_argument("--client", required=True)
    parser.add_argument("--ice-peer", required=True)
    parser.add_argument("--aioice-peer", required=True)
    parser.add_argument("--python", required=True, help="the interpreter that has aioice")
    parser.add_argument("--systems", default="ice,ice-fast,aioice,udp,tcp",
                        help="which pairs take their turn in each run, in this order")
    arguments = parser.parse_args()
    namespaces = {"server": os.environ["NATLAB_SERVER_NS"], "a": os.environ["NATLAB_A_NS"],
                  "b": os.environ["NATLAB_B_NS"]}

    stun = start_stun_server(namespaces["server"], arguments.work)
    try:
        with open(arguments.results, "a") as results:
            for run in range(1, arguments.runs + 1):
                run_dir = os.path.join(arguments.work, f"run-{run}")
                os.makedirs(run_dir, exist_ok=True)
                for system in arguments.systems.split(","):
                    if system in ("udp", "tcp"):
                        measured = measure_ours(arguments, namespaces, run_dir, system)
                    else:
                        measured = measure_ice(arguments, namespaces, run_dir, system)
                    measured["run"] = run
                    results.write(json.dumps(measured) + "\n")
                    results.flush()
    finally:
        stun.stop()
        with open(os.path.join(arguments.work, "stun.log"), "w") as log:
            log.write(stun.log())


if __name__ == "__main__":
    main()
