#!/usr/bin/python3
"""holepunch-netcheck over loopback: against coturn, against nothing, against hostile servers.

    netcheck_loopback_test.py NETCHECK [WORDS...]

NETCHECK [WORDS...] is the command that runs the program (the native one, or
the Wine wrapper and netcheck.exe). coturn's turnserver listens on 127.0.0.2
and 127.0.0.3, on a free port and the one after it, and is ended by its pid.
The hostile servers are scripted here, on 127.0.0.10 and up.
Every wait is bounded. Exit 0 when every check holds, 1 when one fails, 77
when turnserver is missing.
"""

import json
import os
import random
import resource
import select
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "lab"))

from natlab_lib import stun  # noqa: E402
from natlab_lib.checks import Checks  # noqa: E402

PRIMARY, SECONDARY = "127.0.0.2", "127.0.0.3"
NOTHING = "127.0.0.4"  # no server here
LIAR, LIAR_OTHER = "127.0.0.5", "127.0.0.6"
SILENT = "127.0.0.7"  # takes datagrams and connections, answers nothing
TCP_ONLY = "127.0.0.8"  # coturn without its UDP listeners
# The scripted servers: HOSTILE is the primary address, HOSTILE_OTHER its
# other address, THIRD a host that a server names but that is none of its own.
HOSTILE, HOSTILE_OTHER, THIRD = "127.0.0.10", "127.0.0.11", "127.0.0.12"
FAKE_PUBLIC = "127.0.0.9"  # the public address that the scripted servers report
COOKIE = 0x2112A442
START_SECONDS = 10.0
RUN_SECONDS = 30.0
CHECK_BOUND_SECONDS = 2.0  # a whole check against a server that answers

checks = Checks()
check = checks.check


def below_ephemeral_ports():
    """The ports under the kernel's ephemeral range, where no socket that binds port 0 or
    connects lands while this suite runs. The black-box suites beside it run clients on
    127.0.0.2 and 127.0.0.3 too; a port of theirs taken from the ephemeral range could be the
    one that coturn binds half a minute after it was found free."""
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as ranges:
            low = int(ranges.read().split()[0])
    except (OSError, ValueError, IndexError):
        low = 32768
    return range(10000, max(low - 1, 10001))


def free_port():
    """A port P with P and P + 1 free for UDP and TCP on every address used here."""
    candidates = below_ephemeral_ports()
    for _ in range(50):
        port = random.choice(candidates)
        try:
            held = []
            for address in (PRIMARY, SECONDARY, LIAR, LIAR_OTHER, SILENT, TCP_ONLY, HOSTILE,
                            HOSTILE_OTHER, THIRD):
                for each in (port, port + 1):
                    for kind in (socket.SOCK_DGRAM, socket.SOCK_STREAM):
                        sock = socket.socket(socket.AF_INET, kind)
                        held.append(sock)
                        sock.bind((address, each))
            return port
        except OSError:
            continue
        finally:
            for sock in held:
                sock.close()
    raise RuntimeError("no free pair of ports on loopback")


def start_coturn(port, work_dir, tcp_only=False):
    """coturn on PRIMARY and SECONDARY, PORT and PORT + 1; or on TCP_ONLY, PORT, TCP alone."""
    name = "coturn-tcp" if tcp_only else "coturn"
    if tcp_only:
        argv = stun.coturn_command((TCP_ONLY,), port, work_dir, udp=False, name=name)
        ready = [("tcp", TCP_ONLY, port)]
    else:
        argv = stun.coturn_command((PRIMARY, SECONDARY), port, work_dir, alternate_port=port + 1,
                                   name=name)
        ready = [(transport, address, each) for address in (PRIMARY, SECONDARY)
                 for each in (port, port + 1) for transport in ("udp", "tcp")]
    log = open(os.path.join(work_dir, f"{name}.log"), "wb")
    process = subprocess.Popen(argv, cwd=work_dir, stdin=subprocess.DEVNULL, stdout=log,
                               stderr=subprocess.STDOUT, start_new_session=True)
    deadline = time.monotonic() + START_SECONDS
    while not stun.all_answer(ready):
        if process.poll() is not None or time.monotonic() > deadline:
            stop(process)
            log.close()
            # The work directory goes with the run: its log is shown here, for the reason.
            with open(log.name, "rb") as written:
                sys.stdout.write(written.read()[-2000:].decode("utf-8", "replace"))
            raise RuntimeError(f"coturn did not come up on port {port} within {START_SECONDS:g} s")
        time.sleep(0.1)
    return process


def stop(process):
    process.terminate()
    try:
        process.wait(timeout=3)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


def run(command, *words, **options):
    started = time.monotonic()
    # The router's port mapping is not looked for: the host's default
    # gateway, where there is one, is not on loopback.
    done = subprocess.run(command + ["--no-port-mapping"] + list(words), capture_output=True,
                          text=True, errors="replace", timeout=RUN_SECONDS, **options)
    return done.returncode, done.stdout, done.stderr, time.monotonic() - started


