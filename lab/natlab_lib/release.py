"""`natlab release`: how long real TCP clients take to release the server.

After its TCP notices the server waits for each client to release it (a byte
or the end of its control connection), and its bound on that wait decides how
long a silent pair holds the service. A client releases the server when its
punch has a connection with the peer ("Accepted connection from",
"Connection succeeded"), or when it gives up and ends. This runs the TCP punch
through every setting of the matrix (matrix.py) at each delay and tells, per
cell, when the later of the two clients released the server, counted from the
server's second notice line. A UDP run has no release: the server ends at its
notices.
"""

import shutil
import statistics
import tempfile
from concurrent.futures import ProcessPoolExecutor
from dataclasses import dataclass

from .matrix import SETTINGS, build_version
from .run import RunOptions, run_lab
from .topology import TopologyOptions

CONNECTED = ("Accepted connection from ", "Connection succeeded")


@dataclass
class Release:
    paired: bool  # the server sent its notices
    seconds: float  # from the notices to the later release; -1 when one never came
    error: str = ""


def release_moment(program):
    """When the client released the server (monotonic), or None within the run."""
    moments = [line.monotonic for prefix in CONNECTED for line in [program.first(prefix)] if line]
    if moments:
        return min(moments)
    if program.ended is not None and not program.stopped_by_lab:
        return program.ended
    return None


def run_one(job):
    """One TCP run (in a worker process); a Release."""
    setting_key, delay_ms, timeout, server, client, work_dir = job
    setting = next(candidate for candidate in SETTINGS if candidate.key == setting_key)
    topology = TopologyOptions(**{**setting.topology.__dict__, "delay_ms": delay_ms})
    options = RunOptions(topology=topology, transport="tcp", timeout_seconds=timeout,
                         server=server, client=client)
    out_dir = tempfile.mkdtemp(dir=work_dir)
    try:
        run = run_lab(options, out_dir)
        notified = run.programs["server"].first("Notify client 2 TCP ")
        if notified is None:
            return Release(False, -1.0)
        moments = [release_moment(run.programs[name]) for name in ("a", "b")]
        if None in moments:
            return Release(True, -1.0)
        return Release(True, max(moments) - notified.monotonic)
    except Exception as error:  # a lab failure is counted, not fatal to the table
        return Release(False, -1.0, str(error))
    finally:
        shutil.rmtree(out_dir, ignore_errors=True)


def releases(runs, delays, timeout, jobs, server, client, only=None):
    """{(setting key, delay): [Release]} for the settings (all, or those in only)."""
    settings = [setting for setting in SETTINGS if not only or setting.key in only]
    work_dir = tempfile.mkdtemp(prefix="natlab-release.")
    cells = {}
    try:
        job_list = [(setting.key, delay, timeout, server, client, work_dir)
                    for setting in settings for delay in delays for _ in range(runs)]
        with ProcessPoolExecutor(max_workers=jobs) as pool:
            for job, outcome in zip(job_list, pool.map(run_one, job_list)):
                cells.setdefault((job[0], job[1]), []).append(outcome)
    finally:
        shutil.rmtree(work_dir, ignore_errors=True)
    return settings, cells


def cell_text(outcomes):
    """released/paired (median, max s), and the runs that never released."""
    paired = [outcome for outcome in outcomes if outcome.paired]
    released = [outcome.seconds for outcome in paired if outcome.seconds >= 0]
    text = f"{len(released)}/{len(paired)}"
    if released:
        text += f" ({statistics.median(released):.3f}, {max(released):.3f} s)"
    errors = sum(1 for outcome in outcomes if outcome.error)
    if errors:
        text += f", {errors} lab errors"
    return text


def markdown(settings, cells, runs, delays, timeout, command_line):
    lines = [f"Made with `{command_line}` (build {build_version()}): {runs} TCP runs per cell, "
             f"each in a fresh lab, bound {timeout:g} s from the second client's start. A cell",
             "is the runs in which both clients released the server over the runs that the "
             "server paired, with the median and the longest time from the server's second "
             "notice line to the later release.", ""]
    header = ["Client a behind", "Client b behind"] + [f"TCP {delay} ms" for delay in delays]
    lines.append("| " + " | ".join(header) + " |")
    lines.append("|" + "---|" * len(header))
    longest = []
    for setting in settings:
        row = [setting.a_side, setting.b_side]
        for delay in delays:
            outcomes = cells.get((setting.key, delay), [])
            row.append(cell_text(outcomes))
            longest += [outcome.seconds for outcome in outcomes if outcome.seconds >= 0]
        lines.append("| " + " | ".join(row) + " |")
    never = sum(1 for outcomes in cells.values() for outcome in outcomes
                if outcome.paired and outcome.seconds < 0)
    lines.append("")
    if longest:
        lines.append(f"Longest release of {len(longest)}: {max(longest):.3f} s; "
                     f"{never} paired runs had a client that never released within the bound.")
    return lines
