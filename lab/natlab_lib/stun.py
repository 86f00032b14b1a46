"""STUN for the Python tools (the lab, the netcheck loopback suite, the ICE bench).

The Binding "ping" that tells when a server answers, and the command lines of
the two STUN servers that nobody here wrote: coturn's turnserver (RFC 5780)
and Debian's stund (RFC 3489). It needs nothing but the standard library, so
that it also runs on its own inside another namespace:

    python3 stun.py udp:ADDRESS:PORT tcp:ADDRESS:PORT ...
        prints "ok" when each endpoint answered a Binding request, else "not yet"
"""

import os
import socket
import struct
import sys

MAGIC_COOKIE = 0x2112A442
ANSWER_SECONDS = 0.3
KINDS = {"udp": socket.SOCK_DGRAM, "tcp": socket.SOCK_STREAM}


def binding_request():
    """A Binding request with a fresh transaction id, no attributes."""
    return struct.pack("!HHI12s", 1, 0, MAGIC_COOKIE, os.urandom(12))


def answers(transport, address, port, timeout=ANSWER_SECONDS):
    """Whether ADDRESS:PORT answers a Binding request over TRANSPORT ("udp" or "tcp") with a
    Binding success of the same transaction within TIMEOUT."""
    request = binding_request()
    with socket.socket(socket.AF_INET, KINDS[transport]) as sock:
        sock.settimeout(timeout)
        try:
            if transport == "tcp":
                sock.connect((address, port))
                sock.sendall(request)
            else:
                sock.sendto(request, (address, port))
            answer = sock.recv(2048)
        except OSError:
            return False
    return len(answer) >= 20 and answer[:2] == b"\x01\x01" and answer[8:20] == request[8:20]


def all_answer(targets):
    """Whether every (transport, address, port) of TARGETS answers, asked in order."""
    return all(answers(*target) for target in targets)


def ping_command(targets):
    """The command line that asks TARGETS from another namespace; it prints "ok" when all answer."""
    return [sys.executable, os.path.abspath(__file__)] + [
        f"{transport}:{address}:{port}" for transport, address, port in targets]


def coturn_command(addresses, port, work_dir, alternate_port=None, udp=True, name="turnserver"):
    """coturn's turnserver as a STUN-only server on each of ADDRESSES at PORT (and at
    ALTERNATE_PORT, which with two addresses gives RFC 5780's other address), over UDP (unless
    not UDP) and TCP; its log on standard output, its pid file and user database in WORK_DIR."""
    # -n: no configuration file. Debian's turnserver.conf says no-rfc5780,
    # which would take away the other address.
    argv = ["turnserver", "-n", "--stun-only", "--no-cli", "--no-tls", "--no-dtls"]
    for address in addresses:
        argv += ["--listening-ip", address]
    argv += ["--listening-port", str(port)]
    if alternate_port:
        argv += ["--alt-listening-port", str(alternate_port)]
    if not udp:
        argv.append("--no-udp")
    return argv + ["--relay-threads", "1", "--log-file", "stdout", "--simple-log",
                   "--pidfile", os.path.join(work_dir, f"{name}.pid"),
                   "--userdb", os.path.join(work_dir, f"{name}.db")]


def stund_command(address, other_address, port, alternate_port):
    """Debian's stund (RFC 3489: CHANGED-ADDRESS) on both addresses at both ports, UDP only."""
    return ["stund", "-h", address, "-a", other_address, "-p", str(port), "-o", str(alternate_port)]


def main(words):
    targets = []
    for word in words:
        transport, address, port = word.split(":")
        targets.append((transport, address, int(port)))
    print("ok" if all_answer(targets) else "not yet")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
