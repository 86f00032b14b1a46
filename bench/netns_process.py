"""Programs started inside network namespaces, with their lines stamped as
they arrive and their CPU time and peak memory taken when they end.

A program is started by switching this process into the namespace for the
moment of the fork, rather than through `ip netns exec`: the wrapper's own
work would be charged to the program and would outweigh a small client's
CPU time. Peak memory comes from VmHWM, sampled while the program runs,
because ru_maxrss of a child forked from this interpreter starts at the
interpreter's size. VmHWM counts every resident page of the shared libraries
that the program maps, though other processes share them; so the peaks of
its proportional share (Pss) and of its private dirty pages, from
smaps_rollup, are sampled beside it."""

import contextlib
import ctypes
import os
import select
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "lab"))

from natlab_lib import programs  # noqa: E402

CLONE_NEWNET = 0x40000000
_libc = ctypes.CDLL(None, use_errno=True)


def _set_namespace(descriptor):
    if _libc.setns(descriptor, CLONE_NEWNET) != 0:
        error = ctypes.get_errno()
        raise OSError(error, os.strerror(error))


class InNamespace:
    """This process in the named network namespace for the span of a `with`."""

    def __init__(self, namespace):
        self.namespace = namespace

    def __enter__(self):
        self.home = os.open("/proc/self/ns/net", os.O_RDONLY)
        target = os.open(f"/run/netns/{self.namespace}", os.O_RDONLY)
        try:
            _set_namespace(target)
        finally:
            os.close(target)

    def __exit__(self, *unused):
        _set_namespace(self.home)
        os.close(self.home)


def wait_listening(program, checks, seconds):
    """Polls until every (protocol, port) of CHECKS is bound in the program's
    namespace (TCP: listening); False at the bound."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if all(programs.bound(program.process.pid, protocol, port, tcp_listen=protocol == "tcp")
               for protocol, port in checks):
            return True
        time.sleep(0.002)
    return False


class Program:
    """A started program; NAMESPACE None starts it in this process's own."""

    def __init__(self, name, namespace, argv):
        self.name = name
        with InNamespace(namespace) if namespace else contextlib.nullcontext():
            self.process = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                            stdin=subprocess.DEVNULL)
        self.started = time.monotonic()
        self.lines = []  # (monotonic seconds, text)
        self.partial = b""
        self.output_open = True
        self.peak_rss_kb = 0
        self.peak_pss_kb = 0
        self.peak_private_dirty_kb = 0
        self.shared_objects = 0
        self.cpu_ms = None
        self.status = None

    def fileno(self):
        return self.process.stdout.fileno()

    def read_output(self):
        data = os.read(self.fileno(), 65536)
        now = time.monotonic()
        if not data:
            self.output_open = False
            return
        *complete, self.partial = (self.partial + data).split(b"\n")
        self.lines.extend((now, line.decode(errors="replace")) for line in complete)

    def sample_memory(self):
        if self.status is not None:
            return
        try:
            with open(f"/proc/{self.process.pid}/status") as status:
                for line in status:
                    if line.startswith("VmHWM:"):
                        self.peak_rss_kb = max(self.peak_rss_kb, int(line.split()[1]))
            with open(f"/proc/{self.process.pid}/smaps_rollup") as rollup:
                for line in rollup:
                    if line.startswith("Pss:"):
                        self.peak_pss_kb = max(self.peak_pss_kb, int(line.split()[1]))
                    elif line.startswith("Private_Dirty:"):
                        self.peak_private_dirty_kb = max(self.peak_private_dirty_kb,
                                                         int(line.split()[1]))
        except (FileNotFoundError, ProcessLookupError):
            pass

    def count_shared_objects(self):
        """How many shared objects the program has mapped by now (for an
        interpreter, its extension modules too)."""
        try:
            with open(f"/proc/{self.process.pid}/maps") as maps:
                paths = {line.split(maxsplit=5)[5].strip() for line in maps
                         if len(line.split(maxsplit=5)) == 6}
        except (FileNotFoundError, ProcessLookupError):
            return
        self.shared_objects = max(self.shared_objects,
                                  sum(1 for path in paths if ".so" in os.path.basename(path)))

    def first(self, *texts):
        """Stamp of the first line that contains one of TEXTS, or None."""
        for stamp, line in self.lines:
            if any(text in line for text in texts):
                return stamp
        return None

    def stop(self):
        """Ends the program (if it still runs) and takes its CPU time."""
        self.sample_memory()
        if self.status is None:
            self.count_shared_objects()
            # Not Popen.send_signal: it would reap a program that has ended
            # and so lose its resource usage.
            os.kill(self.process.pid, signal.SIGTERM)
            status, usage = self._reap()
            # The wait is taken here, so Popen must not try to reap it again.
            self.process.returncode = self.status = os.waitstatus_to_exitcode(status)
            self.cpu_ms = (usage.ru_utime + usage.ru_stime) * 1000
        while self.output_open:
            self.read_output()
        self.process.stdout.close()

    def _reap(self):
        """Waits for the end, bounded: a program that ignores SIGTERM is killed."""
        deadline = time.monotonic() + 2
        while time.monotonic() < deadline:
            pid, status, usage = os.wait4(self.process.pid, os.WNOHANG)
            if pid:
                return status, usage
            time.sleep(0.005)
        os.kill(self.process.pid, signal.SIGKILL)
        return os.wait4(self.process.pid, 0)[1:]

    def log(self):
        return "".join(f"{stamp:.6f} {line}\n" for stamp, line in self.lines)


def watch(programs, seconds, done=lambda: False):
    """Reads the programs' lines until DONE() holds or SECONDS pass; samples
    their memory on the way. Returns whether DONE() held."""
    deadline = time.monotonic() + seconds
    while not done():
        left = deadline - time.monotonic()
        if left <= 0:
            return False
        readable = [program for program in programs if program.output_open]
        if readable:
            ready, _, _ = select.select(readable, [], [], min(left, 0.05))
        else:
            ready = []
            time.sleep(min(left, 0.05))
        for program in ready:
            program.read_output()
        for program in programs:
            program.sample_memory()
    return True
