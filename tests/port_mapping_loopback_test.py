#!/usr/bin/python3
"""holepunch-netcheck's look at the router's port mapping, against gateways scripted here.

    port_mapping_loopback_test.py NETCHECK [WORDS...]

NETCHECK [WORDS...] is the command that runs the program (the native one, or
the Wine wrapper and netcheck.exe). The gateway is 127.0.0.20 (--gateway):
NAT-PMP and PCP on its UDP port 5351, SSDP on its UDP port 1900, HTTP on a
port of the kernel's choosing; 127.0.0.21 is a host that a gateway may name
but that is not the gateway. No STUN server answers 127.0.0.22, so a check
against it runs its STUN tests out to the time-out and then reads the
gateway's answers; the scripted STUN server on 127.0.0.23 answers at once, so
that the look waits on its own. Every wait is bounded. Exit 0 when every
check holds, 1 when one fails, 77 when the gateway's ports are taken here.
"""

import json
import os
import resource
import select
import socket
import struct
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "lab"))

from natlab_lib.checks import Checks  # noqa: E402

GATEWAY, ELSEWHERE, NO_STUN, FAST_STUN = "127.0.0.20", "127.0.0.21", "127.0.0.22", "127.0.0.23"
PUBLIC = "198.51.100.77"  # the public address the scripted gateway reports; never sent to
TIMEOUT = 0.5
# The STUN tests wait out one time-out, and the steps that follow an answer
# get one more; a second for a loaded machine.
BOUND_SECONDS = 2 * TIMEOUT + 1.0
RUN_SECONDS = 30.0
SERVICE = "urn:schemas-upnp-org:service:WANIPConnection:1"
PCP_DELAY = 0.7  # a slow PCP server's answers come this long after each request
TRICKLE_SECONDS = 0.2  # a trickling description sends one byte this often
# The processor time that the look may take over a whole check (measured
# beside the same check without it): a look that spun took seconds.
LOOK_CPU_SECONDS = 0.05

checks = Checks()
check = checks.check


def description(control="/ctl/IPConn"):
    return ("<?xml version=\"1.0\"?><root><device><deviceList><device><serviceList><service>"
            f"<serviceType>{SERVICE}</serviceType><controlURL>{control}</controlURL>"
            "</service></serviceList></device></deviceList></device></root>").encode()


SOAP_ANSWER = ("<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/"
               f"envelope/\"><s:Body><u:GetExternalIPAddressResponse xmlns:u=\"{SERVICE}\">"
               f"<NewExternalIPAddress>{PUBLIC}</NewExternalIPAddress>"
               "</u:GetExternalIPAddressResponse></s:Body></s:Envelope>").encode()


def soap_answer(address):
    return SOAP_ANSWER.replace(PUBLIC.encode(), address.encode())


def http_answer(body):
    return b"HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: %d\r\n\r\n%s" % (
        len(body), body)


