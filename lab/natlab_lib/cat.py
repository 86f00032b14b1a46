"""`natlab cat ROW OUT_DIR`: holepunch-cat carrying a user's data through the lab's NATs.

Each row builds a lab, starts the rendezvous server in its namespace and two
holepunch-cats, one behind each router, and checks what arrived:

  ssh        two home routers, TCP: ssh with holepunch-cat as its
             ProxyCommand reaches an sshd behind the other NAT, whose side
             runs holepunch-cat --to 127.0.0.1:22; one session runs a command
             there and copies 50 MB, whose digest at the far end matches
  bulk       home and port-restricted, TCP: 20 MB of random bytes each way at
             once arrive unchanged, and both ends exit 0
  udp-relay  two home routers, UDP: an application behind the left NAT sends
             datagrams to holepunch-cat --listen, the right side's --to hands
             them to a UDP echo there, and every echo comes back whole; the
             echo gets nothing but the application's datagrams
  idle-udp   two home routers that forget an idle UDP mapping after 20 s: the
             path, left idle 60 s, still carries data both ways. Beside it a
             bare UDP pair, punched the same way and left idle as long, does
             not: after the minute its routers hold no mapping for it and its
             next datagram is dropped; that is what the path would meet
             without its keep-alives
  wireguard  two home routers, UDP: WireGuard (wireguard-go) on both hosts,
             a's with its peer at holepunch-cat --listen, b's behind
             holepunch-cat --to; a TCP connection inside the tunnel carries
             10 MB unchanged
  no-path-udp, no-path-tcp
             a symmetric NAT against a restricted cone: both ends exit 2
             within -w plus a second, and the restricted side's line names
             the symmetric side's address and the other port it came from
"""

import hashlib
import os
import re
import shutil
import signal
import subprocess
import sys
import time

from . import sshd, wireguard
from .checks import Checks
from .commands import LabError, in_namespace, sysctl
from .programs import bound, listening
from .run import SOURCE_DIR
from .topology import SERVER_ADDRESS, SERVER_PORT, Topology, TopologyOptions

DEFAULT_CAT = os.path.join(SOURCE_DIR, "build", "linux", "cat", "holepunch-cat")

SERVER_START_SECONDS = 5.0
WAIT_SECONDS = 3  # -w of the no-path rows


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


# ---------------------------------------------------------------- ssh

REMOTE = ("echo host $(ip -4 -o addr show dev eth0 | awk '{{print $4}}');"
          " echo from $SSH_CONNECTION; cat > {copy} && sha256sum {copy}")


def ssh_row(cat_lab, checks):
    out_dir = cat_lab.out_dir
    source = os.path.join(out_dir, "ssh-50MB.data")
    sent = random_file(source, 50 * 1000 * 1000)
    with sshd.sshd(cat_lab.lab, "b", os.path.join(out_dir, "sshd.log")) as server:
        copy = os.path.join(server.folder, "copy")
        far = cat_lab.cat("b", "b", ["--to", f"127.0.0.1:{sshd.PORT}", "tcp"])
        with open(source, "rb") as data:
            near = cat_lab.start("ssh", "a", server.client_argv(cat_lab.cat_command("tcp"),
                                                                REMOTE.format(copy=copy)),
                                 stdin=data, environment=server.client_environment())
        ended_with(checks, near, 0, 60)
        ended_with(checks, far, 0, 10)
        lines = near.output().decode(errors="replace").splitlines()
        print("ssh printed:", *(f"  {line}" for line in lines), sep="\n")
        b_address = cat_lab.lab.address_of("b")
        checks.check(f"the command ran behind the other NAT (host {b_address}/24)",
                     f"host {b_address}/24" in lines)
        checks.check("sshd saw the session come from its own host's loopback (the --to side)",
                     any(line.startswith("from 127.0.0.1 ") for line in lines))
        checks.check("the 50 MB copy's digest at the far end matches",
                     f"{sent}  {copy}" in lines)
    os.remove(source)


# ---------------------------------------------------------------- bulk

