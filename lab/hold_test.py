#!/usr/bin/python3
"""The test row of `natlab hold`: a program of the caller's own through the lab.

Runs lab/natlab hold in several ways and checks that the command gets the
lab's environment and reaches the server's namespace through the NAT (the
server side sees the router's public address), that hold exits with the
command's status, and that no namespace or process outlives a hold that
ends normally, is interrupted (^C, SIGTERM), or whose program is killed,
also with the user-space NATs (slirp4netns, pasta) as routers.
Exit 0 when every check holds, 1 when one fails, 77 when the lab cannot run.
"""

import os
import select
import signal
import subprocess
import sys
import time

LAB_DIR = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, LAB_DIR)

from natlab_lib.checks import Checks  # noqa: E402
from natlab_lib.commands import missing_requirement  # noqa: E402

NATLAB = os.path.join(LAB_DIR, "natlab")

LISTEN = """
import socket, sys
listener = socket.create_server((sys.argv[1], 7100))
listener.settimeout(5)
print("listening", flush=True)
connection, peer = listener.accept()
print(peer[0], flush=True)
"""
CONNECT = """
import socket, sys
socket.create_connection((sys.argv[1], 7100), timeout=5).close()
"""


def reach():
    """As hold's command: host a connects to the server's host; prints the source it was seen at."""
    server = os.environ["NATLAB_SERVER_ADDRESS"]
    listener = subprocess.Popen(["ip", "netns", "exec", os.environ["NATLAB_SERVER_NS"],
                                 sys.executable, "-c", LISTEN, server],
                                stdout=subprocess.PIPE, text=True)
    ready, _, _ = select.select([listener.stdout], [], [], 5)
    if not ready or listener.stdout.readline().strip() != "listening":
        return 3
    subprocess.run(["ip", "netns", "exec", os.environ["NATLAB_A_NS"], sys.executable, "-c",
                    CONNECT, server], timeout=10)
    ready, _, _ = select.select([listener.stdout], [], [], 5)
    seen = listener.stdout.readline().strip() if ready else ""
    listener.wait(timeout=5)
    print(f"seen {seen} public {os.environ['NATLAB_LEFT_PUBLIC']}")
    return 0 if seen else 4


# Prints "ready" once the lab is up, then waits in host a's namespace.
WAIT_INSIDE = 'echo ready; exec ip netns exec "$NATLAB_A_NS" sleep 60'


def namespaces_of(pid):
    listing = subprocess.run(["ip", "netns", "list"], capture_output=True, text=True).stdout
    return [line.split()[0] for line in listing.splitlines()
            if line.startswith(f"natlab-{pid}-")]


def processes_in(namespaces):
    pids = []
    for namespace in namespaces:
        listing = subprocess.run(["ip", "netns", "pids", namespace], capture_output=True,
                                 text=True).stdout
        pids += [int(word) for word in listing.split()]
    return pids


def hold(arguments, command):
    return subprocess.Popen([NATLAB, "hold"] + arguments + ["--", "sh", "-c", command],
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)


def wait_for_ready(process, timeout=10):
    """Reads the hold's output until the command said "ready"; the lines read."""
    lines, deadline = [], time.monotonic() + timeout
    while time.monotonic() < deadline:
        ready, _, _ = select.select([process.stdout], [], [], deadline - time.monotonic())
        if not ready:
            break
        line = process.stdout.readline()
        if not line:
            break
        lines.append(line.rstrip("\n"))
        if line.strip() == "ready":
            return True, lines
    return False, lines


def check_nothing_left(checks, what, pid, inside_pids):
    left = namespaces_of(pid)
    checks.check(f"{what}: every namespace of the hold is gone ({left})", not left)
    alive = [p for p in inside_pids if os.path.exists(f"/proc/{p}")]
    checks.check(f"{what}: every process it held is gone ({alive})", not alive)


def main():
    reason = missing_requirement()
    if reason:
        print(f"natlab: cannot run here: {reason}")
        return 77
    checks = Checks()
    # Through a full cone with b on the same LAN: a reaches the server's namespace.
    process = subprocess.run([NATLAB, "hold", "--left", "full-cone", "--same-router", "--",
                              sys.executable, os.path.abspath(__file__), "--reach"],
                             capture_output=True, text=True, timeout=60)
    print(process.stdout + process.stderr, end="")
    seen = process.stdout.split()
    checks.check(f"the command ends with status 0 (status {process.returncode})",
                 process.returncode == 0)
    reached = len(seen) == 4 and seen[0] == "seen" and seen[1] == seen[3]
    checks.check(f"host a reached the server's namespace, seen at the router's public address "
                 f"({' '.join(seen)})", reached)

    # hold exits with its command's status.
    process = subprocess.run([NATLAB, "hold", "--", "sh", "-c", "exit 7"], timeout=60)
    checks.check(f"hold exits with its command's status (7: {process.returncode})",
                 process.returncode == 7)

    # ^C, SIGTERM, and a program killed inside: nothing is left.
    for what, signum, expected in (("^C", signal.SIGINT, 130), ("SIGTERM", signal.SIGTERM, 143),
                                   ("a killed program", None, 128 + signal.SIGKILL)):
        process = hold(["--left", "full-cone", "--delay", "5"], WAIT_INSIDE)
        up, lines = wait_for_ready(process)
        namespaces = namespaces_of(process.pid)
        inside = processes_in(namespaces)
        checks.check(f"{what}: the lab is up with its command running ({len(namespaces)} namespaces, "
                     f"{len(inside)} processes in them)", up and namespaces and inside)
        if signum is None:
            for pid in processes_in([name for name in namespaces if name.endswith("-a")]):
                os.kill(pid, signal.SIGKILL)
        else:
            process.send_signal(signum)
        print_end(process, lines)
        checks.check(f"{what}: hold exits with status {expected} ({process.returncode})",
                     process.returncode == expected)
        check_nothing_left(checks, what, process.pid, inside)

    # ^C with a user-space NAT on each side: the programs are ended too.
    process = hold(["--left", "slirp4netns", "--right", "pasta"], WAIT_INSIDE)
    up, lines = wait_for_ready(process)
    inside = processes_in(namespaces_of(process.pid))
    names = sorted({command_name(pid) for pid in inside})
    checks.check(f"user-space NATs: the lab is up with slirp4netns and pasta running ({names})",
                 up and "slirp4netns" in names and any(name.startswith("passt") for name in names))
    process.send_signal(signal.SIGINT)
    print_end(process, lines)
    checks.check(f"user-space NATs, ^C: hold exits with status 130 ({process.returncode})",
                 process.returncode == 130)
    check_nothing_left(checks, "user-space NATs, ^C", process.pid, inside)
    return checks.status()


def print_end(process, lines):
    """Waits up to 30 s for hold to end (kills it after), then prints its lines."""
    try:
        output, _ = process.communicate(timeout=30)
    except subprocess.TimeoutExpired:
        process.kill()
        output, _ = process.communicate()
    print("\n".join(lines + [output]), end="")


def command_name(pid):
    try:
        with open(f"/proc/{pid}/comm", encoding="utf-8") as comm:
            return comm.read().strip()
    except OSError:
        return "?"


if __name__ == "__main__":
    sys.exit(reach() if sys.argv[1:] == ["--reach"] else main())
