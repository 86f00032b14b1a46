#!/usr/bin/python3
"""holepunch-cat over loopback, paired by the real server: one table over both transports.

    cat_loopback_test.py [ROW...]

The programs come from the environment, as for the black-box suites: SERVER_COMMAND and
CAT_COMMAND (the native programs, or the Wine wrapper and the .exe), CLIENT_COMMAND for the row
that pairs holepunch-cat with the plain client. Under Wine every row runs but the 16 MB echo
under -e, which would need a Windows command that copies its input to its output unchanged
(-e's filter row runs there with Windows' find), and the killed peer (see ROWS). The server binds
port 4567: run this in a network namespace of its own or under the port4567 lock. Local services
are scripted here on 127.0.0.1, strangers on 127.0.0.2. Every wait is bounded. With ROW names,
only those rows run; udp_idle (30 s of a silent peer, with a scripted server on a port of the
kernel's choosing) runs only when named. Exit 0 when every check holds, 1 when one fails.
"""

import hashlib
import os
import random
import signal
import socket
import struct
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "lab"))

from natlab_lib.checks import Checks  # noqa: E402

SERVER_PORT = 4567
STRANGER = "127.0.0.2"
START_SECONDS = 30.0
RUN_SECONDS = 60.0
MB = 1 << 20

checks = Checks()
check = checks.check
server_words = os.environ.get("SERVER_COMMAND", "").split()
cat_words = os.environ.get("CAT_COMMAND", "").split()
client_words = os.environ.get("CLIENT_COMMAND", "").split()
under_wine = len(cat_words) > 1


def wait_until(condition, seconds):
    """Polls `condition` every 10 ms until it holds or `seconds` pass; returns its last value."""
    deadline = time.monotonic() + seconds
    while True:
        value = condition()
        if value or time.monotonic() >= deadline:
            return value
        time.sleep(0.01)