class Gateway:
    """A scripted gateway: answers as `behaviour` says, records what it was sent."""

    def __init__(self, behaviour, http_port, elsewhere):
        self.behaviour = behaviour
        self.http_port = http_port
        self.elsewhere = elsewhere  # the listener on ELSEWHERE, which must see nothing
        self.pcp_requests = []  # (lifetime, nonce) of each MAP
        self.http_requests = []
        self.seen = {"natpmp": 0, "pcp": 0, "ssdp": 0}  # the requests of each protocol
        self.due = []  # (when, data, to): answers held back
        self.closed = False  # its port 5351 closed after it granted the MAP
        self.stop = threading.Event()
        self.public = "0.0.0.0" if behaviour == "no public address" else PUBLIC

    def natpmp_answer(self, request):
        if self.behaviour == "garbage":
            return b"\x00\x80\x00"
        return bytes([0, 128, 0, 0]) + (7).to_bytes(4, "big") + socket.inet_aton(self.public)

    def pcp_answer(self, request):
        """The answer to a MAP, or None for one that goes unanswered."""
        lifetime = int.from_bytes(request[4:8], "big")
        nonce = request[24:36]
        self.pcp_requests.append((lifetime, nonce))
        deletions = sum(1 for asked, _ in self.pcp_requests if asked == 0)
        if self.behaviour == "pcp silent" or (lifetime == 0 and (
                self.behaviour == "deletion unanswered" or
                (self.behaviour == "first deletion lost" and deletions == 1))):
            return None
        if self.behaviour == "garbage":
            nonce = bytes(12)  # another request's
        answer = bytes([2, 0x81, 0, 0]) + lifetime.to_bytes(4, "big") + (7).to_bytes(4, "big")
        answer += bytes(12) + nonce + request[36:37] + bytes(3) + request[40:42]
        return answer + (50000).to_bytes(2, "big") + bytes(10) + b"\xff\xff" + socket.inet_aton(
            self.public)

    def answer_udp(self, sock, kind, answer, sender):
        """Sends ANSWER to SENDER as the behaviour says: at once, held back, twice, not at all."""
        self.seen[kind] += 1
        if answer is None or (self.behaviour == "answers resends only" and self.seen[kind] == 1):
            return
        if self.behaviour == "late grant" and kind == "pcp":
            self.due.append((time.monotonic() + PCP_DELAY, answer, sender))
            return
        sock.sendto(answer, sender)
        if self.behaviour == "deletion unanswered" and kind == "pcp":
            sock.sendto(answer, sender)  # a repeated answer to the MAP
        if self.behaviour == "closes after grant" and kind == "pcp":
            sock.close()
            self.closed = True

    def ssdp_answer(self):
        host = ELSEWHERE if self.behaviour == "location elsewhere" else GATEWAY
        device = "upnp:rootdevice" if self.behaviour == "garbage" else \
            "urn:schemas-upnp-org:device:InternetGatewayDevice:1"
        return (f"HTTP/1.1 200 OK\r\nST: {device}\r\nLOCATION: http://{host}:{self.http_port}"
                "/rootDesc.xml\r\n\r\n").encode()

    def serve_udp(self, natpmp, ssdp):
        while not self.stop.is_set():
            for entry in [entry for entry in self.due if entry[0] <= time.monotonic()]:
                self.due.remove(entry)
                natpmp.sendto(entry[1], entry[2])
            ready, _, _ = select.select([ssdp] if self.closed else [natpmp, ssdp], [], [], 0.02)
            for sock in ready:
                data, sender = sock.recvfrom(2048)
                if sock is ssdp and data.startswith(b"M-SEARCH"):
                    self.answer_udp(sock, "ssdp", self.ssdp_answer(), sender)
                elif sock is natpmp and data[:2] == b"\x00\x00":
                    self.answer_udp(sock, "natpmp", self.natpmp_answer(data), sender)
                elif sock is natpmp and len(data) == 60 and data[0] == 2:
                    self.answer_udp(sock, "pcp", self.pcp_answer(data), sender)

    def serve_http(self, listener):
        while not self.stop.is_set():
            ready, _, _ = select.select([listener], [], [], 0.05)
            if not ready:
                continue
            connection, _ = listener.accept()
            with connection:
                connection.settimeout(2.0)
                try:
                    request = connection.recv(4096)
                    self.http_requests.append(request.split(b"\r\n", 1)[0].decode())
                    self.answer_http(connection, request)
                except OSError:
                    pass

    def answer_http(self, connection, request):
        if self.behaviour == "endless description":
            # Headers without a length, then a body that never ends.
            connection.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\n\r\n<root>")
            while not self.stop.is_set():
                connection.sendall(b"<x/>" * 1024)
        elif self.behaviour == "silent description":
            self.stop.wait(RUN_SECONDS)
        elif self.behaviour == "huge length":
            connection.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 99999999999\r\n\r\n<root>")
        elif self.behaviour == "late grant":
            # The description one byte at a time, never done within the check.
            for byte in http_answer(description()):
                connection.sendall(bytes([byte]))
                if self.stop.wait(TRICKLE_SECONDS):
                    break
        elif request.startswith(b"GET") and self.behaviour == "repeated services":
            # Services opened and never closed, up to the 32 KiB read, then the real one.
            connection.sendall(http_answer(b"<service>" * 3500 + description()))
        elif request.startswith(b"GET"):
            connection.sendall(http_answer(description()))
        else:
            connection.sendall(http_answer(soap_answer(self.public)))