def bulk_row(cat_lab, checks, size=20 * 1000 * 1000):
    out_dir = cat_lab.out_dir
    sent = {}
    paths = {}
    for name in ("a", "b"):
        paths[name] = os.path.join(out_dir, f"{name}-20MB.data")
        sent[name] = random_file(paths[name], size)
    with open(paths["a"], "rb") as a_input, open(paths["b"], "rb") as b_input:
        a = cat_lab.cat("a", "a", ["tcp"], stdin=a_input)
        b = cat_lab.cat("b", "b", ["tcp"], stdin=b_input)
    ended_with(checks, a, 0, 60)
    ended_with(checks, b, 0, 10)
    for name, other in (("a", "b"), ("b", "a")):
        process = a if name == "a" else b
        received = os.path.getsize(process.out_path)
        checks.check(f"{name} received {other}'s 20 MB unchanged ({received} bytes)",
                     received == size and digest(process.out_path) == sent[other])
    for name in ("a", "b"):
        os.remove(paths[name])
        os.remove(os.path.join(out_dir, f"{name}.out"))


# ---------------------------------------------------------------- udp-relay

ECHO_PORT = 5000
LISTEN_PORT = 5001

# Echoes every datagram on 127.0.0.1:PORT and prints its length and digest.
ECHO = r"""
import hashlib, socket, sys
sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
sock.bind(("127.0.0.1", int(sys.argv[1])))
print("ready", flush=True)
while True:
    data, sender = sock.recvfrom(65536)
    print(len(data), hashlib.sha256(data).hexdigest(), flush=True)
    sock.sendto(data, sender)
"""

# Sends each datagram of the sizes given to 127.0.0.1:PORT, one at a time,
# and waits up to 3 s for its echo; prints "echoed N" or "lost N" for each
# and the digests of what it sent.
APPLICATION = r"""
import hashlib, os, socket, sys
port, sizes = int(sys.argv[1]), [int(size) for size in sys.argv[2:]]
sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
sock.settimeout(3)
for size in sizes:
    data = b"x" if size == 1 else os.urandom(size)
    print("sent", size, hashlib.sha256(data).hexdigest(), flush=True)
    sock.sendto(data, ("127.0.0.1", port))
    try:
        echo, sender = sock.recvfrom(65536)
    except socket.timeout:
        print("lost", size, flush=True)
        continue
    print("echoed" if echo == data else "changed", size, flush=True)
"""
# One byte, a short line, the largest piece of standard input, and sizes
# that need the path's IP fragments.
DATAGRAM_SIZES = (1, 40, 1200, 1400, 4000, 8000)


def lines_of(process):
    return process.output().decode(errors="replace").splitlines()


def udp_relay_row(cat_lab, checks):
    echo = cat_lab.start("echo", "b", [sys.executable, "-c", ECHO, str(ECHO_PORT)])
    wait_for(lambda: "ready" in lines_of(echo), 5)
    b = cat_lab.cat("b", "b", ["--to", f"127.0.0.1:{ECHO_PORT}", "udp"])
    a = cat_lab.cat("a", "a", ["--listen", f"127.0.0.1:{LISTEN_PORT}", "udp"])
    listens = wait_for(lambda: a.status is not None
                       or bound(a.pid, "udp", LISTEN_PORT, namespace=cat_lab.lab.namespace("a")), 10)
    if not checks.check(f"a listens on 127.0.0.1:{LISTEN_PORT}", listens and a.status is None):
        return
    # The relay has nobody to hand a datagram to until its path is open; the
    # -v line says when it is.
    opened = wait_for(lambda: any(is_open_line(line) for line in a.errors())
                      and any(is_open_line(line) for line in b.errors()), 15)
    if not checks.check("both ends say that the path is open", opened):
        return
    application = cat_lab.start("application", "a", [sys.executable, "-c", APPLICATION,
                                                      str(LISTEN_PORT)]
                                + [str(size) for size in DATAGRAM_SIZES])
    ended_with(checks, application, 0, 3.5 * len(DATAGRAM_SIZES))
    results = lines_of(application)
    print("application:", *(f"  {line}" for line in results), sep="\n")
    for size in DATAGRAM_SIZES:
        checks.check(f"a datagram of {size} bytes came back whole", f"echoed {size}" in results)
    sent = [" ".join(line.split()[1:]) for line in results if line.startswith("sent ")]
    received = [line for line in lines_of(echo) if line != "ready"]
    checks.check("the echo got exactly the application's datagrams, in order, nothing else",
                 received == sent)
    for process in (a, b):
        checks.check(f"{process.name} still relays (status {process.status})", process.status is None)


