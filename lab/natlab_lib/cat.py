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

import os
import re
import shutil
import sys
import time

from . import sshd, wireguard
from .cat_idle import idle_udp_row
from .cat_lab import CatLab, digest, ended_with, lines_of, random_file, start_server, wait_for, \
    wait_open
from .checks import Checks
from .commands import LabError
from .programs import bound
from .run import SOURCE_DIR
from .topology import Topology, TopologyOptions

DEFAULT_CAT = os.path.join(SOURCE_DIR, "build", "linux", "cat", "holepunch-cat")

WAIT_SECONDS = 3  # -w of the no-path rows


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
    if not wait_open(checks, (a, b)):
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
        if not wait_open(checks, (a, b)):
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
    if transport == "tcp":
        # Its connect from another port got through b's router and was closed there: no path.
        last = a.errors()[-1] if a.errors() else ""
        checks.check(f"a's last line says that its connections ended before the peer's hello "
                     f"({last})", "ended at once, before holepunch-cat's hello" in last)
        checks.check("nothing went to either side's standard output",
                     a.output() == b"" and b.output() == b"")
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
