"""Programs in the lab: started in a namespace, each line stamped as it is read.

A log holds one line per printed line, "SECONDS.MICROSECONDS text" with the
wall-clock time (time.time()) at which the lab read it, and a last line
"SECONDS.MICROSECONDS exit N" with the program's exit status (128 + N when a
signal N ended it). Waiting is on the programs' output, with a deadline on
the monotonic clock.
"""

import os
import select
import signal
import subprocess
import time


class Line:
    __slots__ = ("wall", "monotonic", "text")

    def __init__(self, wall, monotonic, text):
        self.wall = wall
        self.monotonic = monotonic
        self.text = text


class Program:
    """One program, started in a namespace (or here when namespace is None)."""

    def __init__(self, name, argv, namespace=None, log_path=None):
        self.name = name
        self.argv = list(argv)
        self.namespace = namespace
        prefix = ["ip", "netns", "exec", namespace] if namespace else []
        # ip netns exec execs the program, so the Popen's pid is the program's.
        # Its own session: a ^C at the terminal reaches the lab, which ends it.
        self.process = subprocess.Popen(prefix + self.argv, stdin=subprocess.DEVNULL,
                                        stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                        start_new_session=True)
        self.started_wall = time.time()
        self.started = time.monotonic()
        self.lines = []
        self.status = None
        self.ended = None
        self.stopped_by_lab = False
        self.partial = b""
        self.log = open(log_path, "w", encoding="utf-8") if log_path else None
        os.set_blocking(self.process.stdout.fileno(), False)

    @property
    def pid(self):
        return self.process.pid

    @property
    def open(self):
        return self.process.stdout is not None and not self.process.stdout.closed

    def fileno(self):
        return self.process.stdout.fileno()

    def read_available(self):
        """Takes what the program has printed; at the end of its output, its status."""
        try:
            data = os.read(self.fileno(), 65536)
        except BlockingIOError:
            return
        wall, now = time.time(), time.monotonic()
        if not data:
            if self.partial:
                self.add_line(wall, now, self.partial.decode(errors="replace"))
                self.partial = b""
            self.process.stdout.close()
            self.finish()
            return
        chunks = (self.partial + data).split(b"\n")
        self.partial = chunks.pop()
        for chunk in chunks:
            self.add_line(wall, now, chunk.decode(errors="replace"))

    def add_line(self, wall, now, text):
        self.lines.append(Line(wall, now, text))
        if self.log:
            self.log.write(f"{wall:.6f} {text}\n")
            self.log.flush()

    def finish(self):
        status = self.process.wait()
        self.status = 128 - status if status < 0 else status
        self.ended = time.monotonic()
        if self.log:
            self.log.write(f"{time.time():.6f} exit {self.status}\n")
            self.log.close()
            self.log = None

    def first(self, prefix, since=None):
        """The first line that starts with prefix (after a monotonic moment), or None."""
        for line in self.lines:
            if line.text.startswith(prefix) and (since is None or line.monotonic > since):
                return line
        return None

    def count(self, prefix, since=None, until=None):
        return sum(1 for line in self.lines if line.text.startswith(prefix)
                   and (since is None or line.monotonic > since)
                   and (until is None or line.monotonic <= until))

    def has(self, prefix):
        return self.first(prefix) is not None

    def signal(self, signum):
        if self.status is None:
            try:
                os.killpg(self.pid, signum)
            except ProcessLookupError:
                pass

    def stop(self, grace_seconds=2.0):
        """Ends the program (SIGTERM, then SIGKILL) and reads what it printed last."""
        if self.status is None and self.open:
            self.stopped_by_lab = True
        self.signal(signal.SIGTERM)
        deadline = time.monotonic() + grace_seconds
        while self.open and time.monotonic() < deadline:
            pump([self], deadline - time.monotonic())
        if self.open:
            self.signal(signal.SIGKILL)
            while self.open:
                pump([self], 1.0)


def pump(programs, timeout):
    """Reads the programs' output for at most timeout seconds, or until any prints."""
    readable = [program for program in programs if program.open]
    if not readable:
        time.sleep(max(0.0, timeout))
        return
    ready, _, _ = select.select(readable, [], [], max(0.0, timeout))
    for program in ready:
        program.read_available()


def wait_until(programs, condition, timeout, poll_seconds=None):
    """Reads the programs' output until condition() holds or timeout passes; condition's last value.

    The condition is looked at after each read; with poll_seconds also at
    least that often, for conditions that do not follow from output.
    """
    deadline = time.monotonic() + timeout
    while True:
        if condition():
            return True
        left = deadline - time.monotonic()
        if left <= 0:
            return bool(condition())
        pump(programs, min(left, poll_seconds) if poll_seconds else left)


def drain(programs, seconds):
    """Keeps reading the programs' output for a while (a late start, a linger)."""
    wait_until(programs, lambda: False, seconds)


def in_namespace_of(pid, namespace):
    """True once the process runs in the named namespace (ip netns exec has switched)."""
    try:
        return os.stat(f"/proc/{pid}/ns/net").st_ino == os.stat(f"/run/netns/{namespace}").st_ino
    except OSError:
        return False


def bound(pid, table, port, tcp_listen=False, namespace=None):
    """True when the process's namespace has a socket on port in /proc/PID/net/TABLE.

    With namespace, only once the process is in it: right after the start,
    ip netns exec may not yet have switched, and /proc/PID/net would show
    the caller's own namespace, where another program may hold the port.
    """
    if namespace and not in_namespace_of(pid, namespace):
        return False
    try:
        with open(f"/proc/{pid}/net/{table}", encoding="ascii") as listing:
            next(listing)
            for row in listing:
                fields = row.split()
                if int(fields[1].split(":")[1], 16) == port and (
                        not tcp_listen or fields[3] == "0A"):
                    return True
    except (OSError, StopIteration):
        pass
    return False


def listening(pid, port, namespace=None):
    """True when the process's namespace has a UDP socket and a TCP listener on port."""
    return (bound(pid, "udp", port, namespace=namespace)
            and bound(pid, "tcp", port, tcp_listen=True, namespace=namespace))
