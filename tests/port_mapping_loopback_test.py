#!/usr/bin/python3
"""holepunch-netcheck's look at the router's port mapping, against gateways scripted here.

    port_mapping_loopback_test.py NETCHECK [WORDS...]

NETCHECK [WORDS...] is the command that runs the program (the native one, or
the Wine wrapper and netcheck.exe). The gateway is 127.0.0.20 (--gateway):
NAT-PMP and PCP on its UDP port 5351, SSDP on its UDP port 1900, HTTP on a
port of the kernel's choosing; 127.0.0.21 is a host that a gateway may name
but that is not the gateway. No STUN server answers (127.0.0.22), so each
check runs its STUN tests out to the time-out and then reads the gateway's
answers. Every wait is bounded. Exit 0 when every check holds, 1 when one
fails, 77 when the gateway's ports are taken here.
"""

import json
import os
import resource
import select
import socket
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "lab"))

from natlab_lib.checks import Checks  # noqa: E402

GATEWAY, ELSEWHERE, NO_STUN = "127.0.0.20", "127.0.0.21", "127.0.0.22"
PUBLIC = "198.51.100.77"  # the public address the scripted gateway reports; never sent to
TIMEOUT = 0.5
# The STUN tests wait out one time-out, and the steps that follow an answer
# get one more; a second for a loaded machine.
BOUND_SECONDS = 2 * TIMEOUT + 1.0
RUN_SECONDS = 30.0
SERVICE = "urn:schemas-upnp-org:service:WANIPConnection:1"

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
        self.stop = threading.Event()

    def natpmp_answer(self, request):
        if self.behaviour == "garbage":
            return b"\x00\x80\x00"
        return bytes([0, 128, 0, 0]) + (7).to_bytes(4, "big") + socket.inet_aton(PUBLIC)

    def pcp_answer(self, request):
        lifetime = int.from_bytes(request[4:8], "big")
        nonce = request[24:36]
        self.pcp_requests.append((lifetime, nonce))
        if self.behaviour == "garbage":
            nonce = bytes(12)  # another request's
        answer = bytes([2, 0x81, 0, 0]) + lifetime.to_bytes(4, "big") + (7).to_bytes(4, "big")
        answer += bytes(12) + nonce + request[36:37] + bytes(3) + request[40:42]
        return answer + (50000).to_bytes(2, "big") + bytes(10) + b"\xff\xff" + socket.inet_aton(
            PUBLIC)

    def ssdp_answer(self):
        host = ELSEWHERE if self.behaviour == "location elsewhere" else GATEWAY
        device = "upnp:rootdevice" if self.behaviour == "garbage" else \
            "urn:schemas-upnp-org:device:InternetGatewayDevice:1"
        return (f"HTTP/1.1 200 OK\r\nST: {device}\r\nLOCATION: http://{host}:{self.http_port}"
                "/rootDesc.xml\r\n\r\n").encode()

    def serve_udp(self, natpmp, ssdp):
        while not self.stop.is_set():
            ready, _, _ = select.select([natpmp, ssdp], [], [], 0.05)
            for sock in ready:
                data, sender = sock.recvfrom(2048)
                if sock is ssdp and data.startswith(b"M-SEARCH"):
                    sock.sendto(self.ssdp_answer(), sender)
                elif sock is natpmp and data[:2] == b"\x00\x00":
                    sock.sendto(self.natpmp_answer(data), sender)
                elif sock is natpmp and len(data) == 60 and data[0] == 2:
                    sock.sendto(self.pcp_answer(data), sender)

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
        elif request.startswith(b"GET"):
            connection.sendall(http_answer(description()))
        else:
            connection.sendall(http_answer(SOAP_ANSWER))


def listening_sockets():
    """The gateway's sockets, and a listener on ELSEWHERE; None when a port is taken."""
    try:
        natpmp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        natpmp.bind((GATEWAY, 5351))
        ssdp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        ssdp.bind((GATEWAY, 1900))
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
    return natpmp, ssdp, http, elsewhere


def run(netcheck, sockets, behaviour):
    """netcheck against a gateway of BEHAVIOUR: (its port_mapping object or None, seconds,
    CPU seconds, the gateway)."""
    natpmp, ssdp, http, elsewhere = sockets
    gateway = Gateway(behaviour, http.getsockname()[1], elsewhere)
    threads = [threading.Thread(target=gateway.serve_udp, args=(natpmp, ssdp)),
               threading.Thread(target=gateway.serve_http, args=(http,))]
    for thread in threads:
        thread.start()
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    started = time.monotonic()
    try:
        done = subprocess.run(netcheck + ["--json", "--no-tcp", "--timeout", str(TIMEOUT),
                                          "--gateway", GATEWAY, f"{NO_STUN}:3478"],
                              capture_output=True, text=True, errors="replace",
                              timeout=RUN_SECONDS)
    finally:
        seconds = time.monotonic() - started
        gateway.stop.set()
        for thread in threads:
            thread.join()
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


def main():
    if len(sys.argv) < 2:
        print(__doc__)
        return 2
    netcheck = sys.argv[1:]
    sockets = listening_sockets()
    if sockets is None:
        print(f"skipped: UDP port 5351 or 1900 of {GATEWAY} is taken here")
        return 77
    try:
        honest_gateway(netcheck, sockets)
        hostile_http(netcheck, sockets)
        location_elsewhere(netcheck, sockets)
        garbage(netcheck, sockets)
    finally:
        for sock in sockets:
            sock.close()
    return checks.status()


if __name__ == "__main__":
    sys.exit(main())