def run_cpu(command, *words):
    """As run, also the CPU seconds that the command's processes used."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    status, out, err, seconds = run(command, *words)
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = after.ru_utime + after.ru_stime - before.ru_utime - before.ru_stime
    return status, out, err, seconds, cpu


def under_wine(netcheck):
    return any(os.path.basename(word).startswith("wine") for word in netcheck[:1])


def xor_mapped(address, port, transaction):
    packed = socket.inet_aton(address)
    value = struct.unpack("!I", packed)[0] ^ COOKIE
    return struct.pack("!HHBBHI", 0x0020, 8, 0, 1, port ^ (COOKIE >> 16), value)


def answer(transaction, attributes):
    return struct.pack("!HHI", 0x0101, len(attributes), COOKIE) + transaction + attributes


def liar(port, seconds):
    """Answers every Binding request on LIAR:port with three forgeries first and
    the true answer last (mapped 127.0.0.9:1234): one with another id, one from
    another address, one with a broken attribute. Returns the requests seen."""
    main = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    main.bind((LIAR, port))
    other = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    other.bind((LIAR_OTHER, port))
    deadline = time.monotonic() + seconds
    seen = 0
    try:
        while time.monotonic() < deadline:
            ready, _, _ = select.select([main], [], [], max(0.0, deadline - time.monotonic()))
            if not ready:
                continue
            data, sender = main.recvfrom(2048)
            if len(data) < 20 or data[:2] != b"\x00\x01":
                continue
            seen += 1
            transaction = data[8:20]
            wrong_id = bytes([transaction[0] ^ 1]) + transaction[1:]
            main.sendto(answer(wrong_id, xor_mapped("127.0.0.66", 1, wrong_id)), sender)
            other.sendto(answer(transaction, xor_mapped("127.0.0.67", 2, transaction)), sender)
            broken = struct.pack("!HHBBH", 0x0020, 4, 0, 1, 3)  # an address attribute cut short
            main.sendto(answer(transaction, broken), sender)
            main.sendto(answer(transaction, xor_mapped("127.0.0.9", 1234, transaction)), sender)
    finally:
        main.close()
        other.close()
    return seen


TEXT_LINES = ["A UDP or TCP punch from here ", "Server 1: ", "UDP local endpoint: ",
              "UDP public endpoint: ", "UDP mapping: ", "UDP filtering: ", "Hairpinning: ",
              "Two hosts behind this NAT: ", "TCP local endpoint: ", "TCP public endpoint: ",
              "TCP mapping: ", "Verdict, UDP punch: ", "Verdict, TCP punch: ",
              "Verdict, two hosts behind this NAT: "]


def against_coturn(netcheck, port):
    server = f"{PRIMARY}:{port}"
    status, out, err, seconds = run(netcheck, "--json", server)
    check(f"against coturn: status 0 ({status}; {err.strip()})", status == 0)
    check(f"against coturn: the check ends within {CHECK_BOUND_SECONDS:g} s ({seconds:.3f} s)",
          seconds < CHECK_BOUND_SECONDS)
    try:
        report = json.loads(out)
    except ValueError:
        check(f"against coturn: one JSON object ({out!r})", False)
        return
    udp, tcp, verdict = report["udp"], report["tcp"], report["verdict"]
    first = report["servers"][0]
    check(f"the server is as named, with coturn's other address ({first})",
          first["name"] == server and first["udp"] == "answered" and first["tcp"] == "answered"
          and first["other_address"] == f"{SECONDARY}:{port + 1}"
          and first["other_address_from"] == "OTHER-ADDRESS")
    # On loopback nothing translates: the public endpoint is the local one,
    # anything may answer, and a datagram to oneself comes back.
    check(f"udp: no translation ({udp['local']} is {udp['public']}, mapping {udp['mapping']})",
          udp["public"] == udp["local"] and udp["mapping"] == "none" and udp["port_kept"])
    check(f"udp: every address and port may answer (filtering {udp['filtering']})",
          udp["filtering"] == "eif")
    check(f"udp: every mapping test was answered ({udp['mapped']})", None not in udp["mapped"])
    check(f"hairpinning and the meeting of two sockets ({udp['hairpin']}, {udp['meet']})",
          udp["hairpin"] == "yes" and udp["meet"] == "yes")
    check(f"tcp: no translation, three connections from one port ({tcp})",
          tcp["answered"] and tcp["public"] == tcp["local"] and tcp["mapping"] == "none"
          and len(set(tcp["mapped"])) == 1 and None not in tcp["mapped"])
    # The sockets here meet, but this host holds its public address itself:
    # another host at that address would not be reached.
    check(f"verdict: both punches reach independent peers; two hosts at this address do not meet"
          f" ({verdict})",
          verdict["udp_punch"] == "independent-peers"
          and verdict["tcp_punch"] == "independent-peers" and verdict["same_nat"] == "no")

    status, out, err, _ = run(netcheck, server, f"{SECONDARY}:{port}")
    lines = out.splitlines()
    expected = TEXT_LINES[:2] + ["Server 2: "] + TEXT_LINES[2:]
    check(f"text: status 0 and the lines in their order ({len(lines)} lines)",
          status == 0 and len(lines) == len(expected)
          and all(line.startswith(prefix) for line, prefix in zip(lines, expected)))
    check("text: UDP mapping and filtering in words",
          "UDP mapping: none, the public endpoint is the local one (no NAT)" in lines
          and "UDP filtering: endpoint-independent" in lines)
    # The two sockets here met, but only inside this host: both the meeting
    # line and the verdict give the address this host holds itself as the
    # reason, and neither says that their datagrams did not come through.
    meeting = [line for line in lines if line.startswith(("Two hosts behind this NAT: ",
                                                          "Verdict, two hosts behind this NAT: "))]
    check(f"text: two hosts cannot meet for the address this host holds itself ({meeting})",
          len(meeting) == 2
          and meeting[0].startswith("Two hosts behind this NAT: two sockets here meet at their "
                                    "public endpoints, but only inside this host")
          and meeting[1].startswith("Verdict, two hosts behind this NAT: cannot meet: this host "
                                    "holds its public address itself")
          and not any("do not come through" in line for line in meeting))

    status, out, _, _ = run(netcheck, "--json", "--no-tcp", server)
    check("--no-tcp: no TCP test", status == 0 and json.loads(out)["tcp"] is None)


def against_nothing(netcheck, port):
    timeout = 0.3
    status, out, err, seconds = run(netcheck, "--timeout", str(timeout), f"{NOTHING}:{port}")
    bound = 2 * timeout + 1.0
    check(f"no server: status 2 ({status})", status == 2)
    check(f"no server: within twice the time-out and a second ({seconds:.3f} s < {bound:g} s)",
          seconds < bound)
    check(f"no server: a clear error on standard error ({err.strip()})",
          "no server answered over UDP or TCP within 0.30 s per request" in err)
    check("no server: the report still says so",
          "UDP public endpoint: unknown (no server answered over UDP)" in out)
    check("no server: the TCP connection reads refused, not as made",
          "TCP public endpoint: unknown (the connection was refused)" in out)


def against_silence(netcheck, port):
    """A server that takes the datagrams and the TCP connection and never answers."""
    timeout = 0.3
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as udp, \
            socket.socket(socket.AF_INET, socket.SOCK_STREAM) as tcp:
        udp.bind((SILENT, port))
        tcp.bind((SILENT, port))
        tcp.listen(8)
        status, out, err, seconds = run(netcheck, "--timeout", str(timeout), f"{SILENT}:{port}")
    # UDP waits one time-out, then the TCP connection (made by the kernel) one more.
    bound = 2 * timeout + 1.0
    check(f"silent server: status 2 ({status})", status == 2)
    check(f"silent server: within twice the time-out and a second ({seconds:.3f} s < {bound:g} s)",
          seconds < bound)
    check(f"silent server: the error says so ({err.strip()})", "no server answered" in err)
    check("silent server: TCP reported without an answer in time",
          "TCP public endpoint: unknown (no answer in time)" in out)


def tcp_only(netcheck, port, work_dir):
    """No UDP answer from either server, and only the second takes TCP: the TCP test falls
    back to the second server and reports its public endpoint."""
    coturn = start_coturn(port, work_dir, tcp_only=True)
    try:
        status, out, err, _ = run(netcheck, "--json", "--timeout", "0.3", f"{NOTHING}:{port}",
                                  f"{TCP_ONLY}:{port}")
    finally:
        stop(coturn)
    report = json.loads(out) if status == 0 else None
    check(f"tcp only: status 0 ({status}; {err.strip()})", report is not None)
    if report:
        first, second = report["servers"]
        tcp = report["tcp"]
        check(f"tcp only: no UDP answer, TCP from the second server ({first['tcp']}, {second['tcp']})",
              not report["udp"]["answered"] and first["tcp"] == "no answer"
              and second["tcp"] == "answered")
        check(f"tcp only: the public endpoint, and no mapping from one address ({tcp})",
              tcp["answered"] and tcp["public"] == tcp["local"] and tcp["mapping"] == "none")


def started_name(netcheck):
    """The name that the program calls itself: the one it was started as, without its folder
    (netcheck in the build tree, netcheck.exe under Wine)."""
    return os.path.basename(netcheck[-1])


def usage_errors(netcheck):
    name = started_name(netcheck)
    for words in ([], ["--bogus", PRIMARY], [f"{PRIMARY}:0"], ["--timeout", "0", PRIMARY],
                  ["--timeout", "0.01", PRIMARY], ["--timeout", "9" * 20, PRIMARY],
                  ["a", "b", "c"], ["no-such-host.invalid"], ["127.0.0.1 junk"],
                  ["st\udcfcn.example"], ["--peer", "/nonexistent/report.json", PRIMARY],
                  # Addresses that name no single host, as servers and as gateways.
                  ["0.0.0.0"], ["255.255.255.255"], ["224.0.0.1"], ["240.0.0.1:3478"],
                  [PRIMARY, "239.1.2.3"], ["--gateway", "0.0.0.0", PRIMARY],
                  ["--gateway", "224.0.0.1", PRIMARY], ["--gateway", "255.255.255.255", PRIMARY]):
        status, out, err, _ = run(netcheck, *words)
        check(f"{' '.join(words) or 'no argument'}: status 1, the reason on standard error",
              status == 1 and err.startswith(f"{name}: ") and out == "")
    status, out, _, _ = run(netcheck, "--help")
    check("--help: the usage on standard output, status 0",
          status == 0 and out.startswith(f"Usage: {name} [options] SERVER[:PORT]"))
    status, out, _, _ = run(netcheck, "--version")
    check(f"--version: status 0 ({out.strip()})", status == 0 and out.startswith(f"{name} 0."))
    if under_wine(netcheck):
        return
    # Started under another name, from a folder written either way: the usage, the errors and
    # the version give that name alone.
    for started_as, shown in (("/usr/bin/holepunch-netcheck", "holepunch-netcheck"),
                              ("C:\\Tools\\nc.exe", "nc.exe"), ("nc", "nc")):
        lines = []
        for words in (["--bogus"], ["--version"]):
            done = subprocess.run([started_as, *words], executable=netcheck[0], capture_output=True,
                                  text=True, timeout=RUN_SECONDS)
            lines.append((done.stdout + done.stderr).splitlines()[:2])
        check(f"started as {started_as}: called {shown} ({lines})",
              lines[0] == [f"{shown}: unknown option --bogus", f"Usage: {shown} [options] "
                           "SERVER[:PORT] [SERVER2[:PORT]]"]
              and lines[1][0].startswith(f"{shown} 0."))


def against_liar(netcheck, port):
    import threading
    result = {}
    server = threading.Thread(target=lambda: result.update(seen=liar(port, 5.0)))
    server.start()
    time.sleep(0.2)  # the liar binds at once; this only orders the start
    status, out, err, _ = run(netcheck, "--json", "--no-tcp", "--timeout", "0.5", f"{LIAR}:{port}")
    server.join()
    # One plain server: the public endpoint, but no verdict (status 3).
    report = json.loads(out) if status == 3 else None
    check(f"liar: status 3 ({status}; {err.strip()}), requests seen: {result.get('seen')}",
          report is not None)
    if report:
        check(f"liar: only the answer with the right id, from the address asked, well formed "
              f"counts ({report['udp']['public']})", report["udp"]["public"] == "127.0.0.9:1234")


# Scripted servers: a STUN server written for one row, on loopback.

def attribute(kind, value):
    return struct.pack("!HH", kind, len(value)) + value + b"\0" * (-len(value) % 4)


def address_value(address, port):
    return struct.pack("!BBH", 0, 1, port) + socket.inet_aton(address)


def success(transaction, mapped, other=None, extra=b""):
    attributes = xor_mapped(mapped[0], mapped[1], transaction)
    if other is not None:
        attributes += attribute(0x802C, address_value(*other))
    return answer(transaction, attributes + extra)


def error_answer(transaction, code):
    attributes = attribute(0x0009, struct.pack("!HBB", 0, code // 100, code % 100) + b"Unknown")
    return struct.pack("!HHI", 0x0111, len(attributes), COOKIE) + transaction + attributes


def request_attributes(data):
    """The attributes of a Binding request, {type: value}; None for anything else."""
    if len(data) < 20 or data[:2] != b"\x00\x01" or struct.unpack("!I", data[4:8])[0] != COOKIE:
        return None
    found, at = {}, 20
    while at + 4 <= len(data):
        kind, length = struct.unpack("!HH", data[at:at + 4])
        found[kind] = data[at + 4:at + 4 + length]
        at += 4 + length + (-length % 4)
    return found


def change_flags(attributes):
    value = attributes.get(0x0003, b"\0\0\0\0")
    return struct.unpack("!I", value)[0] if len(value) == 4 else 0


class Scripted:
    """UDP sockets and TCP listeners at the endpoints given; every Binding request that
    arrives over UDP goes to on_udp(server, endpoint, data, attributes, sender), every TCP
    connection to on_tcp(server, endpoint, connection) on a thread of its own. Each
    request is recorded in `requests` as (seconds, endpoint, transaction, attributes,
    sender), each connection in `connections`. Runs until the with block ends."""

    def __init__(self, udp=(), tcp=(), on_udp=None, on_tcp=None):
        self.udp = {}
        self.tcp = {}
        self.on_udp, self.on_tcp = on_udp, on_tcp
        self.requests, self.connections = [], []
        self.started = time.monotonic()
        self.stopping = threading.Event()
        self.threads = []
        for endpoint in udp:
            sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            sock.bind(endpoint)
            self.udp[endpoint] = sock
        for endpoint in tcp:
            sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            sock.bind(endpoint)
            sock.listen(8)
            self.tcp[endpoint] = sock

    def send(self, endpoint, data, to):
        try:
            self.udp[endpoint].sendto(data, to)
        except OSError:
            pass

    def _serve(self):
        watched = {sock: endpoint for endpoint, sock in self.udp.items()}
        watched.update({sock: endpoint for endpoint, sock in self.tcp.items()})
        while not self.stopping.is_set():
            ready, _, _ = select.select(list(watched), [], [], 0.05)
            for sock in ready:
                endpoint = watched[sock]
                if sock.type == socket.SOCK_STREAM:
                    connection, _ = sock.accept()
                    self.connections.append((time.monotonic() - self.started, endpoint))
                    self._start(self._serve_connection, endpoint, connection)
                    continue
                data, sender = sock.recvfrom(4096)
                attributes = request_attributes(data)
                if attributes is None:
                    continue
                self.requests.append((time.monotonic() - self.started, endpoint, data[8:20],
                                      attributes, sender))
                if self.on_udp:
                    self.on_udp(self, endpoint, data, attributes, sender)

    def _serve_connection(self, endpoint, connection):
        with connection:
            if self.on_tcp:
                try:
                    self.on_tcp(self, endpoint, connection)
                except OSError:
                    pass
            else:
                self.stopping.wait(RUN_SECONDS)

    def _start(self, target, *arguments):
        thread = threading.Thread(target=target, args=arguments, daemon=True)
        thread.start()
        self.threads.append(thread)

    def __enter__(self):
        self._start(self._serve)
        return self

    def __exit__(self, *_):
        self.stopping.set()
        for thread in self.threads:
            thread.join(timeout=5)
        for sock in list(self.udp.values()) + list(self.tcp.values()):
            sock.close()


def answer_plainly(mapped=None, other=None):
    """on_udp for a server that answers every request from where it arrived, with the
    sender's endpoint (or MAPPED) and OTHER-ADDRESS OTHER; it ignores CHANGE-REQUEST."""
    def respond(server, endpoint, data, attributes, sender):
        server.send(endpoint, success(data[8:20], mapped or sender, other), sender)
    return respond


