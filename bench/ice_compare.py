#!/usr/bin/env python3
"""ICE beside our client: path open, first data, CPU time and peak memory of
two ICE stacks, libnice (RFC 5245 mode, at its default pacing of checks and at
5 ms) and aioice, with coturn as their STUN server, and of our UDP and TCP
pairs, measured in the same NAT lab topologies, run after run.

    bench/ice_compare.py [--runs N] [--loss-runs N] [--seconds S] [--rows NAME,...]
                         [--systems ice,ice-fast,aioice,udp,tcp] [--out DIR]
                         [--libnice-trace] [--tables-from DIR[,DIR...]]

Each row is one `lab/natlab hold` topology; in each run the libnice peers
(twice), the aioice peers, a UDP pair and a TCP pair take turns in it. Prints
Markdown tables of medians and ranges; the stamped lines of every program stay
in DIR. Needs root (the lab); installs libnice-dev, coturn and python3-aioice
when they are missing, and builds the libnice peer (bench/ice_peer.c) with
pkg-config; the aioice peer (bench/aioice_peer.py) runs on /usr/bin/python3.
Takes about RUNS x ROWS x 5 x (S + 1.3) seconds, the loss row LOSS-RUNS
times: some 50 minutes with the defaults. --systems runs some pairs alone
(say ours again after a change of the programs); --tables-from DIR,DIR,...
then takes each pair of each row from the first folder that has it."""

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
PACKAGES = ("libnice-dev", "coturn", "python3-aioice", "pkg-config", "gcc")
DEBIAN_PYTHON = "/usr/bin/python3"  # where Debian's python3-aioice is importable

# Name, what the table calls it, and the topology's options for `lab/natlab hold`.
ROWS = [
    ("home", "two home routers", ["--left", "home", "--right", "home"]),
    ("loss", "30% loss between the routers", ["--left", "home", "--right", "home", "--loss", "30"]),
    ("delay", "50 ms one way per uplink", ["--left", "home", "--right", "home", "--delay", "50"]),
    ("same-router", "one router, no hairpinning", ["--left", "home", "--same-router"]),
    ("full-cone", "two full-cone routers", ["--left", "full-cone", "--right", "full-cone"]),
    ("cgn", "left router behind a carrier NAT", ["--left", "home", "--right", "home", "--cgn", "home"]),
]
SYSTEMS = [("ice", "libnice, default (checks 20 ms apart)"), ("ice-fast", "libnice, checks 5 ms apart"),
           ("aioice", "aioice"), ("udp", "ours, UDP"), ("tcp", "ours, TCP")]
ICE_SYSTEMS = ("ice", "ice-fast", "aioice")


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


def chosen_systems(arguments):
    return [system for system, _ in SYSTEMS if system in arguments.systems.split(",")]


def runs_of(row, arguments):
    return arguments.loss_runs if row == "loss" else arguments.runs


def run_row(row, options, arguments, programs, out):
    work = os.path.join(out, row)
    os.makedirs(work, exist_ok=True)
    results = os.path.join(work, "results.jsonl")
    if os.path.exists(results):
        os.remove(results)
    command = [arguments.natlab, "hold", *options, "--",
               sys.executable, os.path.join(BENCH_DIR, "ice_compare_runs.py"),
               "--runs", str(runs_of(row, arguments)), "--seconds", str(arguments.seconds),
               "--results", results, "--work", work,
               "--systems", ",".join(chosen_systems(arguments)), *programs]
    # Bounded: every pair ends with its window, so a stuck row is a fault.
    bound = runs_of(row, arguments) * len(chosen_systems(arguments)) * (arguments.seconds + 15) + 120
    environment = dict(os.environ)
    if arguments.libnice_trace:
        environment.update(NICE_DEBUG="all", G_MESSAGES_DEBUG="all")
    completed = subprocess.run(command, timeout=bound, env=environment)
    if completed.returncode != 0:
        print(f"ice comparison: row {row}: the lab or the runs failed "
              f"(status {completed.returncode})", file=sys.stderr)
    return read_results(out, row)


def start_up_cpu(command, times=5):
    """CPU times of COMMAND run with no arguments: it loads, prints its usage
    line and ends, so this is the cost of starting it. (Its peak memory ends
    too soon to be sampled.)"""
    cpu = []
    for _ in range(times):
        started = Program("start-up", None, command)
        watch([started], 5, lambda: not started.output_open)
        started.stop()
        cpu.append(started.cpu_ms)
    return cpu


def shared_objects(results, systems):
    """The most shared objects that a peer of SYSTEMS had mapped at the end
    of its run (an interpreter's extension modules included)."""
    counts = [value for runs in results.values() for result in runs
              if result["system"] in systems for value in result.get("shared_objects", [])]
    return max(counts, default=0)


def spread(values, unit="", scale=1.0, digits=0):
    """Median and range as 'MEDIAN (LOW-HIGH)'; '-' for no values."""
    if not values:
        return "-"
    shown = [f"{value * scale:.{digits}f}" for value in
             (statistics.median(values), min(values), max(values))]
    if shown[1] == shown[2]:
        return f"{shown[0]}{unit}"
    return f"{shown[0]}{unit} ({shown[1]}-{shown[2]})"


def per_peer(runs, key):
    return [value for result in runs for value in result.get(key, [])]


