"""Time to path through two home routers: from the second client's start until both
clients printed their first "Got time", over UDP and TCP, at each uplink delay.
Beside it, the round trip between the two routers' public addresses, measured in
the same topology, and the figure as a multiple of it.
"""

import math
import os
import shutil
import subprocess

from .programs import bound, wait_until
from .run import SOURCE_DIR, RunOptions, run_lab, start_session
from .topology import LEFT_UPLINK, RIGHT_UPLINK, TopologyOptions

ROUND_TRIP_PROGRAM = os.path.join(SOURCE_DIR, "build", "linux", "bench", "udp_round_trip")
ECHO_PORT, METER_PORT = 9000, 9001
ROUND_TRIPS = 20


def nearest_rank(values, share):
    ordered = sorted(values)
    return ordered[max(0, math.ceil(share * len(ordered)) - 1)]


def measure_round_trip(delay_ms, server, client):
    """Median and p95 round trip in ms between the routers' public addresses, or ("-", "-")."""
    options = RunOptions(topology=TopologyOptions(delay_ms=delay_ms), transport="udp",
                         timeout_seconds=20, server=server, client=client)
    # Each datagram takes a round trip of about four delays, then a 50 ms pause.
    meter_seconds = int(ROUND_TRIPS * (4 * delay_ms + 50) / 1000) + 2
    with start_session(options) as session:
        if not wait_until(session.every, lambda: session.both_have("Got time "), 20):
            return "-", "-"
        left, right = session.lab.namespace("left"), session.lab.namespace("right")
        echo = subprocess.Popen(["ip", "netns", "exec", right, ROUND_TRIP_PROGRAM, "echo",
                                 RIGHT_UPLINK[1], str(ECHO_PORT), LEFT_UPLINK[1], str(METER_PORT),
                                 str(meter_seconds)], stdout=subprocess.DEVNULL)
        session.lab.seen_pids.add(echo.pid)
        try:
            # The echo end opens its router with one datagram right after it
            # binds; the meter's first datagrams would die there before that.
            wait_until([], lambda: bound(echo.pid, "udp", ECHO_PORT, namespace=right) or echo.poll() is not None,
                       3, poll_seconds=0.01)
            measured = subprocess.run(["ip", "netns", "exec", left, ROUND_TRIP_PROGRAM, "measure",
                                       LEFT_UPLINK[1], str(METER_PORT), RIGHT_UPLINK[1],
                                       str(ECHO_PORT), str(ROUND_TRIPS)],
                                      capture_output=True, text=True, timeout=meter_seconds + 5)
        finally:
            echo.terminate()
            echo.wait()
    shutil.rmtree(session.out_dir, ignore_errors=True)
    # round_trip_ms MIN MEDIAN P95 MAX lost N
    fields = measured.stdout.split()
    return (fields[2], fields[3]) if len(fields) >= 4 else ("-", "-")


def measure_setting(transport, delay_ms, runs, server, client):
    both, first = [], []
    for run_number in range(1, runs + 1):
        options = RunOptions(topology=TopologyOptions(delay_ms=delay_ms), transport=transport,
                             timeout_seconds=20, server=server, client=client)
        run = run_lab(options)
        if run.result != "success":
            print(f"note: {transport}, {delay_ms} ms, run {run_number}: no path; logs in {run.out_dir}")
            continue
        both.append(run.time_to_exchange)
        first.append(run.time_to_first)
        shutil.rmtree(run.out_dir, ignore_errors=True)
    return both, first


def time_to_path(runs, delays, server, client):
    if not os.access(ROUND_TRIP_PROGRAM, os.X_OK):
        print(f"time to path: no {ROUND_TRIP_PROGRAM} (build the linux preset)")
        return 1
    print(f"time to path through two home routers ({runs} runs per row; seconds from the second "
          "client's start)")
    row = "{:<9} {:<9} {:<22} {:<6} {:<8} {:<8} {:<8} {:<8} {:<11} {}"
    print(row.format("transport", "delay", "round trip median/p95", "paths", "median", "p95", "min",
                     "max", "median/RTT", "first client (median)"))
    for delay in delays:
        rtt_median, rtt_p95 = measure_round_trip(delay, server, client)
        for transport in ("udp", "tcp"):
            both, first = measure_setting(transport, delay, runs, server, client)
            if both:
                median = nearest_rank(both, 0.5)
                figures = [f"{median:.3f}", f"{nearest_rank(both, 0.95):.3f}", f"{min(both):.3f}",
                           f"{max(both):.3f}"]
                ratio = f"{median * 1000 / float(rtt_median):.1f}" if rtt_median != "-" else "-"
                first_median = f"{nearest_rank(first, 0.5):.3f}"
            else:
                figures, ratio, first_median = ["-"] * 4, "-", "-"
            print(row.format(transport, f"{delay} ms", f"{rtt_median} / {rtt_p95} ms",
                             f"{len(both)}/{runs}", *figures, ratio, first_median))
    print("delay: added by each router's uplink, each way; the clients' path crosses both uplinks.")
    print("round trip: UDP echo between the routers' public addresses in the same topology.")
    print("first client: until the first of the two clients had a time from its peer.")
    return 0
