"""`natlab fault SCENARIO TRANSPORT OUT_DIR`: faults in the middle of a run, each one a test.

Two home routers with a client behind each; the clients punch and trade
times, and the scenario strikes while they do, then checks what the programs
printed.

  peer-killed      client b gets SIGKILL in the middle of the exchange;
                   client a must end with status 0 within 15 s, after at
                   most 11 more time messages (no fast cycling)
  peer-gone        client b's host drops off its LAN (its link goes down):
                   nothing answers a's time messages any more, not even a
                   port-unreachable; the same bounds, and each silent wait
                   lasts its second
  conntrack-flush  the left router's conntrack table is emptied in the
                   middle of the exchange; the router's new translation keeps
                   a's public port and the exchange goes on
  stranger         (tcp only) while client a waits in its punch, a host on
                   a's LAN connects to a's listener: a closes it without a
                   word and still punches through to b; a host on the
                   public side cannot reach that listener at all
  udp-stranger     (udp only; a full cone on the left) a host on the
                   server's network sends a's public endpoint 8-byte and
                   empty datagrams, queued behind b's probe that ends a's
                   lookup (a is held meanwhile), and more during the
                   exchange; b starts 2 s late. The full cone lets them all
                   in: a must show only b's times and go on
"""

import contextlib
import os
import re
import signal
import subprocess
import sys
import tempfile
import time

from .agent import Agent
from .checks import Checks
from .commands import LabError, in_namespace, ip, nft_load
from .programs import wait_until
from .run import RunOptions, start_session
from .topology import LEFT_UPLINK, RIGHT_UPLINK, TopologyOptions

LEFT_PUBLIC = LEFT_UPLINK[1]
RIGHT_PUBLIC = RIGHT_UPLINK[1]
ROUTER_LAN_ADDRESS = "10.0.1.1"
A_ADDRESS = "10.0.1.11"

# Client b's peer notice is held back at b's host: the only segment from the
# server that carries data has PSH set. The server retransmits it until the
# hold is lifted; meanwhile a's SYNs die at b's router.
NOTICE_HOLD = """
table inet fault_hold {
    chain input {
        type filter hook input priority filter - 10; policy accept;
        tcp sport 4567 tcp flags & psh == psh drop
    }
}
"""


def show_after(program, moment, label):
    print(f"--- client {label}, seconds since the fault:")
    for line in program.lines:
        if line.monotonic > moment - 1.5:
            print(f"  {line.monotonic - moment:+7.3f}  {line.text}")


def wait_for_count(session, name, prefix, count, timeout, since=None):
    program = session.programs[name]
    return wait_until(session.every, lambda: program.count(prefix, since) >= count, timeout)


def wait_for_exchange(session, count):
    return (wait_for_count(session, "a", "Got time ", count, 25)
            and wait_for_count(session, "b", "Got time ", count, 5))


def wait_for_end(session, name, timeout):
    program = session.programs[name]
    return wait_until(session.every, lambda: program.status is not None, timeout)


def peer_killed(session, checks):
    if not checks.check("both clients trade times before the fault", wait_for_exchange(session, 2)):
        return
    a, b = session.programs["a"], session.programs["b"]
    killed = time.monotonic()
    b.signal(signal.SIGKILL)
    wait_for_end(session, "a", 20)
    show_after(a, killed, "a")
    wait_for_end(session, "b", 5)
    sends = a.count("Sending current time ", since=killed)
    took = (a.ended - killed) if a.ended else None
    print(f"client a: ended {took if took is None else round(took, 3)} s after the kill with "
          f"status {a.status}, after {sends} time messages")
    checks.check(f"client b was ended by SIGKILL (status {b.status})", b.status == 137)
    checks.check(f"client a ended by itself with status 0 (status {a.status})", a.status == 0)
    checks.check("client a ended within 15 s of the kill", took is not None and took <= 15)
    checks.check(f"client a sent at most 11 time messages after the kill, not a fast cycle ({sends})",
                 sends <= 11)


