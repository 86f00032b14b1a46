#!/usr/bin/env python3
"""The network check with a failed random source: it must say so and send nothing.

Every getrandom call of netcheck fails (strace's fault injection); a UDP
socket and a TCP listener on one loopback port stand for the server and
answer nothing. netcheck must end with status 1 and say that it has no
random numbers for its transaction ids, and no request may reach the
server: an id that the random source did not give is one that anybody
could forge an answer to.

    tests/netcheck_random_source_test.py build/linux/netcheck/netcheck

Runs in a network namespace of its own (unshare -n), where the only
network is loopback, so that netcheck's look at the default gateway finds
none; it needs root for that and strace, and reports itself skipped (77)
without them. Natively only: strace reaches only a Linux program.
"""

import os
import select
import shutil
import socket
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "lab"))

from natlab_lib.checks import Checks  # noqa: E402

SKIPPED = 77
RUN_SECONDS = 20

checks = Checks()


def check(what, holds, detail=""):
    checks.check(f"{what} ({detail})" if detail else what, holds)


def received_nothing(udp, listener):
    """What reached the stand-in server, as text; "" when nothing did."""
    seen = []
    while select.select([udp], [], [], 0)[0]:
        data, sender = udp.recvfrom(2048)
        seen.append(f"a {len(data)}-byte datagram from {sender[0]}:{sender[1]}")
    while select.select([listener], [], [], 0)[0]:
        connection, _ = listener.accept()
        with connection:
            connection.setblocking(False)
            try:
                data = connection.recv(2048)
            except BlockingIOError:
                data = b""
            if data:
                seen.append(f"{len(data)} bytes over TCP")
    return "; ".join(seen)


def run(netcheck):
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    udp.bind(("127.0.0.1", 0))
    port = udp.getsockname()[1]
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", port))
    listener.listen(8)
    # A traced program cannot be looked at by LeakSanitizer when it ends.
    environment = dict(os.environ, ASAN_OPTIONS="detect_leaks=0")
    for output in ([], ["--json"]):
        argv = ["strace", "-f", "-o", "/dev/null", "-e", "trace=getrandom",
                "-e", "inject=getrandom:error=EIO", netcheck, "--timeout", "0.5", *output,
                f"127.0.0.1:{port}"]
        started = time.monotonic()
        done = subprocess.run(argv, capture_output=True, text=True, env=environment,
                              timeout=RUN_SECONDS)
        seconds = time.monotonic() - started
        name = " ".join(["netcheck", *output])
        errors = done.stderr.strip()
        check(f"{name}: status 1", done.returncode == 1,
              f"status {done.returncode}, {seconds:.2f} s")
        check(f"{name}: says that it has no random numbers for its transaction ids",
              errors.startswith(os.path.basename(netcheck) + ": ") and "random numbers" in errors
              and "transaction ids" in errors, errors)
        check(f"{name}: prints no report", done.stdout.strip() == "", done.stdout.strip())
        seen = received_nothing(udp, listener)
        check(f"{name}: no request reached the server", seen == "", seen)
    return checks.status()


def main():
    if len(sys.argv) != 2:
        print("usage: netcheck_random_source_test.py NETCHECK", file=sys.stderr)
        return 1
    netcheck = os.path.abspath(sys.argv[1])
    if os.environ.get("NETCHECK_RANDOM_INSIDE") == "1":
        return run(netcheck)
    if os.geteuid() != 0 or shutil.which("unshare") is None:
        print("skipped: needs root for a network namespace of its own", file=sys.stderr)
        return SKIPPED
    if shutil.which("strace") is None:
        print("skipped: needs strace (scripts/install-deps.sh installs it)", file=sys.stderr)
        return SKIPPED
    environment = dict(os.environ, NETCHECK_RANDOM_INSIDE="1")
    return subprocess.run(["unshare", "-n", sys.executable, os.path.abspath(__file__), netcheck],
                          env=environment, check=False).returncode


if __name__ == "__main__":
    sys.exit(main())
