#!/usr/bin/python3
"""What capturing costs a lab run: runs through two home routers with and without --capture.

  bench/capture_cost.py [RUNS] [--server BIN --client BIN]

For each transport, RUNS runs with a capture and RUNS without, taken in
turns so that the machine's load falls on both alike. Prints, per transport
and mode, the results and the times from the second client's start until the
first and until both clients printed "Got time" (median, lowest, highest),
and for the captured runs how often a first probe or SYN died at the peer's
router in the chart. Needs root and tcpdump, as the lab does.
"""

import argparse
import os
import shutil
import statistics
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "lab"))

from natlab_lib import chart  # noqa: E402
from natlab_lib.capture import capture_hook  # noqa: E402
from natlab_lib.commands import missing_requirement  # noqa: E402
from natlab_lib.run import DEFAULT_CLIENT, DEFAULT_SERVER, RunOptions, run_lab  # noqa: E402
from natlab_lib.topology import TopologyOptions  # noqa: E402


def spread(values):
    if not values:
        return "-"
    return (f"median {statistics.median(values) * 1000:7.1f} ms  "
            f"[{min(values) * 1000:.1f} .. {max(values) * 1000:.1f}]")


def died_at_router(directory):
    run = chart.Run(directory)
    packets = chart.judge(run, chart.packets_of(run.sightings(), run.window()), {})
    return any(packet.fate == "dropped" and packet.origin in ("a", "b")
               and packet.kind in ("probe", "SYN") for packet in packets)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("runs", type=int, nargs="?", default=10)
    parser.add_argument("--server", default=DEFAULT_SERVER)
    parser.add_argument("--client", default=DEFAULT_CLIENT)
    args = parser.parse_args()
    reason = missing_requirement() or (None if shutil.which("tcpdump") else "no tcpdump")
    if reason:
        print(f"capture_cost: cannot run here: {reason}")
        return 77
    scratch = tempfile.mkdtemp(prefix="capture-cost.")
    try:
        for transport in ("udp", "tcp"):
            figures = {True: {"first": [], "both": [], "success": 0, "died": 0},
                       False: {"first": [], "both": [], "success": 0, "died": 0}}
            for number in range(args.runs):
                for captured in (number % 2 == 0, number % 2 == 1):
                    out = os.path.join(scratch, f"{transport}-{number}-{int(captured)}")
                    options = RunOptions(topology=TopologyOptions(left="home", right="home"),
                                         transport=transport, server=args.server,
                                         client=args.client)
                    run = run_lab(options, out, hooks=[capture_hook(out)] if captured else [])
                    entry = figures[captured]
                    if run.result == "success":
                        entry["success"] += 1
                        entry["first"].append(run.time_to_first)
                        entry["both"].append(run.time_to_exchange)
                    if captured and died_at_router(out):
                        entry["died"] += 1
                    shutil.rmtree(out)
            for captured in (False, True):
                entry = figures[captured]
                mode = "with capture   " if captured else "without capture"
                print(f"{transport} {mode}  success {entry['success']}/{args.runs}  "
                      f"first Got time: {spread(entry['first'])}  "
                      f"both: {spread(entry['both'])}")
            print(f"{transport} first probe or SYN died at the peer's router in "
                  f"{figures[True]['died']}/{args.runs} captured runs")
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