def peer_gone(session, checks):
    if not checks.check("both clients trade times before the fault", wait_for_exchange(session, 2)):
        return
    a = session.programs["a"]
    gone = time.monotonic()
    ip(session.lab.namespace("b"), "link", "set", "eth0", "down")
    wait_for_end(session, "a", 20)
    show_after(a, gone, "a")
    sends = [line.monotonic for line in a.lines
             if line.monotonic > gone and line.text.startswith("Sending current time ")]
    gaps = [later - earlier for earlier, later in zip(sends, sends[1:])]
    shortest = min(gaps) if gaps else 0.0
    took = (a.ended - gone) if a.ended else None
    print(f"client a: ended {took if took is None else round(took, 3)} s after b's host went, with "
          f"status {a.status}, after {len(sends)} time messages at least {shortest:.3f} s apart")
    checks.check(f"client a ended by itself with status 0 (status {a.status})", a.status == 0)
    checks.check("client a ended within 15 s", took is not None and took <= 15)
    checks.check(f"client a sent at most 11 time messages ({len(sends)})", len(sends) <= 11)
    checks.check("each silent wait lasted its second (time messages at least 0.5 s apart)",
                 shortest >= 0.5)


def translation_toward_b(router_namespace):
    """The translation of a's flow toward b: its reply tuple ends in a's public port."""
    listing = in_namespace(router_namespace, ["conntrack", "-L", "-d", RIGHT_PUBLIC], check=False)
    match = re.search(rf"dst={re.escape(LEFT_PUBLIC)} sport=[0-9]+ dport=[0-9]+", listing)
    return match.group(0) if match else ""


def conntrack_flush(session, checks):
    if not checks.check("both clients trade times before the fault", wait_for_exchange(session, 3)):
        return
    router = session.lab.namespace("left")
    a, b = session.programs["a"], session.programs["b"]
    before = translation_toward_b(router)
    flushed = time.monotonic()
    in_namespace(router, ["conntrack", "-F"], check=False)
    # Three more times on each side, or the exchange has not survived.
    wait_for_count(session, "a", "Got time ", 3, 15, since=flushed)
    wait_for_count(session, "b", "Got time ", 3, 5, since=flushed)
    after = translation_toward_b(router)
    observed_until = time.monotonic()
    ended = [program.status for program in (a, b) if program.status is not None]
    show_after(a, flushed, "a")
    show_after(b, flushed, "b")
    for name, program in (("a", a), ("b", b)):
        first = program.first("Got time ", since=flushed)
        first_text = f"{first.monotonic - flushed:.3f}" if first else "-"
        print(f"client {name}: first time {first_text} s after the flush; "
              f"{program.count('Sending current time ', flushed, observed_until)} sent and "
              f"{program.count('Got time ', flushed, observed_until)} received in the "
              f"{observed_until - flushed:.3f} s observed")
    print(f"a's translation toward b: before the flush '{before}', after it '{after}'")
    checks.check("the router's new translation keeps a's public port", bool(before) and before == after)
    checks.check("client a got 3 times after the flush", a.count("Got time ", since=flushed) >= 3)
    checks.check("client b got 3 times after the flush", b.count("Got time ", since=flushed) >= 3)
    checks.check("neither client ended while observed", not ended)


def listening_port(pid, address):
    """The port of a TCP listener of the process's namespace on address, or None."""
    wanted = "".join(f"{int(part):02X}" for part in reversed(address.split(".")))
    with open(f"/proc/{pid}/net/tcp", encoding="ascii") as listing:
        next(listing)
        for row in listing:
            fields = row.split()
            local_address, local_port = fields[1].split(":")
            if fields[3] == "0A" and local_address in (wanted, "00000000"):
                return int(local_port, 16)
    return None