def listening_sockets():
    """The gateway's sockets, and a listener on ELSEWHERE; None when a port is taken."""
    try:
        natpmp = udp_socket(GATEWAY, 5351)
        ssdp = udp_socket(GATEWAY, 1900)
    except OSError:
        return None
    http = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    http.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    http.bind((GATEWAY, 0))
    http.listen(8)
    elsewhere = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    elsewhere.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    elsewhere.bind((ELSEWHERE, http.getsockname()[1]))
    elsewhere.listen(8)
    elsewhere.setblocking(False)
    return [natpmp, ssdp, http, elsewhere]


def udp_socket(address, port):
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind((address, port))
    return sock


def fast_stun(stop):
    """A STUN server on FAST_STUN:3478 that answers each Binding request at once, until STOP."""
    with udp_socket(FAST_STUN, 3478) as sock:
        while not stop.is_set():
            if not select.select([sock], [], [], 0.05)[0]:
                continue
            data, sender = sock.recvfrom(2048)
            if len(data) < 20 or data[:2] != b"\x00\x01":
                continue
            port = sender[1] ^ 0x2112
            address = int.from_bytes(socket.inet_aton(sender[0]), "big") ^ 0x2112A442
            mapped = struct.pack("!HHBBHI", 0x20, 8, 0, 1, port, address)
            sock.sendto(struct.pack("!HH", 0x0101, len(mapped)) + data[4:20] + mapped, sender)


def run(netcheck, sockets, behaviour, stun=NO_STUN, timeout=TIMEOUT, words=()):
    """netcheck against a gateway of BEHAVIOUR and the STUN server STUN: (its port_mapping
    object or None, seconds, CPU seconds, the gateway). SOCKETS' port 5351 is bound afresh
    when the gateway closed it."""
    natpmp, ssdp, http, elsewhere = sockets
    gateway = Gateway(behaviour, http.getsockname()[1], elsewhere)
    threads = [threading.Thread(target=gateway.serve_udp, args=(natpmp, ssdp)),
               threading.Thread(target=gateway.serve_http, args=(http,))]
    for thread in threads:
        thread.start()
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    started = time.monotonic()
    try:
        done = subprocess.run(netcheck + ["--json", "--no-tcp", "--timeout", str(timeout),
                                          "--gateway", GATEWAY, *words, f"{stun}:3478"],
                              capture_output=True, text=True, errors="replace",
                              timeout=RUN_SECONDS)
    finally:
        seconds = time.monotonic() - started
        gateway.stop.set()
        for thread in threads:
            thread.join()
        if gateway.closed:
            sockets[0] = udp_socket(GATEWAY, 5351)
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    try:
        found = json.loads(done.stdout)["port_mapping"]
    except (ValueError, KeyError, TypeError):
        found = None
    return found, seconds, cpu, gateway


def states(found):
    return {key: (found[key]["state"], found[key]["public_address"])
            for key in ("nat_pmp", "pcp", "upnp_igd")}


def bounded(name, seconds, cpu):
    check(f"{name}: ends within {BOUND_SECONDS:g} s ({seconds:.3f} s) and uses little CPU"
          f" ({cpu:.3f} s)", seconds < BOUND_SECONDS and cpu < 0.5)


def honest_gateway(netcheck, sockets):
    found, seconds, cpu, gateway = run(netcheck, sockets, "honest")
    bounded("honest gateway", seconds, cpu)
    if found is None:
        check("honest gateway: a report", False)
        return
    got = states(found)
    check(f"honest gateway: each protocol answers with its public address ({got})",
          all(value == ("answered", PUBLIC) for value in got.values()))
    check(f"honest gateway: the gateway asked and the service that answered"
          f" ({found['gateway']} from {found['gateway_from']}, {found['upnp_igd']['service']})",
          found["gateway"] == GATEWAY and found["gateway_from"] == "option"
          and found["upnp_igd"]["service"] == SERVICE)
    made = [lifetime for lifetime, _ in gateway.pcp_requests]
    nonces = {nonce for _, nonce in gateway.pcp_requests}
    check(f"honest gateway: the PCP mapping asked for 30 s and deleted with the same nonce"
          f" (lifetimes {made}; {found['pcp']['mapping_deleted']})",
          made[:1] == [30] and 0 in made and len(nonces) == 1
          and found["pcp"]["mapping_made"] and found["pcp"]["mapping_deleted"])
    check(f"honest gateway: the description, then the SOAP action ({gateway.http_requests})",
          gateway.http_requests == ["GET /rootDesc.xml HTTP/1.1", "POST /ctl/IPConn HTTP/1.1"])


