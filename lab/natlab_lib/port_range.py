"""`natlab ports`: the public ports of many flows through the routers that pick ports themselves.

The hashing rules (adm and apdm without -random, eim-random and adm-random)
promise ports HASHED_PORT_FIRST and up, `masquerade fully-random` the
unprivileged ports. A host behind each such router opens many flows, UDP
and TCP, to four endpoints of the server's host, and the server's side
records the source port of each; every one must lie in its rule's range,
and nearly every flow must get through.
"""

from . import profiles
from .agent import Agent
from .checks import Checks
from .topology import SERVER_ADDRESS, SERVER_ADDRESS2, Topology, TopologyOptions

UDP_FLOWS = 128
TCP_FLOWS = 32
REMOTE_PORTS = tuple(range(7101, 7109))
# Two flows to one remote endpoint whose hashes meet cannot both have that one
# port, and the router drops the second (with 8 flows per remote endpoint, by
# the birthday bound about one run in ten loses a flow through one of the
# hashing rules); every flow that gets through must still be in the range.
LEAST_THROUGH = 0.95
HASHED = (profiles.HASHED_PORT_FIRST, profiles.HASHED_PORT_FIRST + profiles.HASHED_PORT_COUNT - 1)
UNPRIVILEGED = (1024, 65535)

# Each router that picks ports itself, with the range its rule says.
PROFILES = {
    "adm-apdf": HASHED,
    "apdm-apdf": HASHED,
    "eim-apdf-random": HASHED,
    "adm-apdf-random": HASHED,
    "apdm-apdf-random": UNPRIVILEGED,
}


def remotes():
    return [(address, port) for address in (SERVER_ADDRESS, SERVER_ADDRESS2) for port in REMOTE_PORTS]


def mapped_ports(profile_name):
    """The public source ports that the server's host saw: ([udp ports], [tcp ports])."""
    with Topology(TopologyOptions(left=profile_name, same_router=True), None) as lab:
        inside, outside = Agent(lab.namespace("a")), Agent(lab.namespace("server"))
        lab.seen_pids.update((inside.process.pid, outside.process.pid))
        try:
            udp, tcp = [], []
            for index, (address, port) in enumerate(remotes()):
                outside("udp_open", name=f"u{index}", address=address, port=port)
                outside("tcp_listen", name=f"t{index}", address=address, port=port)
            for flow in range(UDP_FLOWS):
                index = flow % len(remotes())
                address, port = remotes()[index]
                inside("udp_open", name=f"u{flow}")
                inside("udp_send", name=f"u{flow}", address=address, port=port)
                answer = outside("udp_recv", name=f"u{index}", timeout=2.0)
                udp.append(answer["from"][1] if "from" in answer else None)
            for flow in range(TCP_FLOWS):
                index = flow % len(remotes())
                address, port = remotes()[index]
                answer = inside("tcp_connect", name=f"c{flow}", address=address, port=port,
                                timeout=1.0)
                accepted = outside("tcp_accept", name=f"t{index}", timeout=1.0) \
                    if answer.get("connected") else {}
                tcp.append(accepted["from"][1] if "from" in accepted else None)
        finally:
            inside.close()
            outside.close()
    return udp, tcp, lab


def ports_row():
    """Exit status: 0 when every mapped port lies in its rule's range."""
    checks = Checks()
    for name, (low, high) in PROFILES.items():
        udp, tcp, lab = mapped_ports(name)
        for transport, ports in (("udp", udp), ("tcp", tcp)):
            seen = [port for port in ports if port is not None]
            outside = sorted(port for port in seen if not low <= port <= high)
            checks.check(f"{name} {transport}: {len(seen)} of {len(ports)} flows got through",
                         len(seen) >= LEAST_THROUGH * len(ports))
            checks.check(f"{name} {transport}: every mapped port in {low}-{high}"
                         f" (lowest {min(seen, default='-')}, highest {max(seen, default='-')},"
                         f" {len(outside)} outside: {' '.join(map(str, outside[:10]))})",
                         bool(seen) and not outside)
        checks.nothing_left(*lab.leftovers(), lab.seen_pids)
    return checks.status()