def stranger(session, checks):
    lab = session.lab
    a, b = session.programs["a"], session.programs["b"]
    if not checks.check("client a starts its punch",
                        wait_for_count(session, "a", f"Connecting to {RIGHT_PUBLIC}:", 1, 25)):
        return
    found = {}

    def listener_found():
        found["port"] = listening_port(a.pid, A_ADDRESS)
        return found["port"] is not None
    wait_until(session.every, listener_found, 2, poll_seconds=0.02)
    port = found.get("port")
    checks.check("b has not yet got its notice (the hold is in place)",
                 b.count(f"Connecting to {LEFT_PUBLIC}:") == 0)
    if not checks.check(f"client a listens on its local endpoint ({A_ADDRESS}:{port})", port is not None):
        return

    outside = Agent(lab.namespace("server"))
    inside = Agent(lab.namespace("left"))
    lab.seen_pids.update((outside.process.pid, inside.process.pid))
    try:
        # A host on the public side knows a's public endpoint but no
        # translation leads there: its SYN dies at a's router.
        answer = outside("tcp_connect", name="outside", address=LEFT_PUBLIC, port=port, timeout=3)
        checks.check(f"a host on the public side cannot connect to a's listener ({answer})",
                     answer.get("timeout", False))
        # A host on a's LAN (the router) reaches the listener; a takes the
        # connection and closes it, writing nothing.
        stranger_start = time.monotonic()
        answer = inside("tcp_connect", name="stranger", address=A_ADDRESS, port=port, timeout=3)
        read = inside("tcp_read", name="stranger", timeout=5) if answer.get("connected") else answer
        checks.check(f"the stranger's connection was closed without a byte ({read})",
                     read.get("eof", False) or read.get("reset", False))
    finally:
        outside.close()
        inside.close()
    printed = [line.text for line in a.lines if line.monotonic > stranger_start]
    checks.check(f"client a printed nothing for the stranger ({printed})", not printed)

    released = time.monotonic()
    in_namespace(lab.namespace("b"), ["nft", "delete", "table", "inet", "fault_hold"])
    wait_for_count(session, "a", "Got time ", 1, 20, since=released)
    wait_for_count(session, "b", "Got time ", 1, 5, since=released)
    show_after(a, stranger_start, "a")
    show_after(b, released, "b")
    connecting = next((line.text for line in a.lines if line.text.startswith("Connecting to ")
                       and not line.text.startswith("Connecting to server")), "")
    b_endpoint = connecting.replace("Connecting to ", "")
    connected = [line.text for line in a.lines if line.text == "Connection succeeded"
                 or line.text.startswith("Accepted connection from ")]
    first = a.first("Got time ", since=released)
    print(f"client a: first time {first.monotonic - released:.3f} s after b's notice was let through"
          if first else "client a: no time after b's notice was let through")
    checks.check("client a got a time from b", a.count("Got time ", since=released) >= 1)
    checks.check("client b got a time from a", b.count("Got time ", since=released) >= 1)
    checks.check(f"client a's connection is to b ({connected})",
                 bool(connected) and connected[0] in ("Connection succeeded",
                                                      f"Accepted connection from {b_endpoint}"))
    checks.check("client a accepted no connection from the stranger",
                 not any(text.startswith(f"Accepted connection from {ROUTER_LAN_ADDRESS}:")
                         for text in (line.text for line in a.lines)))


# The stranger on the server's network. Once the server's log shows client
# a's registration (a's public endpoint), it holds a (SIGSTOP) so that what
# reaches a queues up: the notice, b's probes (b probes once a second), and
# then, 1.3 s after the pairing, 50 of the stranger's datagrams, 8-byte and
# empty by turns, behind them. Then a goes on: its lookup ends at b's probe
# with the stranger's datagrams still queued for its exchange, and the
# stranger goes on sending about 100 a second until it is ended. Prints when
# it began to send and, at the end, how many it sent.
FLOODER = r"""
import os, re, signal, socket, sys, time
log, client_namespace, stopping = sys.argv[1], sys.argv[2], []
signal.signal(signal.SIGTERM, lambda *_: stopping.append(1))

def wait_for(pattern):
    while not stopping:
        try:
            with open(log, encoding="utf-8", errors="replace") as lines:
                found = re.search(pattern, lines.read())
        except OSError:
            found = None
        if found:
            return found
        time.sleep(0.005)
    sys.exit(0)

def client_pid():
    wanted = os.stat(f"/run/netns/{client_namespace}").st_ino
    for entry in os.listdir("/proc"):
        try:
            if (entry.isdigit() and os.stat(f"/proc/{entry}/ns/net").st_ino == wanted
                    and os.readlink(f"/proc/{entry}/exe").endswith("client")):
                return int(entry)
        except OSError:
            pass
    return None

found = wait_for(r"Got UDP from ([0-9.]+):([0-9]+)")
target = (found.group(1), int(found.group(2)))
pid = client_pid()
os.kill(pid, signal.SIGSTOP)
wait_for(r"Notify client 2 UDP")
time.sleep(1.3)
sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
print(f"began {time.monotonic():.6f} at {target[0]}:{target[1]}", flush=True)
sent = 0
for turn in range(50):
    sock.sendto(b"strange8" if turn % 2 == 0 else b"", target)
    sent += 1
time.sleep(0.05)
os.kill(pid, signal.SIGCONT)
while not stopping:
    for payload in (b"strange8", b""):
        try:
            sock.sendto(payload, target)
            sent += 1
        except OSError:
            pass
    time.sleep(0.02)
print(f"sent {sent}", flush=True)
"""


