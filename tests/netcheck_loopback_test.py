#!/usr/bin/python3
"""holepunch-netcheck over loopback: against coturn, against nothing, against a liar.

    netcheck_loopback_test.py NETCHECK [WORDS...]

NETCHECK [WORDS...] is the command that runs the program (the native one, or
the Wine wrapper and netcheck.exe). coturn's turnserver listens on 127.0.0.2
and 127.0.0.3, on a free port and the one after it, and is ended by its pid.
Every wait is bounded. Exit 0 when every check holds, 1 when one fails, 77
when turnserver is missing.
"""

import json
import os
import select
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time

PRIMARY, SECONDARY = "127.0.0.2", "127.0.0.3"
NOTHING = "127.0.0.4"  # no server here
LIAR, LIAR_OTHER = "127.0.0.5", "127.0.0.6"
SILENT = "127.0.0.7"  # takes datagrams and connections, answers nothing
TCP_ONLY = "127.0.0.8"  # coturn without its UDP listeners
COOKIE = 0x2112A442
START_SECONDS = 10.0
RUN_SECONDS = 30.0
CHECK_BOUND_SECONDS = 2.0  # a whole check against a server that answers

failures = 0


def check(what, holds):
    global failures
    print(f"{'ok' if holds else 'FAILED'}: {what}", flush=True)
    if not holds:
        failures += 1


def free_port():
    """A port P with P and P + 1 free for UDP and TCP on every address used here."""
    for _ in range(50):
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as probe:
            probe.bind((PRIMARY, 0))
            port = probe.getsockname()[1]
        if port > 65000:
            continue
        try:
            held = []
            for address in (PRIMARY, SECONDARY, LIAR, LIAR_OTHER, SILENT, TCP_ONLY):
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


def binding_request():
    return struct.pack("!HHI12s", 1, 0, COOKIE, os.urandom(12))


def answers(port, addresses=(PRIMARY, SECONDARY), kinds=(socket.SOCK_DGRAM, socket.SOCK_STREAM),
            ports=(0, 1)):
    """True when coturn answers a Binding request on every address, port and transport given."""
    for address in addresses:
        for each in (port + offset for offset in ports):
            for kind in kinds:
                request = binding_request()
                with socket.socket(socket.AF_INET, kind) as sock:
                    sock.settimeout(0.3)
                    try:
                        if kind == socket.SOCK_STREAM:
                            sock.connect((address, each))
                            sock.sendall(request)
                        else:
                            sock.sendto(request, (address, each))
                        answer = sock.recv(2048)
                    except OSError:
                        return False
                if answer[8:20] != request[8:20]:
                    return False
    return True


def start_coturn(port, work_dir, tcp_only=False):
    """coturn on PRIMARY and SECONDARY, PORT and PORT + 1; or on TCP_ONLY, PORT, TCP alone."""
    if tcp_only:
        where = ["--listening-ip", TCP_ONLY, "--listening-port", str(port), "--no-udp"]
        ready = {"addresses": (TCP_ONLY,), "kinds": (socket.SOCK_STREAM,), "ports": (0,)}
    else:
        where = ["--listening-ip", PRIMARY, "--listening-ip", SECONDARY,
                 "--listening-port", str(port), "--alt-listening-port", str(port + 1)]
        ready = {}
    name = "coturn-tcp" if tcp_only else "coturn"
    argv = ["turnserver", "-n", "--stun-only", "--no-cli", "--no-tls", "--no-dtls"] + where + [
            "--relay-threads", "1", "--log-file", "stdout", "--simple-log",
            "--pidfile", os.path.join(work_dir, f"{name}.pid"),
            "--userdb", os.path.join(work_dir, f"{name}.db")]
    log = open(os.path.join(work_dir, f"{name}.log"), "wb")
    process = subprocess.Popen(argv, cwd=work_dir, stdin=subprocess.DEVNULL, stdout=log,
                               stderr=subprocess.STDOUT, start_new_session=True)
    deadline = time.monotonic() + START_SECONDS
    while not answers(port, **ready):
        if process.poll() is not None or time.monotonic() > deadline:
            stop(process)
            raise RuntimeError("coturn did not come up; see " + log.name)
        time.sleep(0.1)
    return process


def stop(process):
    process.terminate()
    try:
        process.wait(timeout=3)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


def run(command, *words):
    started = time.monotonic()
    done = subprocess.run(command + list(words), capture_output=True, text=True,
                          timeout=RUN_SECONDS)
    return done.returncode, done.stdout, done.stderr, time.monotonic() - started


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


TEXT_LINES = ["A UDP or TCP punch from here ", "Server 1: ", "UDP local endpoint: ", "UDP public endpoint: ", "UDP mapping: ",
              "UDP filtering: ", "Hairpinning: ", "Two hosts behind this NAT: ",
              "TCP local endpoint: ", "TCP public endpoint: ", "TCP mapping: ",
              "Verdict, UDP punch: ", "Verdict, TCP punch: ", "Verdict, two hosts behind this NAT: "]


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
          verdict["udp_punch"] == "independent-peers" and verdict["tcp_punch"] == "independent-peers"
          and verdict["same_nat"] == "no")

    status, out, err, _ = run(netcheck, server, f"{SECONDARY}:{port}")
    lines = out.splitlines()
    expected = TEXT_LINES[:2] + ["Server 2: "] + TEXT_LINES[2:]
    check(f"text: status 0 and the lines in their order ({len(lines)} lines)",
          status == 0 and len(lines) == len(expected)
          and all(line.startswith(prefix) for line, prefix in zip(lines, expected)))
    check("text: UDP mapping and filtering in words",
          "UDP mapping: none, the public endpoint is the local one (no NAT)" in lines
          and "UDP filtering: endpoint-independent" in lines)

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


def usage_errors(netcheck):
    for words in ([], ["--bogus", PRIMARY], [f"{PRIMARY}:0"], ["--timeout", "0", PRIMARY],
                  ["a", "b", "c"], ["no-such-host.invalid"]):
        status, out, err, _ = run(netcheck, *words)
        check(f"{' '.join(words) or 'no argument'}: status 1, the reason on standard error",
              status == 1 and err.startswith("holepunch-netcheck: ") and out == "")
    status, out, _, _ = run(netcheck, "--help")
    check("--help: the usage on standard output, status 0",
          status == 0 and out.startswith("Usage: holepunch-netcheck [options] SERVER[:PORT]"))
    status, out, _, _ = run(netcheck, "--version")
    check(f"--version: status 0 ({out.strip()})", status == 0 and out.startswith("holepunch-netcheck "))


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
        tcp_only(netcheck, port, work_dir)
        coturn = start_coturn(port, work_dir)
        try:
            against_coturn(netcheck, port)
        finally:
            stop(coturn)
    finally:
        shutil.rmtree(work_dir, ignore_errors=True)
    print(f"{failures} check(s) failed")
    return 0 if failures == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
