"""The lab's processes: those in its namespaces and the helpers it started, and how they end."""

import os
import signal
import subprocess
import time

from .commands import command


def namespace_pids(namespaces):
    """The pids of every process in the namespaces."""
    pids = set()
    for namespace in namespaces:
        listing = command(["ip", "netns", "pids", namespace], check=False)
        pids.update(int(word) for word in listing.split())
    return pids


def end_processes(namespaces, helpers, grace_seconds=3.0):
    """Ends every process of the namespaces and every helper (Popen), politely first;
    returns the pids it met."""
    pids = namespace_pids(namespaces)
    met = pids | {helper.pid for helper in helpers}
    for pid in pids:
        signal_quietly(pid, signal.SIGTERM)
    for helper in helpers:
        signal_quietly(helper.pid, signal.SIGTERM)
    deadline = time.monotonic() + grace_seconds
    while pids and time.monotonic() < deadline:
        time.sleep(0.05)
        pids = namespace_pids(namespaces)
    for pid in pids:
        signal_quietly(pid, signal.SIGKILL)
    for helper in helpers:
        try:
            helper.wait(timeout=max(0.1, deadline - time.monotonic()))
        except subprocess.TimeoutExpired:
            helper.kill()
            helper.wait()
        if helper.stdin:
            helper.stdin.close()
    return met


def living(pids):
    """The pids among PIDS that still run (zombies do not), in order."""
    return [pid for pid in sorted(pids) if os.path.exists(f"/proc/{pid}") and not is_zombie(pid)]


def signal_quietly(pid, signum):
    try:
        os.kill(pid, signum)
    except ProcessLookupError:
        pass


def is_zombie(pid):
    try:
        with open(f"/proc/{pid}/stat", encoding="utf-8") as stat:
            return stat.read().rsplit(")", 1)[1].split()[0] == "Z"
    except OSError:
        return False


class signals_deferred:
    """Holds SIGINT, SIGTERM and SIGHUP while the lab tears down; they arrive after."""

    SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)

    def __enter__(self):
        self.previous = signal.pthread_sigmask(signal.SIG_BLOCK, self.SIGNALS)
        return self

    def __exit__(self, *exc):
        signal.pthread_sigmask(signal.SIG_SETMASK, self.previous)
        return False
