"""The idle-udp row of `natlab cat`: a UDP path left idle a minute behind routers that forget
an idle UDP mapping after 20 s, beside a bare UDP pair that does not outlive it.

holepunch-cat has no switch to turn its keep-alives off, so what the path
would meet without them is shown by what the lab controls: a bare socket on
each host, punched the same way and left idle as long, whose mappings the
routers forget and whose next datagram b's router drops.
"""

import re
import subprocess
import sys
import time

from .cat_lab import ended_with, lines_of, wait_for, wait_open
from .commands import in_namespace, sysctl
from .topology import SERVER_PORT

IDLE_SECONDS = 60
MAPPING_SECONDS = 20
BARE_PORT = 40000

# A bare UDP socket on BARE_PORT that punches toward PEER:BARE_PORT (the
# peer's public endpoint: a home router keeps the private port), answers
# one line of the lab's on its standard input at a time:
#   punch         sends "punch" every 0.2 s until one comes from the peer (10 s)
#   send TEXT     sends TEXT to the peer
#   expect SECS   prints "got TEXT" for the first datagram from the peer within SECS, or "nothing"
BARE = r"""
import select, socket, sys, time
peer = (sys.argv[1], int(sys.argv[2]))
sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
sock.bind(("0.0.0.0", int(sys.argv[2])))

def receive(seconds):
    deadline = time.monotonic() + seconds
    while True:
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([sock], [], [], left)[0]:
            return None
        data, sender = sock.recvfrom(2048)
        if sender == peer:
            return data.decode(errors="replace")

print("ready", flush=True)
for line in sys.stdin:
    verb, _, rest = line.strip().partition(" ")
    if verb == "punch":
        got = None
        deadline = time.monotonic() + 10
        while got is None and time.monotonic() < deadline:
            sock.sendto(b"punch", peer)
            got = receive(0.2)
        # One more, so that the peer's punch ends too.
        sock.sendto(b"punch", peer)
        print("punched" if got is not None else "nothing", flush=True)
    elif verb == "send":
        sock.sendto(rest.encode(), peer)
        print("sent", flush=True)
    elif verb == "expect":
        got = receive(float(rest))
        while got == "punch":
            got = receive(float(rest))
        print(f"got {got}" if got is not None else "nothing", flush=True)
"""


class Bare:
    """The bare UDP socket of one host, driven a line at a time."""

    def __init__(self, cat_lab, host, peer_public):
        self.name = f"bare-{host}"
        self.process = cat_lab.start(self.name, host,
                                     [sys.executable, "-u", "-c", BARE, peer_public, str(BARE_PORT)],
                                     stdin=subprocess.PIPE)
        self.answers = 0
        self.next_answer()

    def next_answer(self, seconds=15):
        """The program's next line of output, or '' when it gives none within SECONDS."""
        wanted = self.answers + 1
        wait_for(lambda: len(lines_of(self.process)) >= wanted, seconds)
        lines = lines_of(self.process)
        if len(lines) < wanted:
            return ""
        self.answers = wanted
        return lines[wanted - 1]

    def tell(self, line):
        self.process.process.stdin.write((line + "\n").encode())
        self.process.process.stdin.flush()


def udp_flows(router_namespace, port=None):
    """The router's conntrack entries for UDP (with PORT: from or to that port)."""
    listing = in_namespace(router_namespace, ["conntrack", "-L", "-p", "udp"], check=False)
    return [line for line in listing.splitlines()
            if port is None or f"sport={port} " in line or f"dport={port} " in line]


def cat_flow(router_namespace):
    """The router's entry for the path: a UDP flow that is neither the bare pair's nor the
    server's."""
    return [line for line in udp_flows(router_namespace)
            if f"port={BARE_PORT} " not in line and f"port={SERVER_PORT} " not in line]


def packets_of(entry):
    return sum(int(count) for count in re.findall(r"packets=([0-9]+)", entry))