def report_of(what, status, out, err, statuses=(0, 3)):
    try:
        report = json.loads(out) if status in statuses else None
    except ValueError:
        report = None
    check(f"{what}: status in {statuses} with one JSON object ({status}; {err.strip()})",
          report is not None)
    return report


def tcp_streamer(netcheck, port):
    """A server that answers nothing with the right id: over UDP a flood of answers with
    other ids for each request, over TCP a stream of them. The time-out ends each UDP
    request, the first message of another transaction ends the TCP connection, and the wait
    costs no CPU."""
    timeout = 0.5

    def flood(server, endpoint, data, attributes, sender):
        wrong = bytes([data[8] ^ 1]) + data[9:20]
        for _ in range(100):
            server.send(endpoint, success(wrong, sender), sender)

    def stream(server, endpoint, connection):
        connection.recv(64)
        wrong = os.urandom(12)
        message = success(wrong, ("127.0.0.66", 1)) * 50
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and not server.stopping.is_set():
            connection.sendall(message)

    where = (HOSTILE, port)
    with Scripted(udp=[where], tcp=[where], on_udp=flood, on_tcp=stream):
        status, out, err, seconds, cpu = run_cpu(netcheck, "--timeout", str(timeout),
                                                 f"{HOSTILE}:{port}")
    bound = 2 * timeout + 1.0
    check(f"streaming server: status 2 ({status}; {err.strip()})", status == 2)
    check(f"streaming server: within a time-out for UDP and one for TCP, and a second"
          f" ({seconds:.3f} s < {bound:g} s)", seconds < bound)
    check("streaming server: TCP stops at the first message of another transaction",
          "TCP public endpoint: unknown (the server answered another transaction)" in out)
    if not under_wine(netcheck):
        check(f"streaming server: the CPU time stays below the wall time ({cpu:.3f} s)",
              cpu < bound)


