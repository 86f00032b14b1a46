"""`natlab run`: the rendezvous server and two clients through the lab's NATs.

The result is "success" when both clients printed "Got time" within the bound
from the second client's start, "no-path" otherwise.
"""

import contextlib
import json
import os
import tempfile
import time
from dataclasses import dataclass, field

from .commands import LabError
from .programs import Program, drain, listening, wait_until
from .topology import SERVER_ADDRESS, SERVER_PORT, Topology, TopologyOptions

SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
DEFAULT_SERVER = os.path.join(SOURCE_DIR, "build", "linux", "server")
DEFAULT_CLIENT = os.path.join(SOURCE_DIR, "build", "linux", "client", "client")
SERVER_START_SECONDS = 5.0


@dataclass
class RunOptions:
    topology: TopologyOptions = field(default_factory=TopologyOptions)
    transport: str = "udp"
    late_seconds: float = 0.0
    timeout_seconds: float = 20.0
    linger_seconds: float = 0.0
    server: str = DEFAULT_SERVER
    client: str = DEFAULT_CLIENT
    loopback: bool = False


@dataclass
class RunResult:
    result: str
    options: RunOptions
    out_dir: str
    programs: dict  # "server", "a", "b" -> Program
    second_start: float  # monotonic
    description: dict  # topology.json
    leftover_namespaces: list = field(default_factory=list)
    leftover_pids: list = field(default_factory=list)
    seen_pids: list = field(default_factory=list)

    def got_time(self, name):
        return self.programs[name].first("Got time ")

    @property
    def time_to_exchange(self):
        """Seconds from the second client's start until both had a time, or None."""
        if self.result != "success":
            return None
        return max(self.got_time("a").monotonic, self.got_time("b").monotonic) - self.second_start

    @property
    def time_to_first(self):
        """Seconds from the second client's start until the first of them had a time, or None."""
        times = [line.monotonic for line in (self.got_time("a"), self.got_time("b")) if line]
        return min(times) - self.second_start if times else None


class LoopbackLab:
    """Stands in for the topology with --loopback: everything on 127.0.0.1 here."""

    def __init__(self, out_dir):
        self.out_dir = out_dir
        self.seen_pids = set()
        self.namespaces = []

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        return False

    def namespace(self, node):
        return None

    def public_of(self, host):
        return "127.0.0.1"

    def address_of(self, host):
        return "127.0.0.1"

    def describe(self):
        return {"loopback": True, "namespaces": [], "nodes": {},
                "hosts": {host: {"address": "127.0.0.1", "seen_at": "127.0.0.1"}
                          for host in ("a", "b")},
                "server": {"address": "127.0.0.1", "port": SERVER_PORT}}

    def vantage_points(self):
        return []

    def leftovers(self):
        return [], [pid for pid in sorted(self.seen_pids) if os.path.exists(f"/proc/{pid}")]


def check_options(options):
    if options.transport not in ("udp", "tcp"):
        raise LabError("transport must be udp or tcp")
    for program in (options.server, options.client):
        if not os.access(program, os.X_OK):
            hint = ("build the linux preset (cmake --preset linux && cmake --build --preset "
                    "linux), or name the programs with --server BIN --client BIN"
                    if program in (DEFAULT_SERVER, DEFAULT_CLIENT) else "--server and --client "
                    "name the programs")
            raise LabError(f"no program at {program}: {hint}")


class Session:
    """A lab with the server and both clients started; see start_session."""

    def __init__(self, lab, options, out_dir):
        self.lab = lab
        self.options = options
        self.out_dir = out_dir
        self.programs = {}
        self.second_start = None
        self.description = None
        self.leftover_namespaces = []
        self.leftover_pids = []

    @property
    def every(self):
        return list(self.programs.values())

    def both_have(self, prefix):
        return self.programs["a"].has(prefix) and self.programs["b"].has(prefix)


def start_programs(session):
    options, lab, programs = session.options, session.lab, session.programs
    out_dir = session.out_dir
    server_address = "127.0.0.1" if options.loopback else SERVER_ADDRESS
    server = Program("server", [options.server], lab.namespace("server"),
                     os.path.join(out_dir, "server.log"))
    programs["server"] = server
    lab.seen_pids.add(server.pid)
    up = wait_until([server], lambda: server.status is not None
                    or listening(server.pid, SERVER_PORT, lab.namespace("server")),
                    SERVER_START_SECONDS, poll_seconds=0.02)
    if server.status is not None:
        raise LabError("the server ended at start: " + " / ".join(line.text for line in server.lines))
    if not up:
        raise LabError(f"the server did not bind port {SERVER_PORT}")
    client_argv = [options.client, server_address, str(SERVER_PORT), options.transport]
    programs["a"] = Program("a", client_argv, lab.namespace("a"), os.path.join(out_dir, "a.log"))
    lab.seen_pids.add(programs["a"].pid)
    if options.late_seconds:
        drain(session.every, options.late_seconds)
    programs["b"] = Program("b", client_argv, lab.namespace("b"), os.path.join(out_dir, "b.log"))
    lab.seen_pids.add(programs["b"].pid)
    session.second_start = programs["b"].started


