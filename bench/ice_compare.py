#!/usr/bin/env python3
"""ICE beside our client: path open, first data, CPU time and peak memory of
libnice peers (RFC 5245 mode, coturn as the STUN server) and of our UDP and
TCP pairs, measured in the same NAT lab topologies, run after run.

    bench/ice_compare.py [--runs N] [--seconds S] [--rows NAME,...] [--out DIR]
                         [--libnice-trace] [--tables-from DIR]

Each row is one `lab/natlab hold` topology; in each run the ICE peers, a UDP
pair and a TCP pair take turns in it. Prints a Markdown table of medians and
ranges; the stamped lines of every program stay in DIR. Needs root (the lab);
installs libnice-dev and coturn when they are missing, and builds the ICE
peer (bench/ice_peer.c) with pkg-config. Takes about RUNS x ROWS x 3 x
(S + 1.3) seconds: some 25 minutes with the defaults."""

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile

from netns_process import Program, watch

BENCH_DIR = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.path.dirname(BENCH_DIR)
PACKAGES = ("libnice-dev", "coturn", "pkg-config", "gcc")

# Name, what the table calls it, and the topology's options for `lab/natlab hold`.
ROWS = [
    ("home", "two home routers", ["--left", "home", "--right", "home"]),
    ("loss", "30% loss between the routers", ["--left", "home", "--right", "home", "--loss", "30"]),
    ("delay", "50 ms one way per uplink", ["--left", "home", "--right", "home", "--delay", "50"]),
    ("same-router", "one router, no hairpinning", ["--left", "home", "--same-router"]),
    ("full-cone", "two full-cone routers", ["--left", "full-cone", "--right", "full-cone"]),
    ("cgn", "left router behind a carrier NAT", ["--left", "home", "--right", "home", "--cgn", "home"]),
]
SYSTEMS = [("ice", "ICE"), ("udp", "ours, UDP"), ("tcp", "ours, TCP")]


def install_missing():
    missing = [package for package in PACKAGES
               if "install ok installed" not in subprocess.run(
                   ["dpkg-query", "-W", "-f=${Status}", package],
                   capture_output=True, text=True).stdout]
    if missing:
        print(f"installing {' '.join(missing)}", file=sys.stderr)
        subprocess.run(["apt-get", "install", "-y", "-o", "DPkg::Lock::Timeout=600", *missing],
                       check=True, env=dict(os.environ, DEBIAN_FRONTEND="noninteractive"))


def build_ice_peer(build_dir):
    os.makedirs(build_dir, exist_ok=True)
    program = os.path.join(build_dir, "ice_peer")
    flags = subprocess.run(["pkg-config", "--cflags", "--libs", "nice"], check=True,
                           capture_output=True, text=True).stdout.split()
    subprocess.run(["gcc", "-std=c11", "-O2", "-Wall", "-Wextra", "-o", program,
                    os.path.join(BENCH_DIR, "ice_peer.c"), *flags], check=True)
    return program


def run_row(row, options, arguments, programs, out):
    work = os.path.join(out, row)
    os.makedirs(work, exist_ok=True)
    results = os.path.join(work, "results.jsonl")
    if os.path.exists(results):
        os.remove(results)
    command = [arguments.natlab, "hold", *options, "--",
               sys.executable, os.path.join(BENCH_DIR, "ice_compare_runs.py"),
               "--runs", str(arguments.runs), "--seconds", str(arguments.seconds),
               "--results", results, "--work", work, *programs]
    # Bounded: every pair ends with its window, so a stuck row is a fault.
    bound = arguments.runs * 3 * (arguments.seconds + 15) + 120
    environment = dict(os.environ)
    if arguments.libnice_trace:
        environment.update(NICE_DEBUG="all", G_MESSAGES_DEBUG="all")
    completed = subprocess.run(command, timeout=bound, env=environment)
    if completed.returncode != 0:
        print(f"ice comparison: row {row}: the lab or the runs failed "
              f"(status {completed.returncode})", file=sys.stderr)
    return read_results(out, row)


def start_up_cpu(program, times=5):
    """CPU times of PROGRAM run with no arguments: it loads, prints its usage
    line and ends, so this is the cost of starting it. (Its peak memory ends
    too soon to be sampled.)"""
    cpu = []
    for _ in range(times):
        started = Program("start-up", None, [program])
        watch([started], 5, lambda: not started.output_open)
        started.stop()
        cpu.append(started.cpu_ms)
    return cpu


def shared_libraries(program):
    """How many shared objects the dynamic linker maps for PROGRAM."""
    listing = subprocess.run(["ldd", program], capture_output=True, text=True).stdout
    return sum(1 for line in listing.splitlines() if "=>" in line or line.strip().startswith("/"))