def tcp_answer_in_pieces(netcheck, port):
    """A TCP answer that arrives in two pieces, 10 bytes of its header and, 100 ms later,
    the rest: read whole, the mapping taken (in the sanitizer build, no read past the
    header's buffer)."""
    def in_pieces(server, endpoint, connection):
        request = connection.recv(64)
        message = success(request[8:20], (FAKE_PUBLIC, 1234))
        connection.sendall(message[:10])
        time.sleep(0.1)
        connection.sendall(message[10:])
        server.stopping.wait(RUN_SECONDS)

    where = (HOSTILE, port)
    with Scripted(udp=[where], tcp=[where], on_udp=answer_plainly(), on_tcp=in_pieces):
        status, out, err, _ = run(netcheck, "--json", "--timeout", "0.5", f"{HOSTILE}:{port}")
    report = report_of("TCP answer in pieces", status, out, err)
    if report:
        tcp = report["tcp"]
        check(f"TCP answer in pieces: taken whole ({tcp['answered']}, {tcp['public']},"
              f" {tcp['mapping_note']})",
              tcp["answered"] and tcp["public"] == f"{FAKE_PUBLIC}:1234")


def tcp_answers(netcheck, port):
    """What a TCP server sends back on the connection, each over UDP beside a plain answer:
    every answer that is not ours ends the connection at once, with its reason."""
    def with_our_id(message_of):
        def respond(server, endpoint, connection):
            request = connection.recv(64)
            connection.sendall(message_of(request[8:20]))
            server.stopping.wait(RUN_SECONDS)
        return respond
    rows = (
        # Our id, a success without any address.
        ("a malformed answer with our id", with_our_id(lambda t: answer(t, b"")),
         "the server's answer was malformed"),
        ("another transaction's answer",
         with_our_id(lambda t: success(bytes([t[0] ^ 1]) + t[1:], (FAKE_PUBLIC, 1234))),
         "the server answered another transaction"),
    )
    where = (HOSTILE, port)
    timeout = 3.0
    for what, respond, note in rows:
        with Scripted(udp=[where], tcp=[where], on_udp=answer_plainly(), on_tcp=respond):
            status, out, err, seconds = run(netcheck, "--json", "--timeout", str(timeout),
                                            f"{HOSTILE}:{port}")
        report = report_of(f"TCP: {what}", status, out, err)
        if report:
            tcp = report["tcp"]
            check(f"TCP: {what}: no mapping, and why ({tcp['answered']}: {tcp['mapping_note']})",
                  not tcp["answered"] and tcp["mapping_note"] == note)
        # Nothing else here waits: the UDP tests end at their answers.
        check(f"TCP: {what}: not waited on to the time-out ({seconds:.3f} s < {timeout:g} s)",
              seconds < timeout)