@contextlib.contextmanager
def start_session(options, out_dir=None, hooks=()):
    """Builds the lab and starts the server and both clients; leaving ends them and tears down.

    hooks: factories called with the topology once it is up; each returns a
    context manager that is entered before the programs start and left after
    they end (a capture, for instance).
    """
    check_options(options)
    if out_dir is None:
        out_dir = tempfile.mkdtemp(prefix="natlab.")
    os.makedirs(out_dir, exist_ok=True)
    for name in ("server.log", "a.log", "b.log", "pids", "namespaces", "topology.json"):
        with contextlib.suppress(FileNotFoundError):
            os.remove(os.path.join(out_dir, name))
    lab = LoopbackLab(out_dir) if options.loopback else Topology(options.topology, out_dir)
    session = Session(lab, options, out_dir)
    with lab:
        description = lab.describe()
        description["start_time"] = time.time()
        description["transport"] = options.transport
        session.description = description
        with open(os.path.join(out_dir, "topology.json"), "w", encoding="utf-8") as out:
            json.dump(description, out, indent=2)
            out.write("\n")
        with contextlib.ExitStack() as stack:
            for hook in hooks:
                stack.enter_context(hook(lab))
            try:
                start_programs(session)
                yield session
            finally:
                for program in reversed(session.every):
                    program.stop()
    session.leftover_namespaces, session.leftover_pids = lab.leftovers()


def run_lab(options, out_dir=None, hooks=()):
    """Builds the lab, runs the three programs until both clients had a time or the bound
    passed (and the linger after), tears down; a RunResult."""
    with start_session(options, out_dir, hooks) as session:
        clients = [session.programs["a"], session.programs["b"]]
        wait_until(session.every, lambda: session.both_have("Got time ")
                   or all(client.status is not None for client in clients),
                   options.timeout_seconds)
        result = "success" if session.both_have("Got time ") else "no-path"
        if result == "success" and options.linger_seconds:
            drain(session.every, options.linger_seconds)
    return RunResult(result=result, options=options, out_dir=session.out_dir,
                     programs=session.programs, second_start=session.second_start,
                     description=session.description,
                     leftover_namespaces=session.leftover_namespaces,
                     leftover_pids=session.leftover_pids, seen_pids=sorted(session.lab.seen_pids))


def setting_text(options):
    topology = options.topology
    if options.loopback:
        return "loopback"
    behind = ""
    if topology.same_cgn:
        behind = f", both behind one {topology.cgn or 'home'} carrier NAT"
    elif topology.cgn:
        behind = f", the left router behind a {topology.cgn} carrier NAT"
    if topology.same_router:
        return f"both clients behind one {topology.left} router{behind}"
    return f"{topology.left}/{topology.right}{behind}"


def host_label(run, name):
    if name == "server":
        return f"server {run.description['server']['address']}"
    host = run.description["hosts"][name]
    return f"client {name} {host['address']} (public {host['seen_at']})"


def timeline(run):
    """Every program's lines in time order, seconds since the run's first line."""
    entries = []
    for name in ("server", "a", "b"):
        program = run.programs.get(name)
        if not program:
            continue
        label = host_label(run, name)
        for line in program.lines:
            entries.append((line.monotonic, label, line.text))
        if program.stopped_by_lab:
            entries.append((program.ended, label, "(stopped by the lab)"))
        elif program.status is not None:
            entries.append((program.ended, label, f"(ends with status {program.status})"))
    entries.sort(key=lambda entry: entry[0])
    if not entries:
        return []
    start = entries[0][0]
    return [f"  +{moment - start:6.3f}s  {label:<44} {text}" for moment, label, text in entries]


def summary(run):
    options = run.options
    topology = options.topology
    lines = [f"result: {run.result}", f"transport: {options.transport}",
             f"setting: {setting_text(options)}",
             f"late: {options.late_seconds:g}s loss: {topology.loss_percent}% "
             f"delay: {topology.delay_ms}ms bound: {options.timeout_seconds:g}s"]
    seconds = run.time_to_exchange
    lines.append(f"time_to_exchange: {seconds:.3f}" if seconds is not None else "time_to_exchange: -")
    public = run.description.get("public", {})
    for side in ("left", "right", "cgn"):
        if public.get(side):
            lines.append(f"{side}_public: {public[side]}")
    for name in ("a", "b"):
        host = run.description["hosts"][name]
        program = run.programs.get(name)
        lines.append(f"client_{name}: {host['address']} behind {host['seen_at']}")
        if options.transport == "udp":
            line = program.first("Got peer info ") if program else None
            lines.append(f"client_{name}_peer_info: {line.text if line else ''}")
        else:
            line = None
            if program:
                line = program.first("Accepted connection from ") or program.first("Connection succeeded")
            lines.append(f"client_{name}_connected: {line.text if line else ''}")
    server = run.programs.get("server")
    paired = server.first("Notify client 1 ") if server else None
    lines.append(f"server_paired: {paired.text if paired else ''}")
    lines.append(f"logs: {run.out_dir}")
    return lines
