"""`natlab netcheck-lan-answerer`: netcheck's SSDP search when another LAN host answers it.

Behind the upnp router (miniupnpd) without --gateway, netcheck sends its
M-SEARCH to the SSDP group as well as to the gateway. Host b, on the same LAN
bridge, joins the group and answers every search for a gateway at once, with
a LOCATION of its own; it counts the searches it heard and the connections to
that LOCATION. Only the gateway's answer may count: netcheck on host a must
report miniupnpd's address, and nothing may connect to host b.
"""

import json
import subprocess

from . import upnp_router
from .checks import Checks
from .netcheck import CHECK_BOUND_SECONDS, run_netcheck
from .stun_servers import coturn
from .topology import Topology, TopologyOptions

ANSWERER_PORT = 5000
ANSWERER_SECONDS = 20.0  # it stops by then, or when its standard input closes

# Host b: answers each M-SEARCH that reaches the group, counts the searches
# and the connections to its LOCATION, and prints them as one JSON line.
ANSWERER_SCRIPT = r"""
import json, select, socket, sys, time
own, port, wait = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
group = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
group.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
group.bind(("", 1900))
group.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                 socket.inet_aton("239.255.255.250") + socket.inet_aton(own))
http = socket.socket()
http.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
http.bind((own, port))
http.listen(4)
answer = ("HTTP/1.1 200 OK\r\nST: urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n"
          f"LOCATION: http://{own}:{port}/rootDesc.xml\r\n\r\n").encode()
print(json.dumps({"ready": True}), flush=True)
searches, connections = [], 0
deadline = time.monotonic() + wait
while time.monotonic() < deadline:
    ready, _, _ = select.select([group, http, sys.stdin], [], [], 0.1)
    if sys.stdin in ready:
        break
    if group in ready:
        data, sender = group.recvfrom(2048)
        if data.startswith(b"M-SEARCH"):
            searches.append(sender[0])
            group.sendto(answer, sender)
    if http in ready:
        connection, _ = http.accept()
        connection.close()
        connections += 1
print(json.dumps({"searches_from": searches, "connections": connections}), flush=True)
"""


def read_line(process):
    line = process.stdout.readline()
    return json.loads(line) if line.strip() else {}


def lan_answerer_row(netcheck):
    """Exit status 0 when netcheck on host a takes the gateway's SSDP answer and not host b's,
    which answers every search that reaches the group."""
    checks = Checks()
    heard = {}
    with Topology(TopologyOptions(left="upnp", same_router=True), None) as lab:
        own = lab.address_of("b")
        answerer = subprocess.Popen(["ip", "netns", "exec", lab.namespace("b"), "python3", "-c",
                                     ANSWERER_SCRIPT, own, str(ANSWERER_PORT),
                                     str(ANSWERER_SECONDS)],
                                    stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        lab.seen_pids.add(answerer.pid)
        try:
            ready = read_line(answerer)
            with coturn(lab):
                report, status, errors, seconds = run_netcheck(lab, "a", netcheck)
            answerer.stdin.close()
            heard = read_line(answerer)
        finally:
            answerer.kill()
            answerer.wait()
        checks.check(f"host b answers the SSDP group ({ready})", ready.get("ready"))
        checks.check(f"netcheck ends with status 0 within {CHECK_BOUND_SECONDS:g} s (status"
                     f" {status}, {seconds:.3f} s{', ' + errors if errors else ''})",
                     status == 0 and report is not None and seconds < CHECK_BOUND_SECONDS)
        searches = heard.get("searches_from", [])
        checks.check(f"host b heard host a's search through the group ({searches})",
                     lab.address_of("a") in searches)
        upnp = report["port_mapping"]["upnp_igd"] if report else {}
        checks.check(f"UPnP IGD answered with the address miniupnpd declares, from the gateway"
                     f" the route gives ({upnp.get('state')}, {upnp.get('public_address')};"
                     f" {report['port_mapping']['gateway_from'] if report else None})",
                     upnp.get("state") == "answered"
                     and upnp.get("public_address") == upnp_router.DECLARED_PUBLIC_ADDRESS
                     and report["port_mapping"]["gateway_from"] == "route")
        checks.check(f"nothing connected to host b's LOCATION ({heard.get('connections')})",
                     heard.get("connections") == 0)
    checks.nothing_left(*lab.leftovers(), lab.seen_pids)
    return checks.status()
