"""`natlab port-mapping`: what a port mapping of the router does for our client, measured.

Behind the router with miniupnpd (upnp_router.py), host a asks by NAT-PMP for
a UDP mapping of its port INTERNAL_PORT to the public port EXTERNAL_PORT.
From that port it sends a datagram of its own to the server's namespace, as
our client registers with the rendezvous server: the server sees the port
that the router's NAT gives that flow. Then a stranger (another port of the
server's namespace, to which host a never sent) sends to the mapped port,
and host a answers it. miniupnpd's chains are listed while the mapping lives.
"""

import json
import subprocess

from .checks import Checks
from .commands import in_namespace
from .topology import SERVER_ADDRESS, Topology, TopologyOptions

INTERNAL_PORT = 40000
EXTERNAL_PORT = 41000
SERVER_PORT = 9999  # the server's namespace hears host a's own flow here
STRANGER_PORT = 9998  # and sends from here to the mapped port
WAIT_SECONDS = 5.0

# Host a: the NAT-PMP mapping (RFC 6886 3.3); from its port, a datagram of
# its own to the server (as our client registers), then the answer to the
# first datagram that arrives from anyone. One JSON line per step.
HOST_SCRIPT = r"""
import json, socket, sys
gateway, internal, external, server, server_port, wait = sys.argv[1:7]
internal, external, server_port, wait = int(internal), int(external), int(server_port), float(wait)
with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as ask:
    ask.settimeout(wait)
    ask.connect((gateway, 5351))
    ask.send(bytes([0, 1, 0, 0]) + internal.to_bytes(2, "big") + external.to_bytes(2, "big")
             + (60).to_bytes(4, "big"))
    answer = ask.recv(64)
print(json.dumps({"result": int.from_bytes(answer[2:4], "big"),
                  "external_port": int.from_bytes(answer[10:12], "big")}), flush=True)
with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
    sock.bind(("0.0.0.0", internal))
    sock.settimeout(wait)
    sock.sendto(b"register", (server, server_port))
    data, sender = sock.recvfrom(64)
    sock.sendto(b"answer", sender)
    print(json.dumps({"heard_from": f"{sender[0]}:{sender[1]}"}), flush=True)
"""

# The server's namespace: host a's own datagram, then a stranger's datagram
# to the mapped port, and the answer to it. One JSON line per step.
SERVER_SCRIPT = r"""
import json, socket, sys
public, external, own_port, stranger_port, wait = sys.argv[1:6]
external, own_port, stranger_port, wait = int(external), int(own_port), int(stranger_port), float(wait)
with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as own, \
        socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as stranger:
    own.bind(("0.0.0.0", own_port))
    stranger.bind(("0.0.0.0", stranger_port))
    own.settimeout(wait)
    stranger.settimeout(wait)
    print(json.dumps({"ready": True}), flush=True)
    data, sender = own.recvfrom(64)
    print(json.dumps({"own_flow_from": f"{sender[0]}:{sender[1]}"}), flush=True)
    stranger.sendto(b"hello", (public, external))
    data, sender = stranger.recvfrom(64)
    print(json.dumps({"answer_from": f"{sender[0]}:{sender[1]}"}), flush=True)
"""


def read_line(process):
    line = process.stdout.readline()
    return json.loads(line) if line.strip() else None


def port_of(endpoint):
    return int(endpoint.rsplit(":", 1)[1]) if endpoint else None


def port_mapping_row():
    """Exit status 0 when the mapping lets a stranger in and host a's own flow leaves from
    the port that the NAT gives it, not the mapped one."""
    checks = Checks()
    steps = {}
    rules = ""
    with Topology(TopologyOptions(left="upnp", same_router=True), None) as lab:
        gateway = lab.nodes["left"].addresses["lan"]
        public = lab.public_of("a")
        server = subprocess.Popen(["ip", "netns", "exec", lab.namespace("server"), "python3", "-c",
                                   SERVER_SCRIPT, public, str(EXTERNAL_PORT), str(SERVER_PORT),
                                   str(STRANGER_PORT), str(WAIT_SECONDS)],
                                  stdout=subprocess.PIPE, text=True)
        lab.seen_pids.add(server.pid)
        host = None
        try:
            steps.update(read_line(server) or {})
            host = subprocess.Popen(["ip", "netns", "exec", lab.namespace("a"), "python3", "-c",
                                     HOST_SCRIPT, gateway, str(INTERNAL_PORT), str(EXTERNAL_PORT),
                                     SERVER_ADDRESS, str(SERVER_PORT), str(WAIT_SECONDS)],
                                    stdout=subprocess.PIPE, text=True)
            lab.seen_pids.add(host.pid)
            steps["granted"] = read_line(host)
            for line in (read_line(server), read_line(server), read_line(host)):
                steps.update(line or {})
            rules = in_namespace(lab.namespace("left"), ["nft", "list", "table", "inet", "filter"])
        finally:
            for process in (server, host):
                if process is not None:
                    process.kill()
                    process.wait()
    print("miniupnpd's table while the mapping lived:")
    print(rules)
    granted = steps.get("granted")
    checks.check(f"NAT-PMP granted UDP {INTERNAL_PORT} -> {EXTERNAL_PORT} ({granted})",
                 granted is not None and granted["result"] == 0
                 and granted["external_port"] == EXTERNAL_PORT)
    own = steps.get("own_flow_from")
    checks.check(f"host a's own datagram from its port {INTERNAL_PORT} reached the server from"
                 f" {own}: the port that the NAT gives that flow, not the mapped {EXTERNAL_PORT}",
                 own is not None and own.startswith(public + ":") and port_of(own) != EXTERNAL_PORT)
    heard = steps.get("heard_from")
    checks.check(f"a stranger's datagram (from port {STRANGER_PORT}, to which host a never sent)"
                 f" reached host a through the mapped port ({heard})",
                 heard is not None and heard.endswith(f":{STRANGER_PORT}"))
    answer = steps.get("answer_from")
    checks.check(f"host a's answer to it left from the mapped port ({answer}): a reply of the "
                 f"mapped flow", answer == f"{public}:{EXTERNAL_PORT}")
    checks.check("miniupnpd's rules for the mapping are inbound only (a DNAT to the host's port "
                 "and an accept; no source translation)",
                 f"dnat ip to 10.0.1.11:{INTERNAL_PORT}" in rules
                 and "snat" not in rules and "masquerade" not in rules)
    checks.nothing_left(*lab.leftovers(), lab.seen_pids)
    return checks.status()