def flood_from_server_network(out_dir, flooder):
    """A hook that starts the stranger in the server's namespace before the programs."""
    @contextlib.contextmanager
    def hook(lab):
        process = subprocess.Popen(["ip", "netns", "exec", lab.namespace("server"), sys.executable,
                                    "-c", FLOODER, os.path.join(out_dir, "server.log"),
                                    lab.namespace("a")],
                                   stdout=subprocess.PIPE, text=True, start_new_session=True)
        lab.seen_pids.add(process.pid)
        flooder["process"] = process
        try:
            yield
        finally:
            if process.poll() is None:
                process.terminate()
            try:
                flooder["output"], _ = process.communicate(timeout=5)
            except subprocess.TimeoutExpired:
                process.kill()
                flooder["output"], _ = process.communicate()
    return hook


def udp_stranger(session, checks, flooder):
    a, b = session.programs["a"], session.programs["b"]
    checks.check("both clients trade times", wait_for_exchange(session, 3))
    # Three more seconds of the exchange under the flood.
    drain_until = time.monotonic() + 3
    wait_until(session.every, lambda: time.monotonic() >= drain_until, 4)
    process = flooder["process"]
    process.terminate()
    try:
        output, _ = process.communicate(timeout=5)
    except subprocess.TimeoutExpired:
        process.kill()
        output, _ = process.communicate()
    flooder["output"] = output
    began = re.search(r"began ([0-9.]+)", output)
    sent = re.search(r"sent ([0-9]+)", output)
    print(f"the stranger: {output.strip()}")
    show_after(a, a.started, "a")
    peer_info = a.first("Got peer info ")
    checks.check("the stranger flooded a's public endpoint before a had its notice",
                 bool(began) and peer_info is not None and float(began.group(1)) < peer_info.monotonic)
    checks.check(f"the stranger sent datagrams ({sent.group(1) if sent else 0})",
                 bool(sent) and int(sent.group(1)) > 0)
    now = time.time()
    shown = [line.text for line in a.lines if line.text.startswith("Got time ")]
    foreign = [text for text in shown if abs(int(text.split()[2]) - now) > 300]
    checks.check(f"client a showed only b's times ({len(shown)} shown, foreign: {foreign[:3]})",
                 bool(shown) and not foreign)
    checks.check("client a's exchange was not ended",
                 a.status is None and not a.has("Failed to receive time"))
    checks.check("client b's exchange was not ended", b.status is None)


def hold_notice_at_b(lab):
    """A hook that holds b's peer notice back from before the programs start."""
    nft_load(lab.namespace("b"), NOTICE_HOLD)
    return contextlib.nullcontext()


SCENARIOS = {"peer-killed": (peer_killed, 20), "peer-gone": (peer_gone, 20),
             "conntrack-flush": (conntrack_flush, 20), "stranger": (stranger, 40),
             "udp-stranger": (udp_stranger, 30)}


def run_fault(scenario, transport, out_dir, server, client):
    if scenario not in SCENARIOS:
        raise LabError(f"unknown scenario {scenario}")
    if scenario == "stranger" and transport != "tcp":
        raise LabError("the stranger scenario is TCP only")
    if scenario == "udp-stranger" and transport != "udp":
        raise LabError("the udp-stranger scenario is UDP only")
    strike, bound = SCENARIOS[scenario]
    left = "full-cone" if scenario == "udp-stranger" else "home"
    options = RunOptions(topology=TopologyOptions(left=left, right="home"), transport=transport,
                         timeout_seconds=bound, server=server, client=client,
                         late_seconds=2.0 if scenario == "udp-stranger" else 0.0)
    if out_dir is None:
        out_dir = tempfile.mkdtemp(prefix="natlab.")
    flooder = {}
    hooks = {"stranger": [hold_notice_at_b],
             "udp-stranger": [flood_from_server_network(out_dir, flooder)]}.get(scenario, [])
    checks = Checks()
    with start_session(options, out_dir, hooks=hooks) as session:
        if scenario == "udp-stranger":
            strike(session, checks, flooder)
        else:
            strike(session, checks)
    checks.nothing_left(session.leftover_namespaces, session.leftover_pids,
                        sorted(session.lab.seen_pids))
    return checks.status()