def unchanged_answers(netcheck, port):
    """A server that names an other address but answers CHANGE-REQUEST from its primary
    endpoint: with error 420, or as a plain request. The filtering is then unknown."""
    other = (HOSTILE_OTHER, port + 1)
    endpoints = [(HOSTILE, port), (HOSTILE_OTHER, port), other]
    for refusal in ("error 420", "plain answer"):
        def respond(server, endpoint, data, attributes, sender, refusal=refusal):
            if change_flags(attributes) and refusal == "error 420":
                server.send(endpoint, error_answer(data[8:20], 420), sender)
            else:
                server.send(endpoint, success(data[8:20], sender, other), sender)
        with Scripted(udp=endpoints, on_udp=respond):
            status, out, err, _ = run(netcheck, "--json", "--no-tcp", "--timeout", "0.5",
                                      f"{HOSTILE}:{port}")
        report = report_of(f"CHANGE-REQUEST answered from the primary ({refusal})", status, out,
                           err)
        if report:
            udp = report["udp"]
            expected_error = 420 if refusal == "error 420" else None
            check(f"CHANGE-REQUEST answered from the primary ({refusal}): filtering unknown,"
                  f" and why ({udp['filtering']}, {udp['filtering_error']},"
                  f" {udp['filtering_note']})",
                  udp["filtering"] == "unknown" and udp["filtering_error"] == expected_error
                  and udp["filtering_note"] is not None)


