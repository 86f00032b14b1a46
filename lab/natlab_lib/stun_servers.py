"""STUN servers that nobody here wrote, in the lab's server namespace.

    with stun_servers.coturn(lab) as (primary, secondary):   # RFC 5780
    with stun_servers.stund(lab) as (primary, secondary):    # RFC 3489

Each runs on both of the server's addresses (SERVER_ADDRESS, SERVER_ADDRESS2)
with a primary and an alternate port, so that a client can ask for answers
from the other address and port (CHANGE-REQUEST). Each yields its two primary
endpoints, ((SERVER_ADDRESS, port), (SERVER_ADDRESS2, port)), once it answers
a Binding request on every address and port it serves, and is ended by its pid
on the way out (the lab's teardown would end it too). Output goes to the lab
run's directory when it has one, else nowhere; neither server writes anything
else: no database, no pid file outside a temporary directory, no CLI port.
The two cannot share ports: run them at once only with different ports.
"""

import contextlib
import os
import shutil
import subprocess
import sys
import tempfile
import time

from .commands import LabError
from .processes import signal_quietly
from .topology import SERVER_ADDRESS, SERVER_ADDRESS2

STUN_PORT = 3478
START_SECONDS = 10.0

# Sent from inside the server's namespace: one Binding request per endpoint
# and transport; prints "ok" when every one was answered by a Binding success.
_PING = r"""
import os, socket, struct, sys
def ask(kind, address, port):
    request = struct.pack("!HHI12s", 1, 0, 0x2112A442, os.urandom(12))
    with socket.socket(socket.AF_INET, kind) as sock:
        sock.settimeout(0.3)
        try:
            if kind == socket.SOCK_STREAM:
                sock.connect((address, port))
                sock.sendall(request)
            else:
                sock.sendto(request, (address, port))
            answer = sock.recv(2048)
        except OSError:
            return False
    return len(answer) >= 20 and answer[:2] == b"\x01\x01" and answer[8:20] == request[8:20]
kinds = {"udp": socket.SOCK_DGRAM, "tcp": socket.SOCK_STREAM}
targets = [(kinds[t], a, int(p)) for t, a, p in (w.split(":") for w in sys.argv[1:])]
print("ok" if all(ask(*target) for target in targets) else "not yet")
"""


def _answers(namespace, targets):
    argv = ["ip", "netns", "exec", namespace, sys.executable, "-c", _PING]
    argv += [f"{transport}:{address}:{port}" for transport, address, port in targets]
    done = subprocess.run(argv, capture_output=True, text=True, timeout=10)
    return done.stdout.strip() == "ok"


@contextlib.contextmanager
def _server(lab, name, argv, targets, work_dir):
    namespace = lab.namespace("server")
    log_path = os.path.join(lab.out_dir, f"{name}.log") if lab.out_dir else os.devnull
    with open(log_path, "ab") as log:
        process = subprocess.Popen(["ip", "netns", "exec", namespace] + argv, cwd=work_dir,
                                   stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
                                   start_new_session=True)
    lab.seen_pids.add(process.pid)
    try:
        deadline = time.monotonic() + START_SECONDS
        while not _answers(namespace, targets):
            if process.poll() is not None:
                raise LabError(f"{name} ended at start with status {process.returncode}"
                               + (f" (see {log_path})" if lab.out_dir else ""))
            if time.monotonic() > deadline:
                raise LabError(f"{name} did not answer within {START_SECONDS:g} s")
            time.sleep(0.1)
        yield (SERVER_ADDRESS, targets[0][2]), (SERVER_ADDRESS2, targets[0][2])
    finally:
        signal_quietly(process.pid, 15)
        try:
            process.wait(timeout=3)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


def _targets(port, alternate, transports):
    return [(transport, address, each) for transport in transports
            for address in (SERVER_ADDRESS, SERVER_ADDRESS2) for each in (port, alternate)]


@contextlib.contextmanager
def coturn(lab, port=STUN_PORT):
    """coturn's turnserver as a STUN-only server (RFC 5780), UDP and TCP, PORT and PORT + 1."""
    work_dir = tempfile.mkdtemp(prefix="natlab-coturn.")
    argv = ["turnserver", "-n", "--stun-only", "--no-cli", "--no-tls", "--no-dtls",
            "--listening-ip", SERVER_ADDRESS, "--listening-ip", SERVER_ADDRESS2,
            "--listening-port", str(port), "--alt-listening-port", str(port + 1),
            "--relay-threads", "1", "--log-file", "stdout", "--simple-log",
            "--pidfile", os.path.join(work_dir, "turnserver.pid"),
            "--userdb", os.path.join(work_dir, "turndb")]
    try:
        with _server(lab, "coturn", argv, _targets(port, port + 1, ("udp", "tcp")),
                     work_dir) as endpoints:
            yield endpoints
    finally:
        shutil.rmtree(work_dir, ignore_errors=True)


@contextlib.contextmanager
def stund(lab, port=STUN_PORT):
    """Debian's stund (RFC 3489: CHANGED-ADDRESS), UDP only, PORT and PORT + 1."""
    work_dir = tempfile.mkdtemp(prefix="natlab-stund.")
    argv = ["stund", "-h", SERVER_ADDRESS, "-a", SERVER_ADDRESS2,
            "-p", str(port), "-o", str(port + 1)]
    try:
        with _server(lab, "stund", argv, _targets(port, port + 1, ("udp",)),
                     work_dir) as endpoints:
            yield endpoints
    finally:
        shutil.rmtree(work_dir, ignore_errors=True)
