#!/usr/bin/python3
"""holepunch-cat's path beside the alternatives, through two home routers of the NAT lab.

  bench/cat_bench.py [--bytes N] [--rounds N] [--pipe-size BYTES] [--tcp-only] [--strace DIR]
                     [--datagrams N] [--build DIR] [--server BIN] [--cat BIN]

Bulk TCP from host a to host b, in turns, each way once a round:
  cat      path_meter send | holepunch-cat ... tcp  ==>  holepunch-cat ... tcp | path_meter receive
  socat    the same pipes through socat at both ends of a TCP connection
           between the same two hosts, opened through the same routers by a
           simultaneous connect from fixed ports (the routers keep them);
           once with socat's own block size (8 KiB) and once with 128 KiB
  direct   path_meter itself at both ends of such a connection, no relay
The throughput is the receiver's, from its first byte to its last; the
processor time is the relays' own (user and system, both ends), per GB.

The UDP relay: an application's datagrams to holepunch-cat --listen on
host a, through the path to holepunch-cat --to on host b, and to a sink
there, beside udp_relay_loop (one receive and one send per datagram, no
framing) at both ends of a bare UDP pair through the same routers. The
source sends faster than either relay carries; the rate is what reaches
the sink, per second from its first datagram to its last, and the
processor time is the two relays', per datagram that arrived.

Needs root (the lab) and socat; builds nothing: the linux preset's build
(--build, default build/linux) must have the server, holepunch-cat,
path_meter and udp_relay_loop. About a minute with the defaults.
"""

import argparse
import contextlib
import fcntl
import os
import signal
import statistics
import subprocess
import sys
import time

BENCH_DIR = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.path.dirname(BENCH_DIR)
sys.path.insert(0, os.path.join(SOURCE_DIR, "lab"))
sys.path.insert(0, BENCH_DIR)

from natlab_lib.commands import missing_requirement  # noqa: E402
from natlab_lib.programs import bound, listening  # noqa: E402
from natlab_lib.topology import SERVER_ADDRESS, SERVER_PORT, Topology, TopologyOptions  # noqa: E402
from netns_process import InNamespace  # noqa: E402

# Connects from LOCAL_PORT to PEER:PEER_PORT, as the peer does toward this
# host at the same time (a simultaneous open through both routers), then
# runs the rest of the command line with the connection as its FD (0 or 1).
CONNECT_THEN_RUN = r"""
import os, socket, sys, time
local_port, peer, peer_port, fd = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
deadline = time.monotonic() + 15
while True:
    sock = socket.socket()
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind(("0.0.0.0", local_port))
    sock.settimeout(2.5)
    try:
        sock.connect((peer, peer_port))
        break
    except OSError:
        sock.close()
        if time.monotonic() > deadline:
            sys.exit("no connection")
        time.sleep(0.1)
sock.settimeout(None)
os.dup2(sock.fileno(), fd)
os.execv(sys.argv[5], sys.argv[5:])
"""


class Started:
    """A program started in a namespace; its resource usage is taken when it is reaped."""

    def __init__(self, lab, host, argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                 stderr=subprocess.DEVNULL):
        with InNamespace(lab.namespace(host)):
            self.process = subprocess.Popen(argv, stdin=stdin, stdout=stdout, stderr=stderr)
        lab.seen_pids.add(self.process.pid)
        self.status = None
        self.cpu_seconds = None
        self.user_seconds = None

    def reap(self, seconds):
        """Waits up to SECONDS for the end, then ends it (SIGTERM, SIGKILL); its status."""
        deadline = time.monotonic() + seconds
        signals = [signal.SIGTERM, signal.SIGKILL]
        while self.status is None:
            pid, status, usage = os.wait4(self.process.pid, os.WNOHANG)
            if pid:
                self.process.returncode = self.status = os.waitstatus_to_exitcode(status)
                self.cpu_seconds = usage.ru_utime + usage.ru_stime
                self.user_seconds = usage.ru_utime
            elif time.monotonic() > deadline and signals:
                os.kill(self.process.pid, signals.pop(0))
                deadline = time.monotonic() + 2
            else:
                time.sleep(0.005)
        return self.status

    def end(self):
        """Ends it now and takes its usage."""
        return self.reap(0)