class Program:
    """One program under test: its standard streams on pipes, read by threads into bytes."""

    def __init__(self, words, arguments):
        self.process = subprocess.Popen(words + arguments, stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                        start_new_session=True)
        self.out = bytearray()
        self.err = bytearray()
        self.lock = threading.Lock()
        self.readers = [threading.Thread(target=self._read, args=(self.process.stdout, self.out),
                                         daemon=True),
                        threading.Thread(target=self._read, args=(self.process.stderr, self.err),
                                         daemon=True)]
        for reader in self.readers:
            reader.start()
        self.writer = None

    def _read(self, stream, into):
        while True:
            chunk = stream.read1(1 << 16)
            if not chunk:
                return
            with self.lock:
                into.extend(chunk)

    def output(self):
        with self.lock:
            return bytes(self.out)

    def errors(self):
        with self.lock:
            return self.err.decode(errors="replace")

    def write(self, data):
        self.process.stdin.write(data)
        self.process.stdin.flush()

    def close_input(self):
        try:
            self.process.stdin.close()
        except BrokenPipeError:
            pass

    def feed(self, data, then_close=True, delay=0.0):
        """Writes `data` to standard input from a thread (after `delay` seconds), then closes it."""
        def run():
            if delay:
                time.sleep(delay)
            try:
                self.write(data)
            except (BrokenPipeError, ValueError):
                pass
            if then_close:
                self.close_input()
        self.writer = threading.Thread(target=run, daemon=True)
        self.writer.start()

    def feed_forever(self):
        """Writes random chunks to standard input until the program stops taking them."""
        chunk = os.urandom(1 << 16)

        def run():
            try:
                while True:
                    self.write(chunk)
            except (BrokenPipeError, ValueError, OSError):
                pass
        self.writer = threading.Thread(target=run, daemon=True)
        self.writer.start()

    def wait(self, seconds=RUN_SECONDS):
        """The exit status once the program has ended and its streams are read; None if it runs on."""
        try:
            status = self.process.wait(timeout=seconds)
        except subprocess.TimeoutExpired:
            return None
        for reader in self.readers:
            reader.join(timeout=5)
        return status

    def end(self):
        if self.process.poll() is None:
            try:
                os.killpg(self.process.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        self.process.wait()
        self.close_input()

    def describe(self, name):
        return f"--- {name} status {self.process.poll()}, standard error:\n{self.errors()}"


def listening(port, kind):
    """True when a socket of this namespace holds `port`: kind "tcp" listening, or "udp"."""
    try:
        with open(f"/proc/net/{kind}") as table:
            rows = table.read().splitlines()[1:]
    except OSError:
        return False
    for row in rows:
        fields = row.split()
        local_port = int(fields[1].split(":")[1], 16)
        if local_port == port and (kind == "udp" or fields[3] == "0A"):
            return True
    return False


class Run:
    """The programs of one row, all ended when the row is over, however it ends."""

    def __init__(self):
        self.programs = []

    def __enter__(self):
        return self

    def __exit__(self, *exception):
        for program in self.programs:
            program.end()

    def start(self, words, arguments):
        program = Program(words, arguments)
        self.programs.append(program)
        return program

    def server(self):
        """The real server, once port 4567 is free and it listens there."""
        check("port 4567 is free for the row's server",
              wait_until(lambda: not listening(SERVER_PORT, "tcp")
                         and not listening(SERVER_PORT, "udp"), START_SECONDS))
        server = self.start(server_words, [])
        up = wait_until(lambda: (listening(SERVER_PORT, "tcp") and listening(SERVER_PORT, "udp"))
                        or server.process.poll() is not None, START_SECONDS)
        if not check("the server listens on port 4567", up and server.process.poll() is None):
            print(server.describe("server"))
        return server

    def cat(self, *words):
        """holepunch-cat -v with the options in `words` and its transport word last, if any."""
        options, transport = list(words), []
        if options and options[-1] in ("tcp", "udp"):
            transport = [options.pop()]
        return self.start(cat_words, ["-v"] + options + ["127.0.0.1", str(SERVER_PORT)]
                          + transport)


def ended(what, program, name, status=0, seconds=RUN_SECONDS):
    """Checks that `program` exits with `status`; shows its errors otherwise."""
    got = program.wait(seconds)
    if not check(f"{what}: {name} exits {status} (got {got})", got == status):
        print(program.describe(name))
    return got == status


def digest(data):
    return hashlib.sha256(data).hexdigest()[:16]


def path_port(program):
    """The peer's port from the program's -v line "Path open to ADDRESS:PORT", or None."""
    for line in program.errors().splitlines():
        if line.startswith("Path open to "):
            return int(line.rsplit(":", 1)[1].split()[0])
    return None


def free_port(kind):
    with socket.socket(socket.AF_INET, kind) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def read_to_end(connection, take):
    """Passes each piece that the connection receives to `take` until its end or a failure."""
    try:
        while True:
            data = connection.recv(1 << 16)
            if not data:
                return
            take(data)
    except OSError:
        pass


def one_connection_service(handle):
    """A TCP service on 127.0.0.1 that takes one connection, hands it to HANDLE, then closes
    it and itself. Returns its port."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    listener.settimeout(RUN_SECONDS)

    def serve():
        try:
            connection, _ = listener.accept()
        except OSError:
            return
        with connection:
            handle(connection)
        listener.close()
    threading.Thread(target=serve, daemon=True).start()
    return listener.getsockname()[1]


def tcp_echo_service():
    """A TCP service on 127.0.0.1 that echoes one connection until its end, then closes it."""
    def echo(connection):
        connection.settimeout(RUN_SECONDS)
        read_to_end(connection, connection.sendall)
    return one_connection_service(echo)


def udp_echo_service():
    """A UDP service on 127.0.0.1 that sends every datagram back to its sender for a while."""
    service = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    service.bind(("127.0.0.1", 0))
    service.settimeout(1)

    def serve():
        deadline = time.monotonic() + RUN_SECONDS
        with service:
            while time.monotonic() < deadline:
                try:
                    data, sender = service.recvfrom(1 << 16)
                except socket.timeout:
                    continue
                except OSError:
                    return
                service.sendto(data, sender)
    threading.Thread(target=serve, daemon=True).start()
    return service.getsockname()[1]


# The rows.

def tcp_bytes_each_way(size):
    """Random bytes of `size` each way at once over TCP arrive unchanged."""
    what = f"tcp, {size} bytes each way at once"
    a_data, b_data = os.urandom(size), os.urandom(size)
    with Run() as run:
        run.server()
        a = run.cat("tcp")
        b = run.cat("tcp")
        a.feed(a_data)
        b.feed(b_data)
        if ended(what, a, "a") & ended(what, b, "b"):
            for name, program, sent in [("a", a, b_data), ("b", b, a_data)]:
                got = program.output()
                if not check(f"{what}: {name} got its peer's bytes ({len(got)} bytes, "
                             f"{digest(got)})", digest(got) == digest(sent)):
                    print(program.describe(name))


def udp_lines():
    """Lines written one at a time arrive over UDP, each as it was written, the byte "x"
    among them; the end of one side's input ends both."""
    what = "udp, lines one at a time"
    with Run() as run:
        run.server()
        a = run.cat("udp")
        b = run.cat()  # UDP when the word is left out
        expected_at_b = b""
        for line in [b"first line\n", b"x", b"\n", b"a longer line " * 20 + b"\n"]:
            a.write(line)
            expected_at_b += line
            if not check(f"{what}: b writes {line[:12]!r} when it arrives",
                         wait_until(lambda: b.output() == expected_at_b, 10)):
                print(a.describe("a"), b.describe("b"), sep="\n")
                return
        b.write(b"back\n")
        check(f"{what}: a writes b's line", wait_until(lambda: a.output() == b"back\n", 10))
        a.close_input()
        ended(what, a, "a")
        ended(what, b, "b")
        check(f"{what}: b wrote exactly a's lines", b.output() == expected_at_b)


def half_close(early):
    """One side's input ends at once; the other answers 1.5 s later and is still read."""
    what = f"tcp half close, the {early} side's input ends at once"
    answer = os.urandom(100000)
    with Run() as run:
        run.server()
        first = run.cat("tcp")
        wait_until(lambda: "Connecting to server" in first.errors(), 10)
        second = run.cat("tcp")
        ending, answering = (first, second) if early == "first" else (second, first)
        ending.close_input()
        # The answer goes out once the end has come through, and 1.5 s later.
        check(f"{what}: the end reaches the other side",
              wait_until(lambda: "The peer's data ended" in answering.errors(), 20))
        # On Linux its standard output ends then too, while its input is still open (the
        # Windows program's writer thread keeps the output's handle until the program ends).
        if not under_wine:
            check(f"{what}: the other side's output ends before it does",
                  wait_until(lambda: not answering.readers[0].is_alive(), 10))
        answering.feed(answer, delay=1.5)
        ended(what, ending, "the ending side")
        ended(what, answering, "the answering side")
        check(f"{what}: the answer was read", ending.output() == answer)
        check(f"{what}: the ending side sent nothing", answering.output() == b"")


def command_echo():
    """-e cat echoes what comes over the path: 16 MB, in and out at once."""
    what = "tcp, -e cat echoes 16 MB"
    data = os.urandom(16 * MB)
    with Run() as run:
        run.server()
        a = run.cat("tcp")
        b = run.cat("-e", "cat", "tcp")
        a.feed(data)
        if ended(what, a, "a") & ended(what, b, "b with -e cat"):
            check(f"{what}: a got its bytes back", digest(a.output()) == digest(data))
            check(f"{what}: b's own output is empty", b.output() == b"")


def command_filter():
    """-e through the system's shell: a command that keeps the lines with an "o" in them
    (grep natively, Windows' find under Wine), its output read after the end of its input."""
    what = "tcp, -e with a filter command"
    command = 'find "o"' if under_wine else "grep o"
    with Run() as run:
        run.server()
        a = run.cat("tcp")
        b = run.cat("-e", command, "tcp")
        a.feed(b"one\r\nx\r\ntwo\r\nthree\r\n")
        if ended(what, a, "a") & ended(what, b, f"b with -e {command}"):
            check(f"{what}: a got the lines with an o ({a.output()!r})",
                  a.output().replace(b"\r\n", b"\n") == b"one\ntwo\n")


def to_tcp_service():
    """--to joins the path to a local TCP service; the ends pass through both ways."""
    what = "tcp, --to a local echo service"
    data = os.urandom(MB)
    service = tcp_echo_service()
    with Run() as run:
        run.server()
        a = run.cat("tcp")
        b = run.cat("--to", f"127.0.0.1:{service}", "tcp")
        a.feed(data)
        if ended(what, a, "a") & ended(what, b, "b with --to"):
            check(f"{what}: a got the service's echo", digest(a.output()) == digest(data))


def to_udp_service():
    """--to relays datagrams between the path and a local UDP service."""
    what = "udp, --to a local echo service"
    service = udp_echo_service()
    with Run() as run:
        run.server()
        a = run.cat("udp")
        b = run.cat("--to", f"127.0.0.1:{service}", "udp")
        expected = b""
        for datagram in [b"ping\n", b"x", os.urandom(1200)]:
            a.write(datagram)
            expected += datagram
            check(f"{what}: the echo of {len(datagram)} bytes comes back",
                  wait_until(lambda: a.output() == expected, 10))
        a.close_input()
        ended(what, a, "a")
        ended(what, b, "b with --to")


def listen_to_tcp():
    """--listen at one end, --to at the other: a local client reaches the far service."""
    what = "tcp, --listen joined to --to"
    data = os.urandom(MB)
    service = tcp_echo_service()
    port = free_port(socket.SOCK_STREAM)
    with Run() as run:
        run.server()
        a = run.cat("--listen", str(port), "tcp")
        check(f"{what}: a listens before it registers",
              wait_until(lambda: listening(port, "tcp"), START_SECONDS))
        b = run.cat("--to", f"127.0.0.1:{service}", "tcp")
        echoed = bytearray()
        with socket.create_connection(("127.0.0.1", port), timeout=RUN_SECONDS) as local:
            sender = threading.Thread(target=lambda: (local.sendall(data),
                                                      local.shutdown(socket.SHUT_WR)))
            sender.start()
            read_to_end(local, echoed.extend)
            sender.join(RUN_SECONDS)
        check(f"{what}: the local client got the far service's echo",
              digest(bytes(echoed)) == digest(data))
        ended(what, a, "a with --listen")
        ended(what, b, "b with --to")


def greeting_service():
    """A TCP service on 127.0.0.1 that greets one connection and closes it at once."""
    return one_connection_service(lambda connection: connection.sendall(b"greeting\n"))


def listen_again():
    """--listen takes its port again at once after a session whose far end closed first,
    which leaves that session's connection waiting out its time on the port."""
    what = "tcp, --listen on the port of the session before"
    port = free_port(socket.SOCK_STREAM)
    for session in (1, 2):
        with Run() as run:
            run.server()
            a = run.cat("--listen", str(port), "tcp")
            b = run.cat("--to", f"127.0.0.1:{greeting_service()}", "tcp")
            got = bytearray()
            if not check(f"{what}: session {session} listens",
                         wait_until(lambda: listening(port, "tcp") or a.process.poll() is not None,
                                    START_SECONDS) and a.process.poll() is None):
                print(a.describe("a"))
                return
            with socket.create_connection(("127.0.0.1", port), timeout=RUN_SECONDS) as local:
                read_to_end(local, got.extend)
            check(f"{what}: session {session} greets the local client", bytes(got) == b"greeting\n")
            ended(what, a, f"a with --listen, session {session}")
            ended(what, b, f"b with --to, session {session}")


def listen_to_udp():
    """--listen at one end, --to at the other over UDP: a local application's datagrams
    reach the far service whole, up to the largest that fits, and its answers come back."""
    what = "udp, --listen joined to --to"
    service = udp_echo_service()
    port = free_port(socket.SOCK_DGRAM)
    with Run() as run:
        run.server()
        a = run.cat("--listen", f"127.0.0.1:{port}", "udp")
        b = run.cat("--to", f"127.0.0.1:{service}", "udp")
        check(f"{what}: the path opens", wait_until(lambda: path_port(a) and path_port(b), 20))
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as application:
            application.settimeout(5)
            for length in [1, 1200, 65505]:
                datagram = os.urandom(length)
                application.sendto(datagram, ("127.0.0.1", port))
                try:
                    echo, sender = application.recvfrom(1 << 17)
                except socket.timeout:
                    echo, sender = None, None
                check(f"{what}: a datagram of {length} bytes comes back whole from the port",
                      echo == datagram and sender == ("127.0.0.1", port))
        check(f"{what}: both relay on until ended",
              a.process.poll() is None and b.process.poll() is None)


def peer_killed():
    """A peer killed while data flows: the other side exits 3 with its line."""
    what = "tcp, the peer killed mid-stream"
    with Run() as run:
        run.server()
        a = run.cat("tcp")
        b = run.cat("tcp")
        a.feed_forever()
        check(f"{what}: data flows", wait_until(lambda: len(b.output()) >= MB, 20))
        os.killpg(b.process.pid, signal.SIGKILL)
        ended(what, a, "a", status=3, seconds=20)
        check(f"{what}: a says the path failed", "the path to 127.0.0.1:" in a.errors()
              and "failed" in a.errors())


def stranger_datagrams():
    """Datagrams from strangers to the path's port are never delivered, framed or not."""
    what = "udp, strangers' datagrams to the path's port"
    with Run() as run:
        run.server()
        a = run.cat("udp")
        b = run.cat("udp")
        if not check(f"{what}: the path opens", wait_until(lambda: path_port(b), 20)):
            return
        a_port = path_port(b)
        frames = [b"stranger\xca\x03", b"x\xca\x03", b"\xca\x05", b"x", b"\x00" * 8]
        for address in [STRANGER, "127.0.0.1"]:
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as stranger:
                stranger.bind((address, 0))
                for frame in frames:
                    stranger.sendto(frame, ("127.0.0.1", a_port))
        b.write(b"from the peer\n")
        check(f"{what}: the peer's line comes",
              wait_until(lambda: a.output() == b"from the peer\n", 10))
        b.close_input()
        ended(what, a, "a")
        ended(what, b, "b")
        check(f"{what}: a wrote the peer's line and nothing else", a.output() == b"from the peer\n")


def tcp_keep_alive():
    """An idle TCP path has keep-alive on at both ends, its first probe due within 30 s."""
    what = "tcp, an idle path"
    with Run() as run:
        run.server()
        a = run.cat("tcp")
        b = run.cat("tcp")
        if not check(f"{what}: it opens", wait_until(lambda: path_port(a) and path_port(b), 20)):
            return
        ends = {f"127.0.0.1:{path_port(b)}", f"127.0.0.1:{path_port(a)}"}

        def keep_alive_timers():
            """The seconds to each path socket's next keep-alive probe, as ss shows them."""
            listing = subprocess.run(["ss", "-Htno", "state", "established"],
                                     capture_output=True, text=True, timeout=10).stdout
            return [float(line.split("timer:(keepalive,")[1].split("sec")[0])
                    for line in listing.splitlines()
                    if set(line.split()[2:4]) == ends and "timer:(keepalive," in line]
        # The -v line comes just before the option is set.
        wait_until(lambda: len(keep_alive_timers()) == 2, 5)
        timers = keep_alive_timers()
        check(f"{what}: both ends' sockets have keep-alive due within 30 s ({timers})",
              len(timers) == 2 and all(seconds <= 30 for seconds in timers))
        a.close_input()
        b.close_input()
        ended(what, a, "a")
        ended(what, b, "b")


def udp_idle():
    """An idle UDP path sends keep-alives at most 15 s apart, and a peer silent for three
    keep-alive periods fails the path (status 3). The peer and the server are scripted here,
    on ports of the kernel's choosing."""
    what = "udp, an idle path and a silent peer"
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as server, \
            socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as peer, Run() as run:
        server.bind(("127.0.0.1", 0))
        server.settimeout(START_SECONDS)
        peer.bind(("127.0.0.1", 0))
        peer.settimeout(1)
        a = run.start(cat_words, ["-v", "127.0.0.1", str(server.getsockname()[1]), "udp"])
        peer.sendto(b"x", server.getsockname())
        registered = {}
        while len(registered) < 2:
            probe, sender = server.recvfrom(64)
            if probe == b"x":
                registered[sender] = True
        a_end = next(sender for sender in registered if sender != peer.getsockname())

        def notice(endpoint):
            return (struct.pack("<H", socket.AF_INET) + struct.pack(">H", endpoint[1])
                    + socket.inet_aton(endpoint[0]) + bytes(8))
        server.sendto(notice(peer.getsockname()), a_end)
        server.sendto(notice(a_end), peer.getsockname())
        # Hellos until a's path is open (its lookup takes the first); from then on the peer
        # is silent and notes what comes.
        check(f"{what}: the path opens",
              wait_until(lambda: path_port(a) or peer.sendto(b"\xca\x01", a_end) < 0, 10))
        opened = time.monotonic()
        keep_alives = []
        while a.process.poll() is None and time.monotonic() < opened + RUN_SECONDS:
            try:
                datagram, sender = peer.recvfrom(64)
            except socket.timeout:
                continue
            if datagram == b"\xca\x04":
                keep_alives.append(time.monotonic() - opened)
        took = time.monotonic() - opened
        ended(what, a, "a", status=3, seconds=5)
        check(f"{what}: a gave up after the silence, not before ({took:.1f} s)", took > 25)
        check(f"{what}: a says nothing came", "nothing came from the peer for 30 s" in a.errors())
        gaps = [later - earlier for earlier, later in zip([0.0] + keep_alives, keep_alives)]
        check(f"{what}: keep-alives at most 15 s apart (at {[round(t, 1) for t in keep_alives]})",
              len(keep_alives) >= 2 and all(gap <= 15 for gap in gaps))


def register_tcp(shared=False):
    """A scripted peer's control connection: registered, its notice read. Returns the
    connection (kept open, so the server waits) and the endpoint that the server saw.
    `shared`: its port may be shared with a listener, as the punch's is."""
    control = socket.socket()
    if shared:
        control.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    control.settimeout(START_SECONDS)
    control.connect(("127.0.0.1", SERVER_PORT))
    return control, control.getsockname()


def close_each_connection(listener, program):
    """Accepts each connection on `listener` and closes it at once, as a peer does with a
    connection that it takes for a stranger's, until `program` ends."""
    listener.settimeout(0.2)
    while program.process.poll() is None:
        try:
            connection, _ = listener.accept()
        except socket.timeout:
            continue
        except OSError:
            return
        connection.close()


def register_udp():
    """A scripted peer registered over UDP: its socket, probing until the notice comes."""
    peer = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    peer.bind(("127.0.0.1", 0))
    peer.settimeout(1)
    deadline = time.monotonic() + START_SECONDS
    while time.monotonic() < deadline:
        peer.sendto(b"x", ("127.0.0.1", SERVER_PORT))
        try:
            notice, sender = peer.recvfrom(64)
        except socket.timeout:
            continue
        if sender[1] == SERVER_PORT and len(notice) == 16:
            port = int.from_bytes(notice[2:4], "big")
            return peer, port
    return peer, None


def no_path(kind):
    """No path within -w: status 2 within -w and a few seconds, and a line that says what
    came from the peer's address."""
    wait = 2
    what = f"no path, {kind}"
    with Run() as run:
        run.server()
        transport = "tcp" if kind in ("resets", "closed", "tcp client") else "udp"
        also = ""
        a = run.cat("-w", str(wait), transport)
        wait_until(lambda: "Sending request" in a.errors() or "Connecting to server" in a.errors(),
                   10)
        if kind == "resets":
            # Nobody listens on the peer's port: every connect is answered with a reset.
            control, _ = register_tcp()
            sockets = [control]
            expected = "reset"
        elif kind == "closed":
            # The peer's side completes each connect and closes it before any hello: a must
            # not take that for a path whose data was empty.
            control, endpoint = register_tcp(shared=True)
            listener = socket.socket()
            listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            listener.bind(endpoint)
            listener.listen(8)
            threading.Thread(target=close_each_connection, args=(listener, a),
                             daemon=True).start()
            sockets = [control, listener]
            expected = "ended at once, before holepunch-cat's hello"
        elif kind == "tcp client":
            client = run.start(client_words, ["127.0.0.1", str(SERVER_PORT), "tcp"])
            sockets = []
            expected = "carried no hello of holepunch-cat's: the peer is not holepunch-cat"
        elif kind == "client":
            client = run.start(client_words, ["127.0.0.1", str(SERVER_PORT), "udp"])
            sockets = []
            expected = "holepunch-client"
        else:
            peer, a_port = register_udp()
            sockets = [peer]
            expected = "nothing at all came from 127.0.0.1"
            if a_port:
                # The peer's probes, as a NAT that maps each destination apart sends them, from
                # another port; or a stranger's. Five a second while a waits, also before a has
                # its notice.
                other = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                other.bind(("127.0.0.1" if kind == "other port" else STRANGER, 0))
                sockets.append(other)

                def probe_while_waiting():
                    while a.process.poll() is None:
                        try:
                            other.sendto(b"x", ("127.0.0.1", a_port))
                        except OSError:
                            return
                        time.sleep(0.2)
                threading.Thread(target=probe_while_waiting, daemon=True).start()
                if kind == "other port":
                    expected = f"came from 127.0.0.1 on port {other.getsockname()[1]}, not " \
                               f"{peer.getsockname()[1]}"
                else:
                    also = "datagrams from other hosts were dropped"
        started = time.monotonic()
        ended(what, a, "a", status=2, seconds=wait + 10)
        took = time.monotonic() - started
        check(f"{what}: it gave up within -w and a few seconds ({took:.1f} s)", took < wait + 5)
        if kind in ("closed", "tcp client"):
            # A connection turned down ends no wait: the peer's own connects may still come.
            check(f"{what}: it waited for the whole of -w", took > wait - 0.5)
        line = a.errors()
        if not check(f"{what}: the line says {expected!r}" + (f" and {also!r}" if also else ""),
                     expected in line and also in line and "holepunch-netcheck" in line):
            print(a.describe("a"))
        check(f"{what}: nothing went to standard output", a.output() == b"")
        for s in sockets:
            s.close()
        if kind in ("client", "tcp client"):
            client.end()


def usage_errors():
    """Every malformed command line: status 1, a line on standard error, nothing sent."""
    cases = [
        [],
        ["127.0.0.1"],
        ["127.0.0.1", "4567", "sctp"],
        ["127.0.0.1", "4567", "udp", "extra"],
        ["127.0.0.1", "0"],
        ["127.0.0.1", "4567x"],
        ["127.0.0.1", "65536", "tcp"],
        ["-x", "127.0.0.1", "4567"],
        ["-w"],
        ["-w", "0", "127.0.0.1", "4567"],
        ["-w", "1.5", "127.0.0.1", "4567"],
        ["-e", "", "127.0.0.1", "4567"],
        ["--to", "127.0.0.1", "127.0.0.1", "4567", "tcp"],
        ["--to", ":80", "127.0.0.1", "4567", "tcp"],
        ["--to", "127.0.0.1:0", "127.0.0.1", "4567", "tcp"],
        ["--listen", "127.0.0.1:port", "127.0.0.1", "4567", "udp"],
        ["--listen", "70000", "127.0.0.1", "4567", "udp"],
        ["-e", "cat", "--to", "127.0.0.1:22", "127.0.0.1", "4567", "tcp"],
        ["--listen", "2000", "--listen", "2001", "127.0.0.1", "4567"],
    ]
    # Stand-ins on the server's port that would see anything sent.
    udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    udp.bind(("127.0.0.1", SERVER_PORT))
    udp.setblocking(False)
    tcp = socket.socket()
    tcp.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    tcp.bind(("127.0.0.1", SERVER_PORT))
    tcp.listen(8)
    tcp.setblocking(False)
    with udp, tcp, Run() as run:
        for arguments in cases:
            program = run.start(cat_words, arguments)
            program.close_input()
            status = program.wait(START_SECONDS)
            errors = program.errors()
            check(f"usage error {arguments}: status 1, a line on standard error, no output",
                  status == 1 and errors.startswith("holepunch-cat: ") and "Usage:" in errors
                  and program.output() == b"")
        try:
            sent = udp.recv(64)
        except BlockingIOError:
            sent = None
        try:
            connection = tcp.accept()
            connection[0].close()
        except BlockingIOError:
            connection = None
        check("usage errors: nothing reached the server's port", sent is None and connection is None)


ROWS = [
    ("tcp_0", lambda: tcp_bytes_each_way(0), True),
    ("tcp_1", lambda: tcp_bytes_each_way(1), True),
    ("tcp_1M", lambda: tcp_bytes_each_way(MB), True),
    ("tcp_16M", lambda: tcp_bytes_each_way(16 * MB), True),
    ("udp_lines", udp_lines, True),
    ("half_close_first", lambda: half_close("first"), True),
    ("half_close_second", lambda: half_close("second"), True),
    ("command_echo", command_echo, False),
    ("command_filter", command_filter, True),
    ("to_tcp", to_tcp_service, True),
    ("to_udp", to_udp_service, True),
    ("listen_to_tcp", listen_to_tcp, True),
    ("listen_to_udp", listen_to_udp, True),
    ("listen_again", listen_again, True),
    # Under Wine, in 2 of about 27 runs the survivor of a killed Windows peer saw neither a
    # reset nor an end of its path within 20 s (both times its path was the connection that its
    # listener had accepted); the code that reads the reset is the same on both.
    ("peer_killed", peer_killed, False),
    ("strangers", stranger_datagrams, True),
    ("no_path_resets", lambda: no_path("resets"), True),
    ("no_path_other_port", lambda: no_path("other port"), True),
    ("no_path_nothing", lambda: no_path("nothing"), True),
    ("no_path_client", lambda: no_path("client"), True),
    ("no_path_closed", lambda: no_path("closed"), True),
    ("no_path_tcp_client", lambda: no_path("tcp client"), True),
    ("usage", usage_errors, True),
    ("tcp_keep_alive", tcp_keep_alive, True),
]
# Rows that run only when named: a suite of their own, beside the others.
ALONE_ROWS = [
    ("udp_idle", udp_idle, True),
]


def main():
    if not server_words or not cat_words:
        print("SERVER_COMMAND and CAT_COMMAND name the programs under test")
        return 1
    wanted = sys.argv[1:]
    random.seed()
    for name, row, on_wine in ROWS + ALONE_ROWS:
        if (wanted and name not in wanted) or (not wanted and (name, row, on_wine) in ALONE_ROWS):
            continue
        if under_wine and not on_wine:
            continue
        if name in ("no_path_client", "no_path_tcp_client") and not client_words:
            continue
        started = time.monotonic()
        row()
        print(f"row {name}: {time.monotonic() - started:.1f} s", flush=True)
    return checks.status()


if __name__ == "__main__":
    sys.exit(main())
