"""`natlab matrix`: the punch through every kind of NAT pair, as a reference table.

Each row is a setting (a pair of routers, a carrier NAT, two hosts behind one
router); each cell is a transport at one uplink delay, run RUNS times in a
fresh lab each. Two columns give the prediction: what hole-punching theory
(RFC 5128; Ford, Srisuresh and Kegel 2005) predicts for a client that also
accepts a peer at an endpoint other than the one the server saw and that
tries the peers' private endpoints too, and what it predicts for a client
like ours, which accepts only the endpoint the server saw.
"""

import os
import shutil
import statistics
import subprocess
import tempfile
from concurrent.futures import ProcessPoolExecutor
from dataclasses import dataclass

from . import profiles, routers
from .run import RunOptions, run_lab
from .topology import TopologyOptions

PATH, NO_PATH, RACE = "path", "no path", "race"


@dataclass(frozen=True)
class Setting:
    key: str
    a_side: str  # the text for client a's column
    b_side: str
    topology: TopologyOptions


def pair(left, right, **extra):
    return Setting(f"{left}/{right}", left, right, TopologyOptions(left=left, right=right, **extra))


USER_SPACE = routers.user_space_names()
SETTINGS = [
    pair("home", "home"),
    pair("full-cone", "full-cone"),
    pair("restricted", "restricted"),
    pair("full-cone", "home"), pair("home", "full-cone"),
    pair("restricted", "home"), pair("home", "restricted"),
    pair("full-cone", "restricted"), pair("restricted", "full-cone"),
    pair("full-cone", "adm-apdf"), pair("adm-apdf", "full-cone"),
    pair("home", "adm-apdf"), pair("adm-apdf", "home"),
    pair("full-cone", "symmetric"), pair("symmetric", "full-cone"),
    pair("restricted", "symmetric"), pair("symmetric", "restricted"),
    pair("home", "symmetric"), pair("symmetric", "home"),
    pair("symmetric", "symmetric"),
    pair("open", "home"), pair("home", "open"), pair("open", "open"),
    pair("open", "full-cone"),
    Setting("cgn-home", "home behind a home carrier NAT", "home",
            TopologyOptions(left="home", right="home", cgn="home")),
    Setting("cgn-symmetric", "home behind a symmetric carrier NAT", "home",
            TopologyOptions(left="home", right="home", cgn="symmetric")),
    Setting("cgn-full-cone", "full-cone behind a full-cone carrier NAT", "symmetric",
            TopologyOptions(left="full-cone", right="symmetric", cgn="full-cone")),
    Setting("same-cgn-home", "home, one home carrier NAT for both", "home, the same carrier NAT",
            TopologyOptions(left="home", right="home", cgn="home", same_cgn=True)),
    Setting("same-cgn-hairpin", "home, one hairpin carrier NAT for both",
            "home, the same carrier NAT",
            TopologyOptions(left="home", right="home", cgn="hairpin", same_cgn=True)),
    # The user-space NATs (routers.py) against the cones and a symmetric NAT,
    # against each other and against themselves.
    *(pair(kind, other) for kind in USER_SPACE for other in ("home", "full-cone", "restricted",
                                                               "symmetric")),
    *(pair(kind, other) for number, kind in enumerate(USER_SPACE)
      for other in USER_SPACE[number + 1:]),
    *(pair(kind, kind) for kind in USER_SPACE),
    Setting("same-home", "home (same router)", "home (same router)",
            TopologyOptions(left="home", same_router=True)),
    Setting("same-hairpin", "hairpin (same router)", "hairpin (same router)",
            TopologyOptions(left="hairpin", same_router=True)),
    Setting("same-slirp4netns", "slirp4netns (same router)", "slirp4netns (same router)",
            TopologyOptions(left="slirp4netns", same_router=True)),
]

def side_behaviours(setting, transport):
    topology = setting.topology
    a = routers.acts_as(topology.left, transport)
    b = routers.acts_as(topology.left if topology.same_router else topology.right, transport)
    if topology.cgn:
        cgn = profiles.parse(topology.cgn)
        a = profiles.combined(cgn, a)
        if topology.same_cgn:
            b = profiles.combined(cgn, b)
    return a, b


def predict_theory(setting, transport):
    """Hole punching with private and public endpoints and peer-learned ports."""
    topology = setting.topology
    if topology.same_router:
        return PATH  # the private endpoints meet on the LAN
    if topology.same_cgn and not profiles.parse(topology.cgn).hairpin:
        return NO_PATH  # the public endpoints need the carrier NAT to hairpin
    a, b = side_behaviours(setting, transport)
    if a.mapping == "eim" and b.mapping == "eim":
        return PATH
    if a.mapping == "eim" and a.filtering in ("eif", "adf"):
        return PATH  # b's packets from its new port pass a's router; a answers them
    if b.mapping == "eim" and b.filtering in ("eif", "adf"):
        return PATH
    return NO_PATH