def stream(lab, build, sender_argv, receiver_argv, relays_a, relays_b, seconds=120):
    """path_meter send | RELAY_A ... RELAY_B | path_meter receive; (bytes, seconds, the relays'
    CPU seconds, the meters' CPU seconds, [(CPU, user) seconds of the relay at a, at b])."""
    meter = os.path.join(build, "bench", "path_meter")
    if relays_a is None:
        sink_out = subprocess.PIPE
        receiver = Started(lab, "b", receiver_argv + [meter, "receive"], stdout=sink_out)
        sender = Started(lab, "a", sender_argv + [meter, "send", str(BYTES)])
        relays = []
    else:
        a_read, a_write = os.pipe()
        b_read, b_write = os.pipe()
        if PIPE_SIZE:
            for end in (a_write, b_write):
                fcntl.fcntl(end, fcntl.F_SETPIPE_SZ, PIPE_SIZE)
        relay_b = Started(lab, "b", relays_b, stdout=b_write)
        os.close(b_write)
        receiver = Started(lab, "b", [meter, "receive"], stdin=b_read, stdout=subprocess.PIPE)
        os.close(b_read)
        relay_a = Started(lab, "a", relays_a, stdin=a_read)
        os.close(a_read)
        sender = Started(lab, "a", [meter, "send", str(BYTES)], stdout=a_write)
        os.close(a_write)
        relays = [relay_a, relay_b]
    started = [sender, receiver] + relays
    output = receiver.process.stdout.read().decode()
    for program in started:
        program.reap(seconds)
    words = output.split()
    if len(words) != 4 or int(words[1]) != BYTES:
        raise RuntimeError(f"the receiver got {output!r}; statuses "
                           f"{[program.status for program in started]}")
    return (int(words[1]), float(words[3]), sum(relay.cpu_seconds for relay in relays),
            sender.cpu_seconds + receiver.cpu_seconds,
            [(relay.cpu_seconds, relay.user_seconds) for relay in relays])


BYTES = 1000 * 1000 * 1000
PIPE_SIZE = None  # the pipes' capacity, when not the system's (64 KiB)
STRACE_DIR = None  # where strace -c counts each holepunch-cat's system calls, if anywhere


@contextlib.contextmanager
def rendezvous(lab, server):
    """A run of the server (one run pairs one pair) for the span of a `with`."""
    process = Started(lab, "server", [server])
    try:
        if not wait(lambda: listening(process.process.pid, SERVER_PORT, lab.namespace("server")), 5):
            raise RuntimeError("the server did not start")
        yield
    finally:
        process.end()


def tcp_methods(lab, build, server, cat):
    a_public, b_public = lab.public_of("a"), lab.public_of("b")
    cat_argv = [cat, SERVER_ADDRESS, str(SERVER_PORT), "tcp"]
    port = [42000]

    def connected(host_fd, local_port, peer, peer_port):
        return [sys.executable, "-c", CONNECT_THEN_RUN, str(local_port), peer, str(peer_port),
                str(host_fd)]

    def socat(block=None):
        def run():
            port[0] += 1
            p = port[0]
            options = f"bind=0.0.0.0:{p},reuseaddr,retry=100,interval=0.1,connect-timeout=2.5"
            sizes = ["-b", str(block)] if block else []
            return stream(lab, build, None, None,
                          ["socat", *sizes, "-u", "STDIN", f"TCP:{b_public}:{p},{options}"],
                          ["socat", *sizes, "-u", f"TCP:{a_public}:{p},{options}", "STDOUT"])
        return run

    def direct():
        port[0] += 1
        p = port[0]
        return stream(lab, build, connected(1, p, b_public, p), connected(0, p, a_public, p),
                      None, None)

    def through_cat():
        traced = [["strace", "-c", "-o", os.path.join(STRACE_DIR, f"holepunch-cat-{host}.txt")]
                  if STRACE_DIR else [] for host in ("a", "b")]
        with rendezvous(lab, server):
            return stream(lab, build, None, None, traced[0] + cat_argv, traced[1] + cat_argv)

    return [("holepunch-cat", through_cat), ("socat", socat()), ("socat -b 131072", socat(131072)),
            ("direct", direct)]


