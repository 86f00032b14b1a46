"""What the holepunch-cat rows (cat.py) share: their programs in the lab's namespaces, the
rendezvous server, and the checks of how a program ended."""

import hashlib
import os
import signal
import subprocess
import time

from .commands import LabError
from .programs import listening
from .topology import SERVER_ADDRESS, SERVER_PORT

SERVER_START_SECONDS = 5.0


def digest(path):
    sha = hashlib.sha256()
    with open(path, "rb") as data:
        for block in iter(lambda: data.read(1 << 20), b""):
            sha.update(block)
    return sha.hexdigest()


def random_file(path, size):
    with open(path, "wb") as out:
        left = size
        while left:
            block = os.urandom(min(left, 1 << 20))
            out.write(block)
            left -= len(block)
    return digest(path)


def wait_for(condition, seconds, poll_seconds=0.02):
    """Looks at condition() until it holds or SECONDS pass; its last value."""
    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > deadline:
            return bool(condition())
        time.sleep(poll_seconds)
    return True


class Process:
    """A program in one of the lab's namespaces, its output and its standard error in files."""

    def __init__(self, lab, name, host, argv, out_dir, stdin=subprocess.DEVNULL, environment=None):
        self.name = name
        self.out_path = os.path.join(out_dir, f"{name}.out")
        self.err_path = os.path.join(out_dir, f"{name}.err")
        with open(self.out_path, "wb") as out, open(self.err_path, "wb") as err:
            self.process = subprocess.Popen(["ip", "netns", "exec", lab.namespace(host)] + argv,
                                            stdin=stdin, stdout=out, stderr=err,
                                            env=environment, start_new_session=True)
        lab.seen_pids.add(self.process.pid)
        self.started = time.monotonic()
        self.ended = None

    @property
    def pid(self):
        return self.process.pid

    def wait(self, seconds):
        """The exit status once the program ends within SECONDS (128 + N for signal N), else None."""
        try:
            status = self.process.wait(timeout=max(0.0, seconds))
        except subprocess.TimeoutExpired:
            return None
        if self.ended is None:
            self.ended = time.monotonic()
        return 128 - status if status < 0 else status

    @property
    def status(self):
        return self.wait(0)

    def output(self):
        with open(self.out_path, "rb") as out:
            return out.read()

    def errors(self):
        with open(self.err_path, encoding="utf-8", errors="replace") as err:
            return [line.rstrip("\n") for line in err]

    def stop(self, grace_seconds=3.0):
        """Ends the program by its process group: SIGTERM, then SIGKILL."""
        for signum in (signal.SIGTERM, signal.SIGKILL):
            if self.process.poll() is not None:
                return
            try:
                os.killpg(self.process.pid, signum)
            except ProcessLookupError:
                return
            if self.wait(grace_seconds) is not None:
                return

    def show(self):
        for line in self.errors():
            print(f"  {self.name}: {line}")


class CatLab:
    """A lab with the rendezvous server running; the row's programs are started through it."""

    def __init__(self, lab, args, out_dir):
        self.lab = lab
        self.args = args
        self.out_dir = out_dir
        self.processes = []

    def start(self, name, host, argv, **options):
        process = Process(self.lab, name, host, argv, self.out_dir, **options)
        self.processes.append(process)
        return process

    def cat(self, name, host, arguments, **options):
        """holepunch-cat -v ARGUMENTS SERVER 4567 (ARGUMENTS end with the transport)."""
        *options_, transport = arguments
        return self.start(name, host, [self.args.cat, "-v", *options_, SERVER_ADDRESS,
                                       str(SERVER_PORT), transport], **options)

    def cat_command(self, transport):
        return f"{self.args.cat} -v {SERVER_ADDRESS} {SERVER_PORT} {transport}"

    def stop_all(self):
        for process in reversed(self.processes):
            process.stop()

    def show_all(self):
        for process in self.processes:
            if process.name != "server":
                process.show()


def start_server(cat_lab):
    server = cat_lab.start("server", "server", [cat_lab.args.server])
    namespace = cat_lab.lab.namespace("server")
    up = wait_for(lambda: server.status is not None
                  or listening(server.pid, SERVER_PORT, namespace), SERVER_START_SECONDS)
    if server.status is not None or not up:
        raise LabError("the server did not start: " + " / ".join(server.errors()))
    return server


def ended_with(checks, process, status, seconds):
    """Checks that PROCESS ends with STATUS within SECONDS; its status."""
    actual = process.wait(seconds)
    checks.check(f"{process.name} ends with status {status} within {seconds:g} s "
                 f"({'still running' if actual is None else f'status {actual}'})",
                 actual == status)
    return actual


def lines_of(process):
    return process.output().decode(errors="replace").splitlines()


def is_open_line(line):
    return line.startswith("Path open to ")


def wait_open(checks, ends, seconds=15):
    """Checks that each of ENDS says, under -v, that its path is open within SECONDS."""
    opened = wait_for(lambda: all(any(is_open_line(line) for line in end.errors()) for end in ends),
                      seconds)
    return checks.check("both ends say that the path is open", opened)