def predict_ours(setting, transport, delay_ms):
    """Our client: only the endpoint the server saw, public endpoints only."""
    topology = setting.topology
    if topology.same_router and not routers.hairpins(topology.left, transport):
        return NO_PATH
    if topology.same_cgn and not profiles.parse(topology.cgn).hairpin:
        return NO_PATH
    a, b = side_behaviours(setting, transport)
    if a.mapping != "eim" or b.mapping != "eim":
        return NO_PATH
    if (a.answers or b.answers) and delay_ms == 0 and transport == "udp":
        # A router that answers a packet that arrives before its own host's
        # first one moves that host's UDP mapping; with no latency both
        # clients send at once. Over TCP the reset leaves the port as it was.
        return RACE
    return PATH


@dataclass
class Outcome:
    result: str
    seconds: float
    error: str = ""


def run_setting(job):
    """One run (in a worker process); an Outcome."""
    setting_key, transport, delay_ms, timeout, server, client, work_dir, keep_dir = job
    setting = next(candidate for candidate in SETTINGS if candidate.key == setting_key)
    topology = TopologyOptions(**{**setting.topology.__dict__, "delay_ms": delay_ms})
    options = RunOptions(topology=topology, transport=transport, timeout_seconds=timeout,
                         server=server, client=client)
    out_dir = tempfile.mkdtemp(dir=work_dir)
    try:
        run = run_lab(options, out_dir)
        seconds = run.time_to_exchange
        expected = predict_ours(setting, transport, delay_ms)
        if keep_dir and expected != RACE and (run.result == "success") != (expected == PATH):
            # A run that the prediction did not foresee: its logs, to find the cause.
            shutil.copytree(out_dir, os.path.join(keep_dir, f"{setting_key.replace('/', '_')}-"
                                                  f"{transport}-{delay_ms}ms-"
                                                  f"{os.path.basename(out_dir)}"))
        return Outcome(run.result, seconds if seconds is not None else -1.0)
    except Exception as error:  # a lab failure is counted, not fatal to the matrix
        return Outcome("error", -1.0, str(error))
    finally:
        shutil.rmtree(out_dir, ignore_errors=True)


def cell_text(outcomes):
    successes = [outcome.seconds for outcome in outcomes if outcome.result == "success"]
    errors = sum(1 for outcome in outcomes if outcome.result == "error")
    text = f"{len(successes)}/{len(outcomes)}"
    if successes:
        text += f" ({statistics.median(successes):.3f} s)"
    if errors:
        text += f", {errors} lab errors"
    return text


def agrees(prediction, outcomes):
    successes = sum(1 for outcome in outcomes if outcome.result == "success")
    if prediction == PATH:
        return successes == len(outcomes)
    if prediction == NO_PATH:
        return successes == 0
    return True  # a race may go either way


# The cause of each cell that differs from the prediction for our client,
# found in the run logs and with natlab classify. Key: (setting, transport,
# delay), with None for every delay.
OPEN_TCP = ("a race after all. The reset of an early SYN leaves the later mapping where it was "
            "(classify: port kept), but the router that answers resets every SYN of the peer "
            "that arrives before its own client's SYN has left, and both clients, notified at "
            "once, retry every 0.1 s. In the slow and failed runs the logs show the resets "
            "repeating in step on both sides (open/open), or the peer's retries reset every "
            "0.1 s until the client behind the open router connects on its kernel's SYN "
            "retransmission a second later (open/home). With 20 ms per uplink each client's own "
            "SYN leaves its router before the peer's arrives.")
NOTES = {
    ("open/home", "tcp", 0): OPEN_TCP,
    ("home/open", "tcp", 0): OPEN_TCP,
    ("open/open", "tcp", 0): OPEN_TCP,
}


# The cause of every TCP cell with a user-space NAT, from the runs' logs and
# charts (--capture) and classify: the NAT ends the client's connection and
# connects anew from a port of its own, and resets every SYN from outside.
USER_SPACE_TCP = ("the user-space NAT ends its client's connection to the server and connects for "
                  "it from a new port of its own, so the peer's SYNs to the endpoint that the "
                  "server saw meet the socket connected to the server (or none) and are reset by "
                  "the machine; ")