def udp_methods(lab, build, server, cat, count, size):
    a_public, b_public = lab.public_of("a"), lab.public_of("b")
    meter = os.path.join(build, "bench", "path_meter")
    loop = os.path.join(build, "bench", "udp_relay_loop")
    sink_port, listen_port, path_port = 6000, 6001, [43000]

    def relay(argv_a, argv_b, ready):
        sink = Started(lab, "b", [meter, "count", "127.0.0.1", str(sink_port), str(size), "1"],
                       stdout=subprocess.PIPE)
        wait(lambda: bound(sink.process.pid, "udp", sink_port, namespace=lab.namespace("b")), 5)
        relay_b = Started(lab, "b", argv_b, stderr=subprocess.PIPE)
        relay_a = Started(lab, "a", argv_a, stderr=subprocess.PIPE)
        if not ready(relay_a, relay_b):
            raise RuntimeError("the relays did not open their path")
        source = Started(lab, "a", [meter, "datagrams", "127.0.0.1", str(listen_port), str(count),
                                    str(size)], stdout=subprocess.PIPE)
        source.reap(60)
        sent = source.process.stdout.read().decode().split()
        counted = sink.process.stdout.read().decode().split()
        sink.reap(10)
        relay_a.end()
        relay_b.end()
        arrived, seconds = int(counted[1]), float(counted[3])
        return int(sent[1]), arrived, seconds, relay_a.cpu_seconds + relay_b.cpu_seconds

    def bare():
        path_port[0] += 1
        p = str(path_port[0])

        def ready(relay_a, relay_b):
            both = wait(lambda: bound(relay_a.process.pid, "udp", listen_port,
                                      namespace=lab.namespace("a"))
                        and bound(relay_b.process.pid, "udp", path_port[0],
                                  namespace=lab.namespace("b")), 5)
            time.sleep(0.3)  # each end's opening datagram crosses in well under this
            return both
        return relay([loop, "listen", "127.0.0.1", str(listen_port), p, b_public, p],
                     [loop, "to", "127.0.0.1", str(sink_port), p, a_public, p], ready)

    def through_cat():
        def ready(relay_a, relay_b):
            return wait(lambda: says_open(relay_a) and says_open(relay_b), 15)
        with rendezvous(lab, server):
            return relay([cat, "-v", "--listen", f"127.0.0.1:{listen_port}", SERVER_ADDRESS,
                          str(SERVER_PORT), "udp"],
                         [cat, "-v", "--to", f"127.0.0.1:{sink_port}", SERVER_ADDRESS,
                          str(SERVER_PORT), "udp"], ready)

    return [("holepunch-cat", through_cat), ("udp_relay_loop", bare)]


def says_open(relay):
    """True once the relay's -v lines say that its path is open (read as they come)."""
    if not hasattr(relay, "said"):
        relay.said = b""
        os.set_blocking(relay.process.stderr.fileno(), False)
    try:
        relay.said += relay.process.stderr.read() or b""
    except BlockingIOError:
        pass
    return b"\nPath open to " in b"\n" + relay.said


def wait(condition, seconds):
    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.01)
    return True