def is_open_line(line):
    return "path open" in line.lower() or "path is open" in line.lower()


# ---------------------------------------------------------------- idle-udp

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

    opened = wait_for(lambda: any(is_open_line(line) for line in a.errors())
                      and any(is_open_line(line) for line in b.errors()), 15)
    if not checks.check("both ends say that the path is open", opened):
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


# ---------------------------------------------------------------- wireguard

WG_B_PORT = 51820  # b's WireGuard: the service of the --to side
WG_RELAY_PORT = 51821  # a's holepunch-cat --listen: a's WireGuard has its peer there
WG_A_PORT = 51822  # a's WireGuard's own port
TUNNEL = ("10.99.0.1", "10.99.0.2")
TUNNEL_PORT = 7000
TUNNEL_BYTES = 10 * 1000 * 1000

# Takes one TCP connection on ADDRESS:PORT and prints what came on it.
TUNNEL_RECEIVER = r"""
import hashlib, socket, sys, time
listener = socket.create_server((sys.argv[1], int(sys.argv[2])))
print("listening", flush=True)
listener.settimeout(20)
connection, _ = listener.accept()
connection.settimeout(20)
sha, total, start = hashlib.sha256(), 0, time.monotonic()
while True:
    data = connection.recv(1 << 16)
    if not data:
        break
    sha.update(data)
    total += len(data)
print(f"received {total} {sha.hexdigest()} {time.monotonic() - start:.3f}", flush=True)
"""
# Connects to ADDRESS:PORT (within 20 s) and sends the file FILE.
TUNNEL_SENDER = r"""
import socket, sys
connection = socket.create_connection((sys.argv[1], int(sys.argv[2])), timeout=20)
with open(sys.argv[3], "rb") as data:
    connection.sendfile(data)
connection.shutdown(socket.SHUT_WR)
connection.recv(1)
"""


def wireguard_row(cat_lab, checks):
    lab, out_dir = cat_lab.lab, cat_lab.out_dir
    source = os.path.join(out_dir, "tunnel-10MB.data")
    sent = random_file(source, TUNNEL_BYTES)
    with wireguard.wireguard(lab, "a", f"{TUNNEL[0]}/24", os.path.join(out_dir, "wg-a.log")) as near, \
            wireguard.wireguard(lab, "b", f"{TUNNEL[1]}/24", os.path.join(out_dir, "wg-b.log")) as far:
        far.configure(WG_B_PORT, near.public_key, f"{TUNNEL[0]}/32")
        near.configure(WG_A_PORT, far.public_key, f"{TUNNEL[1]}/32",
                       endpoint=f"127.0.0.1:{WG_RELAY_PORT}")
        b = cat_lab.cat("b", "b", ["--to", f"127.0.0.1:{WG_B_PORT}", "udp"])
        a = cat_lab.cat("a", "a", ["--listen", f"127.0.0.1:{WG_RELAY_PORT}", "udp"])
        opened = wait_for(lambda: any(is_open_line(line) for line in a.errors())
                          and any(is_open_line(line) for line in b.errors()), 15)
        if not checks.check("both ends say that the path is open", opened):
            return
        receiver = cat_lab.start("tunnel-receiver", "b", [sys.executable, "-c", TUNNEL_RECEIVER,
                                                          TUNNEL[1], str(TUNNEL_PORT)])
        wait_for(lambda: "listening" in lines_of(receiver), 5)
        # a's first packet into the tunnel starts WireGuard's handshake
        # through the relay.
        sender = cat_lab.start("tunnel-sender", "a", [sys.executable, "-c", TUNNEL_SENDER,
                                                      TUNNEL[1], str(TUNNEL_PORT), source])
        ended_with(checks, sender, 0, 40)
        ended_with(checks, receiver, 0, 5)
        got = next((line.split() for line in lines_of(receiver) if line.startswith("received ")),
                   [])
        print(f"through the tunnel: {' '.join(got[1:]) or 'nothing'}")
        checks.check("a TCP connection inside WireGuard carried 10 MB unchanged",
                     got[1:3] == [str(TUNNEL_BYTES), sent])
        received, transmitted = near.transfer()
        print(f"a's WireGuard: {transmitted} bytes sent, {received} received")
        checks.check("a's WireGuard sent at least the 10 MB through the relay",
                     transmitted >= TUNNEL_BYTES)
        for process in (a, b):
            checks.check(f"{process.name} still relays (status {process.status})",
                         process.status is None)
    os.remove(source)