def unusable_other_addresses(netcheck, port):
    """OTHER-ADDRESS on the primary's own address, or naming no unicast host: not used, and
    nothing is sent to it. The server answers a CHANGE-REQUEST from the endpoint it named
    where it can, as a liar would."""
    for other in ((HOSTILE, port + 1), ("0.0.0.0", port + 1), ("255.255.255.255", port + 1),
                  ("224.0.0.1", port + 1)):
        endpoints = [(HOSTILE, port), (HOSTILE, port + 1)]

        def respond(server, endpoint, data, attributes, sender, other=other):
            source = other if change_flags(attributes) and other in server.udp else endpoint
            server.send(source, success(data[8:20], sender, other), sender)
        with Scripted(udp=endpoints, on_udp=respond) as server:
            status, out, err, _ = run(netcheck, "--json", "--no-tcp", "--timeout", "0.3",
                                      f"{HOSTILE}:{port}")
            sent_there = [r for r in server.requests if r[1] == other]
        report = report_of(f"OTHER-ADDRESS {other[0]}:{other[1]}", status, out, err)
        if report:
            first, udp = report["servers"][0], report["udp"]
            check(f"OTHER-ADDRESS {other[0]}:{other[1]}: not used, and why"
                  f" ({first.get('other_address_unusable')})",
                  first["other_address"] == f"{other[0]}:{other[1]}"
                  and first.get("other_address_unusable") is not None)
            check(f"OTHER-ADDRESS {other[0]}:{other[1]}: filtering unknown, nothing sent there"
                  f" ({udp['filtering']}, {len(sent_there)} requests)",
                  udp["filtering"] == "unknown" and not sent_there)


def destinations_compared_with_themselves(netcheck, port):
    """A server that reports a public endpoint of its own making, one per destination
    address (a NAT that maps by address): named twice, or as two servers on one address,
    it is one destination address, and the mapping is unknown, not independent."""
    def by_address(server, endpoint, data, attributes, sender):
        mapped = (FAKE_PUBLIC, 20000 + int(endpoint[0].rsplit(".", 1)[1]))
        server.send(endpoint, success(data[8:20], mapped), sender)
    with Scripted(udp=[(HOSTILE, port), (HOSTILE, port + 1)], on_udp=by_address):
        for servers, why in (([f"{HOSTILE}:{port}", f"{HOSTILE}:{port}"], "one address and port"),
                             ([f"{HOSTILE}:{port}", f"{HOSTILE}:{port + 1}"], "share one address")):
            status, out, err, _ = run(netcheck, "--json", "--no-tcp", "--timeout", "0.3",
                                      *servers)
            report = report_of(f"servers {' and '.join(servers)}", status, out, err)
            if report:
                udp, verdict = report["udp"], report["verdict"]
                check(f"servers {' and '.join(servers)}: mapping unknown ({udp['mapping']},"
                      f" {udp['mapping_note']}), verdict unknown ({verdict['udp_punch']})",
                      udp["mapping"] == "unknown" and why in (udp["mapping_note"] or "")
                      and verdict["udp_punch"] == "unknown")


def other_address_answers(netcheck, port):
    """An other address that answers only in part: what it leaves unanswered, or answers with
    an error, is unknown, with the reason, and is never read as a mapping or a filter."""
    other = (HOSTILE_OTHER, port + 1)
    plain = answer_plainly(mapped=(FAKE_PUBLIC, 1234), other=other)

    def silent(server, endpoint, data, attributes, sender):
        # What it would send from its other address or port is lost.
        if not change_flags(attributes):
            plain(server, endpoint, data, attributes, sender)

    def error_from_other_port_1(server, endpoint, data, attributes, sender):
        if change_flags(attributes):
            return
        if endpoint == (HOSTILE_OTHER, port):
            server.send(endpoint, error_answer(data[8:20], 400), sender)
        else:
            plain(server, endpoint, data, attributes, sender)

    def other_port_2_silent(server, endpoint, data, attributes, sender):
        if endpoint != other and not change_flags(attributes):
            plain(server, endpoint, data, attributes, sender)

    rows = (
        # The other address's requests never arrive: its endpoints are not bound.
        ("silent other address", silent, [(HOSTILE, port)],
         {"mapping": ("unknown", "other address"), "filtering": ("unknown", "other address")}),
        # A2:p1 answers the mapping request with an error: no mapping seen there.
        ("error from the other address", error_from_other_port_1,
         [(HOSTILE, port), (HOSTILE_OTHER, port), other],
         {"mapping": ("unknown", "other address")}),
        # A2:p1 answers, A2:p2 is silent and so are the CHANGE-REQUESTs: the
        # mapping socket has no answer from the other address and port.
        ("other address and port silent", other_port_2_silent,
         [(HOSTILE, port), (HOSTILE_OTHER, port), other],
         {"filtering": ("unknown", "other address and port")}),
    )
    for what, respond, endpoints, expected in rows:
        with Scripted(udp=endpoints, on_udp=respond):
            status, out, err, _ = run(netcheck, "--json", "--no-tcp", "--timeout", "0.3",
                                      f"{HOSTILE}:{port}")
        report = report_of(what, status, out, err)
        if not report:
            continue
        udp = report["udp"]
        for kind, (value, note) in expected.items():
            check(f"{what}: {kind} {value} ({udp[kind]}: {udp[kind + '_note']})",
                  udp[kind] == value and note in (udp[kind + "_note"] or ""))


def third_host_traffic(netcheck, port):
    """What a server can make netcheck send to a host of its choosing (as other address
    and as public endpoint, on loopback from a server on loopback, as allowed): counted at
    the third host, which takes datagrams and connections and answers nothing. The
    figures go to the page's SECURITY CONSIDERATIONS."""
    primary, other = (HOSTILE, port), (THIRD, port + 1)
    third = [(THIRD, port), other]

    def respond(server, endpoint, data, attributes, sender):
        # The public endpoint that it reports is the third host's too.
        if endpoint == primary:
            server.send(endpoint, success(data[8:20], (THIRD, port), other), sender)

    def respond_tcp(server, endpoint, connection):
        request = connection.recv(64)
        if endpoint == primary:
            connection.sendall(success(request[8:20], connection.getpeername()))
        server.stopping.wait(RUN_SECONDS)
    with Scripted(udp=[primary] + third, tcp=[primary] + third, on_udp=respond,
                  on_tcp=respond_tcp) as server:
        status, _, err, _ = run(netcheck, "--json", f"{HOSTILE}:{port}")
        datagrams = sum(1 for r in server.requests if r[1][0] == THIRD)
        connections = sum(1 for c in server.connections if c[1][0] == THIRD)
    print(f"a third host named as other address and public endpoint gets {datagrams} datagrams and"
          f" {connections} TCP connections at the default time-out")
    # Two mapping requests to the other address, the hairpin and two meeting
    # requests to the public endpoint: each sent at most four times in 1 s.
    check(f"third host: at most 20 datagrams and 2 connections ({datagrams}, {connections};"
          f" status {status}, {err.strip()})", datagrams <= 20 and connections <= 2)


