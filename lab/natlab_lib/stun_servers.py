"""STUN servers that nobody here wrote, in the lab's server namespace.

    with stun_servers.coturn(lab) as (primary, secondary):   # RFC 5780
    with stun_servers.stund(lab) as (primary, secondary):    # RFC 3489
    with stun_servers.plain_pair(lab):                       # one address each, no other

Each runs on both of the server's addresses (SERVER_ADDRESS, SERVER_ADDRESS2)
with a primary and an alternate port, so that a client can ask for answers
from the other address and port (CHANGE-REQUEST). Each yields its two primary
endpoints, ((SERVER_ADDRESS, port), (SERVER_ADDRESS2, port)), once it answers
a Binding request on every address and port it serves, and is ended by its pid
on the way out (the lab's teardown would end it too). Output goes to the lab
run's directory when it has one, else nowhere; neither server writes anything
else: no database, no pid file outside a temporary directory, no CLI port.
The servers cannot share ports: run two at once only with different ports.
Their command lines and the Binding request that tells when they answer are
stun.py's.
"""

import contextlib
import os
import subprocess
import tempfile
import time

from . import stun
from .commands import LabError
from .processes import signal_quietly
from .topology import SERVER_ADDRESS, SERVER_ADDRESS2

STUN_PORT = 3478
START_SECONDS = 10.0


def _answers(namespace, targets):
    """Whether every (transport, address, port) answers a Binding request from NAMESPACE."""
    argv = ["ip", "netns", "exec", namespace] + stun.ping_command(targets)
    done = subprocess.run(argv, capture_output=True, text=True, timeout=10)
    return done.stdout.strip() == "ok"


@contextlib.contextmanager
def server(lab, name, argv, targets, work_dir):
    """Runs ARGV in the server's namespace until every target answers; yields the primary
    endpoints of both addresses at the first target's port; ends it on the way out."""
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
def _served(lab, name, command, targets):
    """server() in a fresh work folder, removed after; COMMAND(work folder) is the command line."""
    with tempfile.TemporaryDirectory(prefix=f"natlab-{name}.",
                                     ignore_cleanup_errors=True) as work_dir:
        with server(lab, name, command(work_dir), targets, work_dir) as endpoints:
            yield endpoints


def coturn(lab, port=STUN_PORT):
    """coturn's turnserver as a STUN-only server (RFC 5780), UDP and TCP, PORT and PORT + 1."""
    return _served(lab, "coturn", lambda work_dir: stun.coturn_command(
                       (SERVER_ADDRESS, SERVER_ADDRESS2), port, work_dir, alternate_port=port + 1),
                   _targets(port, port + 1, ("udp", "tcp")))


def stund(lab, port=STUN_PORT):
    """Debian's stund (RFC 3489: CHANGED-ADDRESS), UDP only, PORT and PORT + 1."""
    return _served(lab, "stund", lambda work_dir: stun.stund_command(
                       SERVER_ADDRESS, SERVER_ADDRESS2, port, port + 1),
                   _targets(port, port + 1, ("udp",)))


@contextlib.contextmanager
def plain_pair(lab, port=STUN_PORT):
    """Two coturns, one on each of the server's addresses with one port each: plain STUN
    servers that give no other address (RFC 5780 needs two addresses in one server)."""
    with contextlib.ExitStack() as stack:
        for address in (SERVER_ADDRESS, SERVER_ADDRESS2):
            stack.enter_context(_served(
                lab, f"coturn-{address}",
                lambda work_dir, address=address: stun.coturn_command((address,), port, work_dir),
                [(transport, address, port) for transport in ("udp", "tcp")]))
        yield