# ---------------------------------------------------------------- no-path

def no_path_row(cat_lab, checks, transport):
    lab = cat_lab.lab
    a = cat_lab.cat("a", "a", ["-w", str(WAIT_SECONDS), transport])
    # a registers first, so that b's registration pairs them at once.
    registered = wait_for(lambda: any(line.startswith("Registering") for line in a.errors())
                          or a.status is not None, 5)
    checks.check("a registers with the server", registered and a.status is None)
    b = cat_lab.cat("b", "b", ["-w", str(WAIT_SECONDS), transport])
    bound_seconds = WAIT_SECONDS + 1
    for process in (a, b):
        status = process.wait(bound_seconds - (time.monotonic() - b.started))
        took = (process.ended - b.started) if process.ended else None
        checks.check(f"{process.name} ends with status 2 within -w plus a second of b's start "
                     f"({'still running' if status is None else f'status {status}'}"
                     f"{f' after {took:.3f} s' if took is not None else ''})", status == 2)
    symmetric_public = lab.public_of("a")
    notice_port = notice_port_of(b, symmetric_public)
    last = b.errors()[-1] if b.errors() else ""
    ports = {int(port) for port in re.findall(
        rf"{re.escape(symmetric_public)}(?::| on port )([0-9]+)", last)}
    other_ports = sorted(ports - {notice_port})
    checks.check(f"b's last line names the symmetric side's address and another port than "
                 f"its notice's {notice_port} ({last})",
                 notice_port is not None and bool(other_ports))
    for process in (a, b):
        errors = process.errors()
        checks.check(f"{process.name}'s last line points to holepunch-netcheck",
                     bool(errors) and "holepunch-netcheck" in errors[-1])


def notice_port_of(process, public):
    """The port of the peer's endpoint as the -v lines first name it."""
    for line in process.errors():
        match = re.search(rf"{re.escape(public)}:([0-9]+)", line)
        if match:
            return int(match.group(1))
    return None


ROWS = {
    "ssh": (TopologyOptions(left="home", right="home"), ssh_row, sshd.TOOLS),
    "bulk": (TopologyOptions(left="home", right="port-restricted"), bulk_row, ()),
    "udp-relay": (TopologyOptions(left="home", right="home"), udp_relay_row, ()),
    "idle-udp": (TopologyOptions(left="home", right="home"), idle_udp_row, ()),
    "wireguard": (TopologyOptions(left="home", right="home"), wireguard_row, wireguard.TOOLS),
    "no-path-udp": (TopologyOptions(left="symmetric", right="restricted"),
                    lambda cat_lab, checks: no_path_row(cat_lab, checks, "udp"), ()),
    "no-path-tcp": (TopologyOptions(left="symmetric", right="restricted"),
                    lambda cat_lab, checks: no_path_row(cat_lab, checks, "tcp"), ()),
}


def cat_row(row, args):
    """Runs one row; 0 when every check holds, else 1."""
    topology, body, _tools = ROWS[row]
    for program in (args.server, args.cat):
        if not os.access(program, os.X_OK):
            raise LabError(f"no program at {program}: build the linux preset, or name the "
                           "programs with --server BIN --cat BIN")
    out_dir = args.out
    shutil.rmtree(out_dir, ignore_errors=True)
    os.makedirs(out_dir)
    checks = Checks()
    with Topology(topology, out_dir) as lab:
        cat_lab = CatLab(lab, args, out_dir)
        try:
            start_server(cat_lab)
            body(cat_lab, checks)
        finally:
            cat_lab.stop_all()
            cat_lab.show_all()
    namespaces, pids = lab.leftovers()
    checks.nothing_left(namespaces, pids, sorted(lab.seen_pids))
    return checks.status()