TCP_CAUSES = {}
for _kind in USER_SPACE:
    TCP_CAUSES.update({
        f"{_kind}/home": USER_SPACE_TCP + "its own SYN to the peer leaves from that new port, "
        "which the home router has never sent to, and is dropped there.",
        f"{_kind}/restricted": USER_SPACE_TCP + "its own SYN to the peer comes from that new port "
        "of an address that the restricted cone's client has sent to, so it gets in and the "
        "peer's listener takes it, but our client closes a connection from any endpoint but the "
        "one that the server saw (theory's client would keep it): its own client prints "
        "\"Connection succeeded\" (the NAT's connection to the peer's listener), then \"Failed "
        "to send time\".",
        f"{_kind}/full-cone": USER_SPACE_TCP + "its own SYN from that new port gets through the "
        "full cone and the peer's listener takes it, but our client closes a connection from "
        "any endpoint but the one that the server saw (theory's client would keep it): its own "
        "client prints \"Connection succeeded\", then \"Failed to send time\".",
        f"{_kind}/symmetric": USER_SPACE_TCP + "its own SYN reaches a port of the symmetric NAT "
        "that was mapped toward the server only, and is dropped there.",
    })
TCP_CAUSES.update({
    f"{left}/{right}": USER_SPACE_TCP + "on both sides: each resets the other's SYNs."
    for left in USER_SPACE for right in USER_SPACE})


def build_version():
    try:
        return subprocess.run(["git", "-C", os.path.dirname(__file__), "describe", "--always",
                               "--dirty"], capture_output=True, text=True).stdout.strip()
    except OSError:
        return "unknown"


def matrix(runs, delays, timeout, jobs, server, client, only=None, keep_dir=None):
    settings = [setting for setting in SETTINGS if not only or setting.key in only]
    work_dir = tempfile.mkdtemp(prefix="natlab-matrix.")
    cells = {}
    try:
        jobs_list = [(setting.key, transport, delay, timeout, server, client, work_dir, keep_dir)
                     for setting in settings for transport in ("udp", "tcp")
                     for delay in delays for _ in range(runs)]
        with ProcessPoolExecutor(max_workers=jobs) as pool:
            for job, outcome in zip(jobs_list, pool.map(run_setting, jobs_list)):
                cells.setdefault(job[:3], []).append(outcome)
    finally:
        shutil.rmtree(work_dir, ignore_errors=True)
    return settings, cells


def markdown(settings, cells, runs, delays, timeout, command_line):
    lines = [f"Made with `{command_line}` (build {build_version()}): {runs} runs per cell, each in a",
             f"fresh lab, bound {timeout:g} s from the second client's start. A cell is successes/runs",
             "and the median time from the second client's start until both clients had a time",
             "from the peer. Delay: one-way, added on each router's uplink.", ""]
    header = ["Client a behind", "Client b behind", "Theory", "Our client"]
    for transport in ("UDP", "TCP"):
        for delay in delays:
            header.append(f"{transport} {delay} ms")
    lines.append("| " + " | ".join(header) + " |")
    lines.append("|" + "---|" * len(header))
    differences = []
    for setting in settings:
        theory = {(transport, None): predict_theory(setting, transport)
                  for transport in ("udp", "tcp")}
        ours = {(transport, delay): predict_ours(setting, transport, delay)
                for transport in ("udp", "tcp") for delay in delays}
        row = [setting.a_side, setting.b_side, summarised(theory), summarised(ours)]
        for transport in ("udp", "tcp"):
            for delay in delays:
                outcomes = cells.get((setting.key, transport, delay), [])
                text = cell_text(outcomes)
                prediction = ours[(transport, delay)]
                if not agrees(prediction, outcomes):
                    differences.append((setting, transport, delay))
                    text += f" [{len(differences)}]"
                row.append(text)
        lines.append("| " + " | ".join(row) + " |")
    if differences:
        lines += ["", "Where the measurement differs from the prediction for our client:", ""]
        for number, (setting, transport, delay) in enumerate(differences, 1):
            note = NOTES.get((setting.key, transport, delay)) or NOTES.get(
                (setting.key, transport, None), "cause not yet found")
            lines.append(f"{number}. {setting.a_side} / {setting.b_side}, {transport.upper()} "
                         f"{delay} ms: {note}")
    causes = [setting for setting in settings if setting.key in TCP_CAUSES]
    if causes:
        lines += ["", "Why each TCP cell of a user-space NAT is what it is:", ""]
        for setting in causes:
            lines.append(f"- {setting.a_side} / {setting.b_side}: {TCP_CAUSES[setting.key]}")
    return lines


def summarised(predictions):
    """The most common prediction, then the cells that differ: {(transport, delay): value}."""
    values = list(predictions.values())
    common = max(set(values), key=values.count)
    exceptions = [f"{transport.upper()}{'' if delay is None else f' {delay} ms'}: {value}"
                  for (transport, delay), value in predictions.items() if value != common]
    return common + (f" ({'; '.join(exceptions)})" if exceptions else "")
