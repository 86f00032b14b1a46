#!/usr/bin/env python3
"""Which error each ICMP message leaves on a connected UDP socket, on this kernel.

For each ICMP type and code below, a raw socket forges the message, quoting a
datagram from a UDP socket connected to a live peer, and the table shows
what the socket's next send and its next receive report. Run as root: it
makes a network namespace of its own (unshare -n) and talks only to loopback
there.

    sudo tests/robustness/icmp_errors.py
"""

import errno
import os
import socket
import struct
import subprocess
import sys
import time

MESSAGES = [
    (3, 0, "net unreachable"),
    (3, 1, "host unreachable"),
    (3, 2, "protocol unreachable"),
    (3, 3, "port unreachable"),
    (3, 4, "fragmentation needed (MTU 68)"),
    (3, 5, "source route failed"),
    (3, 6, "net unknown"),
    (3, 7, "host unknown"),
    (3, 8, "host isolated"),
    (3, 9, "net administratively prohibited"),
    (3, 10, "host administratively prohibited"),
    (3, 11, "net unreachable for TOS"),
    (3, 12, "host unreachable for TOS"),
    (3, 13, "communication administratively prohibited"),
    (3, 14, "host precedence violation"),
    (3, 15, "precedence cutoff"),
    (4, 0, "source quench"),
    (11, 0, "time exceeded in transit"),
    (11, 1, "fragment reassembly time exceeded"),
    (12, 0, "parameter problem"),
    (12, 1, "parameter problem, option missing"),
]


def checksum(data):
    if len(data) % 2:
        data += b"\0"
    total = sum(struct.unpack(f"!{len(data) // 2}H", data))
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return ~total & 0xFFFF


def forge(icmp_type, code, client, peer):
    """An ICMP message from 127.0.0.9 that quotes a datagram from client to peer."""
    quoted_ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 28, 0, 0, 64, socket.IPPROTO_UDP, 0,
                            socket.inet_aton(client[0]), socket.inet_aton(peer[0]))
    quoted_ip = quoted_ip[:10] + struct.pack("!H", checksum(quoted_ip)) + quoted_ip[12:]
    quoted_udp = struct.pack("!HHHH", client[1], peer[1], 16, 0)
    rest = struct.pack("!HH", 0, 68) if (icmp_type, code) == (3, 4) else b"\0\0\0\0"
    header = struct.pack("!BBH", icmp_type, code, 0) + rest
    message = header + quoted_ip + quoted_udp
    message = message[:2] + struct.pack("!H", checksum(message)) + message[4:]
    raw = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_ICMP)
    raw.bind(("127.0.0.9", 0))
    raw.sendto(message, (client[0], 0))
    raw.close()


def outcome(operation):
    try:
        operation()
        return "-"
    except BlockingIOError:
        return "-"
    except OSError as error:
        return errno.errorcode.get(error.errno, str(error.errno))


def measure():
    peer = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    peer.bind(("127.0.0.3", 0))
    rows = []
    for icmp_type, code, name in MESSAGES:
        seen = []
        for operation in ("send", "recv"):
            client = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            client.bind(("127.0.0.2", 0))
            client.connect(peer.getsockname())
            client.setblocking(False)
            forge(icmp_type, code, client.getsockname(), peer.getsockname())
            time.sleep(0.02)
            if operation == "send":
                seen.append(outcome(lambda: client.send(b"\0" * 8)))
            else:
                seen.append(outcome(lambda: client.recv(8)))
            client.close()
        rows.append((icmp_type, code, name, seen[0], seen[1]))
        while True:
            try:
                peer.setblocking(False)
                peer.recv(100)
            except BlockingIOError:
                break
    print(f"Linux {os.uname().release}: the error of the next send and of the next receive")
    print("| type/code | message | send | receive |")
    print("|---|---|---|---|")
    for icmp_type, code, name, on_send, on_receive in rows:
        print(f"| {icmp_type}/{code} | {name} | {on_send} | {on_receive} |")


def main():
    if os.environ.get("ICMP_ERRORS_INSIDE") == "1":
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
        measure()
        return 0
    if os.geteuid() != 0:
        print("icmp_errors.py: needs root (a network namespace and a raw socket)", file=sys.stderr)
        return 77
    environment = dict(os.environ, ICMP_ERRORS_INSIDE="1")
    return subprocess.run(["unshare", "-n", sys.executable, os.path.abspath(__file__)],
                          env=environment, check=False).returncode


if __name__ == "__main__":
    sys.exit(main())