def main():
    global BYTES, PIPE_SIZE, STRACE_DIR
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--bytes", type=int, default=BYTES, help="bytes per TCP transfer")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--pipe-size", type=int, metavar="BYTES",
                        help="the capacity of the pipes between the meters and the relays")
    parser.add_argument("--tcp-only", action="store_true", help="leave the UDP relay out")
    parser.add_argument("--strace", metavar="DIR",
                        help="count each TCP holepunch-cat's system calls (strace -c) into "
                             "DIR/holepunch-cat-a.txt and -b.txt, the last round's")
    parser.add_argument("--datagrams", type=int, default=1000000, help="datagrams per UDP run")
    parser.add_argument("--build", default=os.path.join(SOURCE_DIR, "build", "linux"),
                        help="the build with path_meter and udp_relay_loop (and, unless named, "
                             "the server and holepunch-cat)")
    parser.add_argument("--server", metavar="BIN")
    parser.add_argument("--cat", metavar="BIN")
    args = parser.parse_args()
    BYTES = args.bytes
    PIPE_SIZE = args.pipe_size
    STRACE_DIR = args.strace and os.path.abspath(args.strace)
    reason = missing_requirement(tools=("socat",))
    if reason:
        print(f"cat_bench: skipped (the NAT lab cannot run here: {reason})")
        return 0
    build = os.path.abspath(args.build)
    server_binary = os.path.abspath(args.server or os.path.join(build, "server"))
    cat = os.path.abspath(args.cat or os.path.join(build, "cat", "holepunch-cat"))
    for program in (server_binary, cat, os.path.join(build, "bench", "path_meter"),
                    os.path.join(build, "bench", "udp_relay_loop")):
        if not os.access(program, os.X_OK):
            print(f"cat_bench: no {program} (build the linux preset)")
            return 1
    print(f"bulk TCP, {BYTES / 1e9:g} GB from host a to host b through two home routers, "
          f"{args.rounds} rounds"
          + (f", pipes of {PIPE_SIZE} bytes" if PIPE_SIZE else ""))
    with Topology(TopologyOptions(left="home", right="home"), None) as lab:
        tcp = {}
        methods = tcp_methods(lab, build, server_binary, cat)
        for _round in range(args.rounds):
            for name, run in methods:
                tcp.setdefault(name, []).append(run())
        report_tcp(tcp)
        for size in () if args.tcp_only else (64, 1200):
            udp = {}
            methods = udp_methods(lab, build, server_binary, cat, args.datagrams, size)
            for _round in range(3):
                for name, run in methods:
                    udp.setdefault(name, []).append(run())
            report_udp(udp, size, args.datagrams)
    return 0


def report_tcp(results):
    direct = statistics.median(run[0] / run[1] for run in results["direct"])
    print(f"{'method':<18} {'GB/s median (min-max)':<24} {'of direct':>9}  {'relays CPU s/GB':>15}"
          f"  {'meters CPU s/GB':>15}")
    relays = {}
    for name, runs in results.items():
        rates = [run[0] / run[1] / 1e9 for run in runs]
        relays[name] = statistics.median(run[2] / (run[0] / 1e9) for run in runs)
        meters = statistics.median(run[3] / (run[0] / 1e9) for run in runs)
        rate = statistics.median(rates)
        print(f"{name:<18} {rate:6.3f} ({min(rates):.3f}-{max(rates):.3f}){'':<7} "
              f"{rate * 1e9 / direct:9.3f}  "
              + (f"{relays[name]:15.3f}" if name != "direct" else f"{'-':>15}")
              + f"  {meters:15.3f}")
    for name, runs in results.items():
        if name == "direct":
            continue
        ends = []
        for index, host in enumerate(("a", "b")):
            cpu = statistics.median(run[4][index][0] / (run[0] / 1e9) for run in runs)
            user = statistics.median(run[4][index][1] / (run[0] / 1e9) for run in runs)
            ends.append(f"at {host} {cpu:.3f} ({user:.3f} user)")
        wall = statistics.median(run[1] / (run[0] / 1e9) for run in runs)
        print(f"{name}: CPU s/GB {', '.join(ends)}; wall s/GB {wall:.3f}")
    print(f"holepunch-cat's CPU per GB over socat's: {relays['holepunch-cat'] / relays['socat']:.3f}"
          f" (over socat -b 131072's: {relays['holepunch-cat'] / relays['socat -b 131072']:.3f})")


def report_udp(results, size, count):
    print(f"UDP relay, {count} datagrams of {size} bytes offered per run, 3 runs")
    print(f"{'relay':<16} {'arrived/s median (min-max)':<32} {'arrived':>9}  CPU µs per datagram")
    rates = {}
    for name, runs in results.items():
        per_second = [arrived / seconds for _sent, arrived, seconds, _cpu in runs]
        rates[name] = statistics.median(per_second)
        cpu = statistics.median(cpu / arrived * 1e6 for _sent, arrived, _seconds, cpu in runs)
        share = statistics.median(arrived / sent for sent, arrived, _seconds, _cpu in runs)
        print(f"{name:<16} {rates[name]:10.0f} ({min(per_second):.0f}-{max(per_second):.0f})"
              f"{'':<4} {share:8.1%}  {cpu:.2f}")
    print(f"holepunch-cat's rate over udp_relay_loop's: "
          f"{rates['holepunch-cat'] / rates['udp_relay_loop']:.3f}")


if __name__ == "__main__":
    sys.exit(main())