def peer_files(netcheck, port):
    """--peer FILE: a report of up to 64 KiB is taken; a longer one, a directory and a pipe
    with no writer are refused at once, status 1, before anything is sent."""
    report = ('{"udp": {"public": "203.0.113.2:4000", "mapping": "eim", "filtering": "eif"},'
              ' "tcp": null, "verdict": {"same_nat": "no"}}')
    work = tempfile.mkdtemp(prefix="netcheck-peer.")
    rows = [("a report of exactly 64 KiB", "exact.json", 65536, True),
            ("a report of 64 KiB and a byte", "long.json", 65537, False),
            ("a directory", "directory", None, False)]
    if not under_wine(netcheck):
        rows.append(("a pipe with no writer", "fifo", "fifo", False))
    try:
        with Scripted(udp=[(HOSTILE, port)], on_udp=answer_plainly()) as server:
            for what, name, size, taken in rows:
                path = os.path.join(work, name)
                if size == "fifo":
                    os.mkfifo(path)
                elif size is None:
                    os.mkdir(path)
                else:
                    with open(path, "w") as file:
                        file.write(report.ljust(size))
                asked = len(server.requests)
                words = ["--no-port-mapping", "--no-tcp", "--timeout", "0.2", "--peer", path,
                         f"{HOSTILE}:{port}"]
                try:
                    done = subprocess.run(netcheck + words, capture_output=True, text=True,
                                          errors="replace", timeout=10)
                except subprocess.TimeoutExpired:
                    check(f"--peer {what}: ends (it waited 10 s)", False)
                    continue
                if taken:
                    check(f"--peer {what}: taken ({done.returncode}; {done.stderr.strip()})",
                          done.returncode != 1 and "peer" not in done.stderr)
                else:
                    check(f"--peer {what}: status 1, why, nothing sent ({done.returncode};"
                          f" {done.stderr.strip()})",
                          done.returncode == 1 and "peer's report" in done.stderr
                          and done.stdout == "" and len(server.requests) == asked)
    finally:
        shutil.rmtree(work, ignore_errors=True)


def out_of_sockets(netcheck, port):
    """Too few descriptors for the check's sockets: status 1 with the reason, not blamed on
    the servers, and no report. Native only: a Wine program's descriptors are its
    server's."""
    if under_wine(netcheck):
        print("skipped under Wine: descriptor limits (out of sockets)")
        return
    with Scripted(udp=[(HOSTILE, port)], on_udp=answer_plainly()):
        for limit in (6, 8):
            def limited(limit=limit):
                resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit))
            status, out, err, _ = run(netcheck, "--no-tcp", "--timeout", "0.3",
                                      f"{HOSTILE}:{port}", preexec_fn=limited)
            check(f"{limit} descriptors: status 1, the reason on standard error, no report"
                  f" ({status}; {err.strip()})",
                  status == 1 and "socket" in err and "no server answered" not in err
                  and out == "")


def unwritable_report(netcheck, port):
    """A report that cannot be written (a full device, a closed standard output, a reader
    gone) is status 1 with a line on standard error."""
    words = ["--no-port-mapping", "--no-tcp", "--timeout", "0.2", f"{HOSTILE}:{port}"]
    with Scripted(udp=[(HOSTILE, port)], on_udp=answer_plainly()):
        with open("/dev/full", "w") as full:
            done = subprocess.run(netcheck + words, stdout=full, stderr=subprocess.PIPE,
                                  text=True, timeout=RUN_SECONDS)
        check(f"standard output on /dev/full: status 1 and why ({done.returncode};"
              f" {done.stderr.strip()})",
              done.returncode == 1 and "cannot write the report" in done.stderr)
        if not under_wine(netcheck):
            done = subprocess.run(["sh", "-c", 'exec "$@" >&-', "x"] + netcheck + words,
                                  stderr=subprocess.PIPE, text=True, timeout=RUN_SECONDS)
            check(f"standard output closed: status 1 and why ({done.returncode};"
                  f" {done.stderr.strip()})",
                  done.returncode == 1 and "standard output" in done.stderr)
        read_end, write_end = os.pipe()
        os.close(read_end)
        try:
            done = subprocess.run(netcheck + words, stdout=write_end, stderr=subprocess.PIPE,
                                  text=True, timeout=RUN_SECONDS)
        finally:
            os.close(write_end)
        check(f"reader gone: status 1 and why ({done.returncode}; {done.stderr.strip()})",
              done.returncode == 1 and "cannot write the report" in done.stderr)