def spread(values, unit="", scale=1.0, digits=0):
    """Median and range as 'MEDIAN (LOW-HIGH)'; '-' for no values."""
    if not values:
        return "-"
    shown = [f"{value * scale:.{digits}f}" for value in
             (statistics.median(values), min(values), max(values))]
    if shown[1] == shown[2]:
        return f"{shown[0]}{unit}"
    return f"{shown[0]}{unit} ({shown[1]}-{shown[2]})"


def table(rows, results):
    print("| setting | peer | paths | path open, ms | first data at both sides, ms "
          "| CPU per peer, ms | peak RSS per peer, MB |")
    print("|---|---|---|---|---|---|---|")
    for row, title, _ in rows:
        for system, name in SYSTEMS:
            runs = [result for result in results[row] if result["system"] == system]
            good = [result for result in runs if result["success"]]
            cpu = [value for result in runs for value in result["cpu_ms"]]
            rss = [value for result in runs for value in result["peak_rss_kb"]]
            print(f"| {title} | {name} | {len(good)}/{len(runs)} "
                  f"| {spread([result['open_ms'] for result in good], digits=1)} "
                  f"| {spread([result['data_ms'] for result in good], digits=1)} "
                  f"| {spread(cpu, digits=1)} | {spread(rss, scale=1 / 1024, digits=1)} |")


def ready_table(rows, results):
    print("| setting | ICE: the second peer's candidates gathered, ms "
          "| ours, UDP: the second client's notice in, ms |")
    print("|---|---|---|")
    for row, title, _ in rows:
        cells = [spread([result["second_ready_ms"] for result in results[row]
                         if result["system"] == system and result["second_ready_ms"] is not None],
                        digits=1) for system in ("ice", "udp")]
        print(f"| {title} | {cells[0]} | {cells[1]} |")


def read_results(out, row):
    results = os.path.join(out, row, "results.jsonl")
    if not os.path.exists(results):
        return []
    with open(results) as lines:
        return [json.loads(line) for line in lines]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=7)
    parser.add_argument("--seconds", type=float, default=10, help="window of each pair")
    parser.add_argument("--rows", default=",".join(row for row, _, _ in ROWS))
    parser.add_argument("--out", help="folder for the logs (default: a new temporary one)")
    parser.add_argument("--server", default=os.path.join(SOURCE_DIR, "build/linux/server"))
    parser.add_argument("--client", default=os.path.join(SOURCE_DIR, "build/linux/client/client"))
    parser.add_argument("--libnice-trace", action="store_true",
                        help="libnice's own trace in the ICE peers' logs (it costs them CPU)")
    parser.add_argument("--tables-from", metavar="DIR",
                        help="print the tables of an earlier run's folder instead of running")
    parser.add_argument("--natlab", default=os.path.join(SOURCE_DIR, "lab/natlab"),
                        help="the lab's entry point")
    arguments = parser.parse_args()
    if os.geteuid() != 0:
        sys.exit("ice comparison: needs root (the NAT lab)")
    for program in (arguments.server, arguments.client):
        if not os.access(program, os.X_OK):
            sys.exit(f"ice comparison: no {program} (build the linux preset)")
    chosen = arguments.rows.split(",")
    rows = [row for row in ROWS if row[0] in chosen]
    if len(rows) != len(chosen):
        sys.exit(f"ice comparison: rows are {', '.join(row for row, _, _ in ROWS)}")

    if arguments.tables_from:
        out = arguments.tables_from
        ice_peer = os.path.join(out, "bin", "ice_peer")
        results = {row: read_results(out, row) for row, _, _ in rows}
    else:
        install_missing()
        out = arguments.out or tempfile.mkdtemp(prefix="ice-comparison.")
        ice_peer = build_ice_peer(os.path.join(out, "bin"))
        programs = ["--server", os.path.abspath(arguments.server),
                    "--client", os.path.abspath(arguments.client), "--ice-peer", ice_peer]
        results = {row: run_row(row, options, arguments, programs, out) for row, _, options in rows}

    print(f"ICE beside our client: {arguments.runs} runs per cell, medians (ranges); "
          f"times from the second peer's start, each pair watched for {arguments.seconds:g} s")
    table(rows, results)
    print()
    print("when the second peer knew where to send (from its start)")
    ready_table(rows, results)
    print()
    print("start-up alone: each program run with no arguments (it loads, prints its usage and ends)")
    print("| program | CPU, ms | shared libraries |")
    print("|---|---|---|")
    for name, program in (("ICE peer", ice_peer), ("our client", arguments.client)):
        print(f"| {name} | {spread(start_up_cpu(program), digits=1)} | {shared_libraries(program)} |")
    print(f"logs: {out}")


if __name__ == "__main__":
    main()