def idle_udp_row(cat_lab, checks):
    lab = cat_lab.lab
    routers = (lab.namespace("left"), lab.namespace("right"))
    for router in routers:
        for key in ("net.netfilter.nf_conntrack_udp_timeout",
                    "net.netfilter.nf_conntrack_udp_timeout_stream"):
            sysctl(router, key, MAPPING_SECONDS)
        # Per-flow packet counts, to show what crossed during the idle minute.
        sysctl(router, "net.netfilter.nf_conntrack_acct", 1)
    settings = [in_namespace(router, ["sysctl", "-n", "net.netfilter.nf_conntrack_udp_timeout",
                                      "net.netfilter.nf_conntrack_udp_timeout_stream"]).split()
                for router in routers]
    checks.check(f"both routers forget an idle UDP mapping after {MAPPING_SECONDS} s ({settings})",
                 all(values == [str(MAPPING_SECONDS)] * 2 for values in settings))

    bare_a = Bare(cat_lab, "a", f"{lab.public_of('b')}")
    bare_b = Bare(cat_lab, "b", f"{lab.public_of('a')}")
    for bare in (bare_a, bare_b):
        bare.tell("punch")
    punched = [bare_a.next_answer(), bare_b.next_answer()]
    checks.check(f"the bare pair punched through both routers ({punched})",
                 punched == ["punched", "punched"])

    a = cat_lab.cat("a", "a", ["udp"], stdin=subprocess.PIPE)
    b = cat_lab.cat("b", "b", ["udp"], stdin=subprocess.PIPE)

    def say(process, text):
        process.process.stdin.write((text + "\n").encode())
        process.process.stdin.flush()

    def carried(process, text, seconds):
        return wait_for(lambda: text in lines_of(process), seconds)

    if not wait_open(checks, (a, b)):
        return
    say(a, "before from a")
    say(b, "before from b")
    both_before = carried(b, "before from a", 5) and carried(a, "before from b", 5)
    bare_a.tell("send before")
    bare_b.tell("expect 5")
    bare_before = [bare_a.next_answer(), bare_b.next_answer()]
    checks.check("the path carries a line each way", both_before)
    checks.check(f"the bare pair carries a datagram ({bare_before[1]})", bare_before[1] == "got before")
    left, right = routers
    counted = {router: packets_of(" ".join(cat_flow(router))) for router in routers}
    checks.check("the left router has a mapping for the bare pair before the idle minute",
                 bool(udp_flows(left, BARE_PORT)))

    idle_start = time.monotonic()
    print(f"both left idle for {IDLE_SECONDS} s", flush=True)
    # Nothing is written for the idle minute; the programs must still run at its end.
    ended_early = wait_for(lambda: a.status is not None or b.status is not None, IDLE_SECONDS,
                           poll_seconds=0.5)
    checks.check(f"neither end ended while idle (a {a.status}, b {b.status})", not ended_early)
    print(f"idle for {time.monotonic() - idle_start:.1f} s", flush=True)
    for router, side in ((left, "left"), (right, "right")):
        flows = cat_flow(router)
        crossed = packets_of(" ".join(flows)) - counted[router]
        print(f"{side} router: {crossed} datagrams of the path crossed it in the idle minute")
        checks.check(f"the {side} router still has a mapping for the path", bool(flows))
        checks.check(f"the {side} router has forgotten the bare pair's mapping",
                     not udp_flows(router, BARE_PORT))

    say(a, "after from a")
    say(b, "after from b")
    checks.check("after the idle minute the path carries a's line to b", carried(b, "after from a", 5))
    checks.check("after the idle minute the path carries b's line to a", carried(a, "after from b", 5))
    bare_a.tell("send after")
    bare_b.tell("expect 3")
    bare_after = [bare_a.next_answer(), bare_b.next_answer()]
    checks.check(f"after the idle minute the bare pair's datagram is dropped ({bare_after[1]})",
                 bare_after[1] == "nothing")

    for process in (a, b):
        process.process.stdin.close()
    ended_with(checks, a, 0, 10)
    ended_with(checks, b, 0, 10)