def retransmission_schedule(netcheck, port):
    """A silent server receives each request at 0, 100, 300 and 700 ms of a one-second
    time-out (each gap from half to two and a half times 100, 200 and 400 ms, for a
    loaded machine)."""
    with Scripted(udp=[(HOSTILE, port)]) as server:
        status, _, err, _ = run(netcheck, "--no-tcp", "--timeout", "1", f"{HOSTILE}:{port}")
        requests = list(server.requests)
    check(f"silent server: status 2 ({status}; {err.strip()})", status == 2)
    by_id = {}
    for seconds, _, transaction, _, _ in requests:
        by_id.setdefault(transaction, []).append(seconds)
    gaps = [[round((b - a) * 1000) for a, b in zip(times, times[1:])] for times in by_id.values()]
    check(f"silent server: three requests, each sent at 0, 100, 300 and 700 ms"
          f" (gaps in ms: {gaps})",
          len(gaps) == 3 and all(len(each) == 3 and all(0.5 * want <= got <= 2.5 * want
                                                        for got, want in zip(each, (100, 200, 400)))
                                 for each in gaps))


def forged_and_oversized(netcheck, port):
    """Before each true answer, a forged one with the right id from the server's address
    but another port, and a 1,500-byte datagram: both dropped, the answer taken. Over TCP,
    an answer that announces 4,000 bytes is refused unread."""
    def respond(server, endpoint, data, attributes, sender):
        transaction = data[8:20]
        server.send((HOSTILE, port + 1), success(transaction, ("127.0.0.66", 1)), sender)
        server.send(endpoint, b"\0" * 1500, sender)
        server.send(endpoint, success(transaction, (FAKE_PUBLIC, 1234)), sender)

    def oversized(server, endpoint, connection):
        request = connection.recv(64)
        padding = attribute(0x8001, b"\0" * 3964)
        message = success(request[8:20], (FAKE_PUBLIC, 1234), extra=padding)
        assert len(message) == 4000
        connection.sendall(message)
        server.stopping.wait(RUN_SECONDS)

    where = (HOSTILE, port)
    with Scripted(udp=[where, (HOSTILE, port + 1)], tcp=[where], on_udp=respond,
                  on_tcp=oversized):
        status, out, err, _ = run(netcheck, "--json", "--timeout", "0.5", f"{HOSTILE}:{port}")
    report = report_of("forged, oversized", status, out, err)
    if report:
        check(f"a forged answer from another port and a 1,500-byte datagram are dropped"
              f" ({report['udp']['public']})", report["udp"]["public"] == f"{FAKE_PUBLIC}:1234")
        tcp = report["tcp"]
        check(f"a TCP answer of 4,000 bytes is refused ({tcp['answered']}: {tcp['mapping_note']})",
              not tcp["answered"] and "not a STUN answer" in (tcp["mapping_note"] or ""))


def lifetime_schedule(netcheck, port):
    """A server that answers each lifetime probe 6 s late, and none after 10 s of idle time,
    against a 7 s time-out: the probes still leave at 0, 5 and 10 s, the test ends a
    time-out after the last, and the report says what was seen."""
    timeout, delay = 7, 6.0

    def respond(server, endpoint, data, attributes, sender):
        transaction = data[8:20]
        response_port = attributes.get(0x0027)
        if response_port is None:
            server.send(endpoint, success(transaction, sender), sender)
            return
        probes = [r[0] for r in server.requests if 0x0027 in r[3]]
        if probes[-1] - probes[0] > 8:
            return
        to = (sender[0], struct.unpack("!H", response_port[:2])[0])
        threading.Timer(delay, server.send, (endpoint, success(transaction, sender), to)).start()

    with Scripted(udp=[(HOSTILE, port)], on_udp=respond) as server:
        status, out, err, seconds = run(netcheck, "--json", "--no-tcp", "--lifetime", "--timeout",
                                        str(timeout), f"{HOSTILE}:{port}")
        first_sends = {}
        for seconds_in, _, transaction, attributes, _ in server.requests:
            if 0x0027 in attributes:
                first_sends.setdefault(transaction, seconds_in)
    probes = sorted(first_sends.values())
    offsets = [round(t - probes[0], 2) for t in probes] if probes else []
    check(f"lifetime: probes at 0, 5 and 10 s whatever the answers take ({offsets})",
          len(offsets) == 3 and abs(offsets[1] - 5) < 0.7 and abs(offsets[2] - 10) < 0.7)
    bound = timeout + 10 + timeout + 3
    check(f"lifetime: ends a time-out after the last probe ({seconds:.1f} s < {bound} s)",
          seconds < bound)
    report = report_of("lifetime", status, out, err)
    if report:
        check(f"lifetime: at least 5 s, less than 10 s ({report['udp']['lifetime']})",
              report["udp"]["lifetime"]["at_least_seconds"] == 5
              and report["udp"]["lifetime"]["less_than_seconds"] == 10)


def main():
    if len(sys.argv) < 2:
        print(__doc__)
        return 2
    netcheck = sys.argv[1:]
    if shutil.which("turnserver") is None:
        print("skipped: no turnserver (scripts/install-deps.sh installs coturn)")
        return 77
    work_dir = tempfile.mkdtemp(prefix="netcheck-loopback.")
    try:
        port = free_port()
        usage_errors(netcheck)
        against_nothing(netcheck, port)
        against_silence(netcheck, port)
        against_liar(netcheck, port)
        for row in (tcp_streamer, tcp_answer_in_pieces, tcp_answers, unchanged_answers,
                    unusable_other_addresses, destinations_compared_with_themselves,
                    other_address_answers, third_host_traffic, peer_files, out_of_sockets,
                    unwritable_report, retransmission_schedule, forged_and_oversized,
                    lifetime_schedule):
            row(netcheck, port)
        tcp_only(netcheck, port, work_dir)
        coturn = start_coturn(port, work_dir)
        try:
            against_coturn(netcheck, port)
        finally:
            stop(coturn)
    finally:
        shutil.rmtree(work_dir, ignore_errors=True)
    return checks.status()


if __name__ == "__main__":
    sys.exit(main())
