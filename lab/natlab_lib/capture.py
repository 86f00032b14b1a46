"""Packet captures at the lab's vantage points, and the routers' rule counters.

Capture(lab, out_dir) is a context manager: entered once the topology is up
and before the programs start, it starts one tcpdump per vantage point,
writing OUT_DIR/NAME.pcap, and returns only when every tcpdump has said that
it listens, so that no packet of the run can come before its capture. It also
reads every router's nftables counters then and again when it is left, after
the programs have ended: what a drop rule counted in between tells why a
packet died there. Leaving it stops each tcpdump with SIGTERM, on which
tcpdump writes out what it holds, and writes OUT_DIR/capture.json.
"""

import json
import os
import re
import signal
import subprocess
import time

from .commands import LabError, in_namespace

LISTEN_SECONDS = 5.0
STOP_SECONDS = 3.0
# Headers, TCP options and the ICMP quote of an offending header all fit;
# the programs' messages are at most 16 bytes.
SNAPSHOT_BYTES = 256
# The nodes whose rules can drop a packet: the NAT routers and the core,
# where the loss rules are.
RULE_NODES = ("left", "right", "cgn", "core")


def tcpdump_command(namespace, interface, pcap_path):
    # -U writes each packet when it arrives and --immediate-mode hands it over
    # at once, so that stopping loses nothing; -Z root keeps the file the
    # caller's, as tcpdump would otherwise give it to its own user.
    return ["ip", "netns", "exec", namespace, "tcpdump", "-i", interface, "-w", pcap_path,
            "-U", "--immediate-mode", "-n", "-s", str(SNAPSHOT_BYTES), "-Z", "root"]


def read_counters(namespace):
    """The namespace's whole ruleset as `nft -j` gives it, counters included."""
    text = in_namespace(namespace, ["nft", "-j", "list", "ruleset"], check=False)
    try:
        return json.loads(text)
    except ValueError:
        return {"nftables": []}


def read_rules_text(namespace):
    """The ruleset as a reader knows it, each rule with its handle."""
    return in_namespace(namespace, ["nft", "-a", "list", "ruleset"], check=False)


def tcpdump_figures(text):
    """What tcpdump reported at its end: packets captured and dropped by the kernel."""
    figures = {}
    for key, pattern in (("captured", r"(\d+) packets? captured"),
                         ("dropped", r"(\d+) packets? dropped by kernel")):
        match = re.search(pattern, text)
        if match:
            figures[key] = int(match.group(1))
    return figures


class Capture:
    """One tcpdump per vantage point of the lab, and the rule counters before and after."""

    def __init__(self, lab, out_dir):
        self.lab = lab
        self.out_dir = out_dir
        self.points = list(lab.vantage_points())
        self.processes = {}  # vantage point name -> (Popen, stderr path)
        self.counters = {}
        self.started = None

    def __enter__(self):
        if not self.points:
            raise LabError("a capture needs the lab's namespaces (not --loopback)")
        os.makedirs(self.out_dir, exist_ok=True)
        try:
            for name, namespace, interface in self.points:
                self.start_one(name, namespace, interface)
            self.wait_listening()
            self.counters = {node: {"before": read_counters(self.lab.namespace(node))}
                             for node in self.rule_nodes()}
            self.started = time.time()
        except BaseException:
            self.stop_all()
            raise
        return self

    def __exit__(self, *exc):
        for node in self.counters:
            self.counters[node]["after"] = read_counters(self.lab.namespace(node))
            self.counters[node]["text"] = read_rules_text(self.lab.namespace(node))
        stopped = time.time()
        self.stop_all()
        report = {name: {"namespace": namespace, "interface": interface,
                         "file": f"{name}.pcap", **self.figures(name)}
                  for name, namespace, interface in self.points}
        with open(os.path.join(self.out_dir, "capture.json"), "w", encoding="utf-8") as out:
            json.dump({"started": self.started, "stopped": stopped, "vantage_points": report,
                       "counters": self.counters}, out, indent=1)
            out.write("\n")
        return False

    def rule_nodes(self):
        return [node for node in RULE_NODES if self.lab.has(node)]

    def start_one(self, name, namespace, interface):
        pcap_path = os.path.join(self.out_dir, f"{name}.pcap")
        stderr_path = os.path.join(self.out_dir, f"{name}.tcpdump.txt")
        with open(stderr_path, "wb") as stderr:
            process = subprocess.Popen(tcpdump_command(namespace, interface, pcap_path),
                                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                       stderr=stderr, start_new_session=True)
        self.processes[name] = (process, stderr_path)
        # ip netns exec execs tcpdump: the pid is tcpdump's, and the lab's
        # check for leftovers covers it.
        self.lab.seen_pids.add(process.pid)

    def wait_listening(self):
        """Returns once every tcpdump has printed that it listens; LabError if one does not."""
        deadline = time.monotonic() + LISTEN_SECONDS
        waiting = dict(self.processes)
        while waiting:
            for name, (process, stderr_path) in list(waiting.items()):
                with open(stderr_path, encoding="utf-8", errors="replace") as stderr:
                    text = stderr.read()
                if "listening on" in text:
                    del waiting[name]
                elif process.poll() is not None:
                    raise LabError(f"tcpdump at {name} ended: {text.strip()}")
            if waiting and time.monotonic() > deadline:
                raise LabError(f"tcpdump did not start at {', '.join(waiting)}")
            if waiting:
                time.sleep(0.01)

    def stop_all(self):
        for process, _ in self.processes.values():
            if process.poll() is None:
                process.send_signal(signal.SIGTERM)
        deadline = time.monotonic() + STOP_SECONDS
        for process, _ in self.processes.values():
            try:
                process.wait(timeout=max(0.1, deadline - time.monotonic()))
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()

    def figures(self, name):
        _, stderr_path = self.processes[name]
        with open(stderr_path, encoding="utf-8", errors="replace") as stderr:
            return tcpdump_figures(stderr.read())


def capture_hook(out_dir):
    """A hook for run and hold: a factory that takes the topology and gives its Capture."""
    return lambda lab: Capture(lab, out_dir)