def hostile_http(netcheck, sockets):
    for behaviour in ("endless description", "silent description", "huge length"):
        found, seconds, cpu, _ = run(netcheck, sockets, behaviour)
        bounded(behaviour, seconds, cpu)
        if found is None:
            check(f"{behaviour}: a report", False)
            continue
        upnp = found["upnp_igd"]
        check(f"{behaviour}: UPnP IGD garbled, with why ({upnp['state']}: {upnp['note']})",
              upnp["state"] == "garbled" and upnp["note"] and upnp["public_address"] is None)
        check(f"{behaviour}: NAT-PMP and PCP answered all the same ({states(found)})",
              found["nat_pmp"]["state"] == "answered" and found["pcp"]["state"] == "answered")


def location_elsewhere(netcheck, sockets):
    found, seconds, cpu, gateway = run(netcheck, sockets, "location elsewhere")
    bounded("location elsewhere", seconds, cpu)
    elsewhere = sockets[3]
    try:
        connection, _ = elsewhere.accept()
        connection.close()
        connected = True
    except BlockingIOError:
        connected = False
    upnp = found["upnp_igd"] if found else {}
    check(f"an SSDP LOCATION on another host: nothing connects there ({connected}), UPnP IGD"
          f" garbled ({upnp.get('state')}: {upnp.get('note')})",
          not connected and gateway.http_requests == [] and upnp.get("state") == "garbled")


def garbage(netcheck, sockets):
    found, seconds, cpu, _ = run(netcheck, sockets, "garbage")
    bounded("garbage", seconds, cpu)
    got = states(found) if found else None
    check(f"garbage: a cut NAT-PMP answer is garbled, a PCP answer with another nonce and an"
          f" SSDP answer of another device are not taken ({got})",
          got is not None and got["nat_pmp"][0] == "garbled" and got["pcp"][0] == "silent"
          and got["upnp_igd"][0] == "silent" and not found["offered"])


def deletions(gateway):
    """The lifetime-0 MAPs that the gateway got with the first MAP's nonce."""
    first = gateway.pcp_requests[0][1] if gateway.pcp_requests else None
    return [nonce for lifetime, nonce in gateway.pcp_requests if lifetime == 0 and nonce == first]


def all_answered(found, gateway):
    return (f"each protocol answered with its public address ({states(found)}; requests"
            f" {gateway.seen})",
            all(value == ("answered", PUBLIC) for value in states(found).values()))


def unanswered_map_deleted(found, gateway):
    return (f"the MAP left unanswered is deleted with its nonce (requests"
            f" {[lifetime for lifetime, _ in gateway.pcp_requests]}; {found['pcp']['state']})",
            found["pcp"]["state"] == "silent" and len(deletions(gateway)) >= 1)


def late_grant_read(found, gateway):
    pcp = found["pcp"]
    return (f"a grant after the wait for first answers reads as late, and the deletion that"
            f" went out before it is confirmed (requests"
            f" {[lifetime for lifetime, _ in gateway.pcp_requests]}; {pcp})",
            pcp["state"] == "late" and pcp["mapping_made"] and pcp["mapping_deleted"]
            and len(deletions(gateway)) >= 1 and found["upnp_igd"]["state"] == "garbled")


def without_public_address(found, gateway):
    return (f"a success with 0.0.0.0 is an offer without a public address ({states(found)};"
            f" offered {found['offered']}, {found['public_address']},"
            f" {found['same_as_servers_see']})",
            all(value == ("no_address", None) for value in states(found).values())
            and found["offered"] and found["public_address"] is None
            and found["same_as_servers_see"] == "unknown")


def repeated_answer_not_deletion(found, gateway):
    pcp = found["pcp"]
    return (f"a repeated answer to the MAP is not the deletion's ({pcp['mapping_made']},"
            f" {pcp['mapping_deleted']}; deletions sent {len(deletions(gateway))})",
            pcp["mapping_made"] and not pcp["mapping_deleted"] and len(deletions(gateway)) >= 1)


def lost_deletion_resent(found, gateway):
    pcp = found["pcp"]
    return (f"a lost deletion is sent again and then confirmed (deletions sent"
            f" {len(deletions(gateway))}; {pcp['mapping_deleted']})",
            pcp["mapping_made"] and pcp["mapping_deleted"] and len(deletions(gateway)) == 2)