def table(rows, results):
    print("| setting | peer | paths | path open, ms | first data at both sides, ms "
          "| CPU per peer, ms | peak RSS per peer, MB | peak PSS, MB | peak private dirty, MB |")
    print("|---|---|---|---|---|---|---|---|---|")
    for row, title, _ in rows:
        for system, name in SYSTEMS:
            runs = [result for result in results[row] if result["system"] == system]
            good = [result for result in runs if result["success"]]
            memory = [spread(per_peer(runs, key), scale=1 / 1024, digits=2 if "rss" not in key else 1)
                      for key in ("peak_rss_kb", "peak_pss_kb", "peak_private_dirty_kb")]
            print(f"| {title} | {name} | {len(good)}/{len(runs)} "
                  f"| {spread([result['open_ms'] for result in good], digits=1)} "
                  f"| {spread([result['data_ms'] for result in good], digits=1)} "
                  f"| {spread(per_peer(runs, 'cpu_ms'), digits=1)} | {' | '.join(memory)} |")


def every_run(rows, results):
    """Each run's path open and first data, sorted: the ranges' whole story."""
    for row, title, _ in rows:
        print(f"{title}:")
        for system, name in SYSTEMS:
            runs = [result for result in results[row] if result["system"] == system]
            opened = sorted(result["open_ms"] for result in runs if result["success"])
            data = sorted(result["data_ms"] for result in runs if result["success"])
            print(f"  {name}: {len(opened)}/{len(runs)} with data; open "
                  f"{' '.join(f'{value:.0f}' for value in opened)}; data "
                  f"{' '.join(f'{value:.0f}' for value in data)}")


def nomination(results):
    """The nomination that the ICE peers said their stacks use."""
    for system in ICE_SYSTEMS:
        said = sorted({text for runs in results.values() for result in runs
                       if result["system"] == system for text in result.get("nomination", [])
                       if text})
        print(f"  {system}: {'; '.join(said) or '-'}")


def ready_table(rows, results):
    print("| setting | libnice, default: the second peer's candidates gathered, ms "
          "| libnice, 5 ms | aioice | ours, UDP: the second client's notice in, ms |")
    print("|---|---|---|---|---|")
    for row, title, _ in rows:
        cells = [spread([result["second_ready_ms"] for result in results[row]
                         if result["system"] == system and result["second_ready_ms"] is not None],
                        digits=1) for system in (*ICE_SYSTEMS, "udp")]
        print(f"| {title} | {' | '.join(cells)} |")


def merged_results(folders, row):
    """The results of ROW, each pair's from the first of FOLDERS that has it,
    so that a later run of some pairs alone can stand beside the rest."""
    merged = []
    for system, _ in SYSTEMS:
        merged += next((found for found in
                        ([result for result in read_results(folder, row) if result["system"] == system]
                         for folder in folders) if found), [])
    return merged


def read_results(out, row):
    results = os.path.join(out, row, "results.jsonl")
    if not os.path.exists(results):
        return []
    with open(results) as lines:
        return [json.loads(line) for line in lines]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=7)
    parser.add_argument("--loss-runs", type=int, default=21,
                        help="runs of the loss row, whose times spread widest")
    parser.add_argument("--seconds", type=float, default=10, help="window of each pair")
    parser.add_argument("--rows", default=",".join(row for row, _, _ in ROWS))
    parser.add_argument("--out", help="folder for the logs (default: a new temporary one)")
    parser.add_argument("--server", default=os.path.join(SOURCE_DIR, "build/linux/server"))
    parser.add_argument("--client", default=os.path.join(SOURCE_DIR, "build/linux/client/client"))
    parser.add_argument("--libnice-trace", action="store_true",
                        help="libnice's own trace in the ICE peers' logs (it costs them CPU)")
    parser.add_argument("--systems", default=",".join(system for system, _ in SYSTEMS),
                        help="which pairs take their turn in each run (default: all)")
    parser.add_argument("--tables-from", metavar="DIR[,DIR...]",
                        help="print the tables of earlier runs' folders instead of running "
                             "(each pair of each row from the first folder that has it)")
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

    aioice_peer = os.path.join(BENCH_DIR, "aioice_peer.py")
    if arguments.tables_from:
        folders = arguments.tables_from.split(",")
        out = ", ".join(folders)
        ice_peer = os.path.join(folders[0], "bin", "ice_peer")
        results = {row: merged_results(folders, row) for row, _, _ in rows}
    else:
        install_missing()
        out = arguments.out or tempfile.mkdtemp(prefix="ice-comparison.")
        ice_peer = build_ice_peer(os.path.join(out, "bin"))
        programs = ["--server", os.path.abspath(arguments.server),
                    "--client", os.path.abspath(arguments.client), "--ice-peer", ice_peer,
                    "--aioice-peer", aioice_peer, "--python", DEBIAN_PYTHON]
        results = {row: run_row(row, options, arguments, programs, out) for row, _, options in rows}

    print(f"ICE beside our client: {arguments.runs} runs per cell ({arguments.loss_runs} in the "
          f"loss row), medians (ranges); times from the second peer's start, each pair watched "
          f"for {arguments.seconds:g} s; CPU and memory of both peers of every run")
    table(rows, results)
    print()
    print("when the second peer knew where to send (from its start)")
    ready_table(rows, results)
    print()
    print("every run, sorted, ms")
    every_run(rows, results)
    print()
    print("nomination, as each ICE peer read it from its stack")
    nomination(results)
    print()
    print("start-up alone: each program run with no arguments (it loads, prints its usage and ends);"
          " shared objects: the most that a peer had mapped at the end of a run")
    print("| program | CPU, ms | shared objects |")
    print("|---|---|---|")
    for name, command, systems in (("libnice peer", [ice_peer], ("ice", "ice-fast")),
                                   ("aioice peer", [DEBIAN_PYTHON, aioice_peer], ("aioice",)),
                                   ("our client", [arguments.client], ("udp", "tcp"))):
        print(f"| {name} | {spread(start_up_cpu(command), digits=1)} "
              f"| {shared_objects(results, systems)} |")
    print(f"logs: {out}")


if __name__ == "__main__":
    main()