def closed_after_grant(found, gateway):
    got = states(found)
    return (f"port 5351 closed after the grant: PCP still answered, its deletion unconfirmed"
            f" ({got}; {found['pcp']['mapping_made']}, {found['pcp']['mapping_deleted']})",
            got["pcp"] == ("answered", PUBLIC) and got["nat_pmp"] == ("answered", PUBLIC)
            and found["pcp"]["mapping_made"] and not found["pcp"]["mapping_deleted"])


# Gateways that lose, delay or hold back answers: (behaviour, STUN server, time-out, what the
# report and the gateway must show). Against FAST_STUN the look waits on its own; against
# NO_STUN it reads the answers once the STUN tests have waited out the time-out.
TIMING_CASES = [
    ("answers resends only", NO_STUN, TIMEOUT, all_answered),
    ("answers resends only", FAST_STUN, 1.0, all_answered),
    ("pcp silent", NO_STUN, TIMEOUT, unanswered_map_deleted),
    ("pcp silent", FAST_STUN, 1.0, unanswered_map_deleted),
    ("late grant", FAST_STUN, 2.0, late_grant_read),
    ("no public address", NO_STUN, TIMEOUT, without_public_address),
    ("deletion unanswered", NO_STUN, TIMEOUT, repeated_answer_not_deletion),
    ("first deletion lost", NO_STUN, TIMEOUT, lost_deletion_resent),
    ("closes after grant", NO_STUN, TIMEOUT, closed_after_grant),
]


def timing_cases(netcheck, sockets):
    for behaviour, stun, timeout, expect in TIMING_CASES:
        name = f"{behaviour} (STUN {'at once' if stun == FAST_STUN else 'silent'})"
        found, seconds, cpu, gateway = run(netcheck, sockets, behaviour, stun, timeout)
        check(f"{name}: ends within {timeout + 1.5:g} s ({seconds:.3f} s)",
              seconds < timeout + 1.5)
        if found is None:
            check(f"{name}: a report", False)
            continue
        line, passed = expect(found, gateway)
        check(f"{name}: {line}", passed)


def look_processor_time(netcheck, sockets):
    """The look's processor time over a whole check against a gateway whose description
    trickles until the deadline: the check's, less that of the same check without the look."""
    found, seconds, cpu, _ = run(netcheck, sockets, "late grant", FAST_STUN, 2.0)
    _, _, without, _ = run(netcheck, sockets, "late grant", FAST_STUN, 2.0,
                           ["--no-port-mapping"])
    check(f"a trickling description: the look took {cpu - without:.3f} s of processor time"
          f" ({cpu:.3f} s with it, {without:.3f} s without) in {seconds:.3f} s, under"
          f" {LOOK_CPU_SECONDS:g} s", found is not None and cpu - without < LOOK_CPU_SECONDS)


def repeated_services(netcheck, sockets):
    """A description of 3,500 services opened and never closed before the real one: read in
    one pass, so its processor time is about that of the honest gateway's."""
    found, _, cpu, _ = run(netcheck, sockets, "repeated services")
    _, _, honest, _ = run(netcheck, sockets, "honest")
    upnp = found["upnp_igd"] if found else {}
    check(f"repeated services: the service after them answers ({upnp.get('state')}), in"
          f" {cpu - honest:.3f} s of processor time more than the honest description's",
          upnp.get("state") == "answered" and cpu - honest < LOOK_CPU_SECONDS)


def main():
    if len(sys.argv) < 2:
        print(__doc__)
        return 2
    netcheck = sys.argv[1:]
    sockets = listening_sockets()
    if sockets is None:
        print(f"skipped: UDP port 5351 or 1900 of {GATEWAY} is taken here")
        return 77
    stop = threading.Event()
    stun = threading.Thread(target=fast_stun, args=(stop,))
    stun.start()
    try:
        honest_gateway(netcheck, sockets)
        hostile_http(netcheck, sockets)
        location_elsewhere(netcheck, sockets)
        garbage(netcheck, sockets)
        timing_cases(netcheck, sockets)
        look_processor_time(netcheck, sockets)
        repeated_services(netcheck, sockets)
    finally:
        stop.set()
        stun.join()
        for sock in sockets:
            sock.close()
    return checks.status()


if __name__ == "__main__":
    sys.exit(main())
