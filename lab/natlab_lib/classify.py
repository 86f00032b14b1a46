"""`natlab classify PROFILE`: what a router of that profile does, measured.

In the manner of behaviour discovery (RFC 5780): a host on the router's LAN
sends from one socket to several endpoints of the server's host, which has
two addresses, and the outside tells what source it saw (mapping, ports
kept); the outside then sends from other endpoints to the mapped one
(filtering); a second LAN host sends to the first one's public endpoint
(hairpinning); the outside sends to a public port that nothing mapped (the
router's answer), and to a port before the inside host uses it (whether that
early packet moves the later mapping); two LAN hosts use one local port
(whether the second one's mapping still ignores the destination). All for
UDP and for TCP.
"""

import os
from dataclasses import dataclass

from . import routers
from .agent import Agent
from .checks import Checks
from .topology import SERVER_ADDRESS, SERVER_ADDRESS2, Topology, TopologyOptions

PORT_1, PORT_2, PORT_EARLY_REMOTE = 7001, 7002, 7003
UNMAPPED_PORT = 9
# How long a packet that should come, or may come (the filtering and hairpin
# probes), may take: a loaded machine can hold a packet that does come for
# more than 0.3 s, which would read a full cone as filtering by address and port.
ARRIVES_SECONDS = 1.0
SILENCE_SECONDS = 0.3  # how long to wait for one that should not
CONNECT_SECONDS = 0.5


@dataclass(frozen=True)
class Measurement:
    key: str  # its key in the result, in the records' expectations and in the checks
    label: str  # how the report names it
    udp: str  # the Classifier's method that measures it over UDP, or None
    tcp: str  # and over TCP
    needs_router: bool = False  # only where the router's own stack holds the NAT's sockets


# The measurements in the order they run and the report shows them. The order
# matters: each flow leaves mappings that later flows meet, and a measurement
# may read an earlier one (the ports kept, from the mapping's flows).
MEASUREMENTS = (
    Measurement("mapping", "mapping", "udp_mapping", "tcp_mapping"),
    Measurement("filtering", "filtering", "udp_filtering", "tcp_filtering"),
    Measurement("ports_kept", "ports kept", "ports_kept", "ports_kept"),
    Measurement("hairpin", "hairpin", "udp_hairpin", "tcp_hairpin"),
    Measurement("unsolicited", "unsolicited", "udp_unsolicited", "tcp_unsolicited"),
    Measurement("after_early_packet", "after early packet", "udp_after_early_packet",
                "tcp_after_early_packet"),
    Measurement("same_port_hosts", "same port hosts", "udp_same_port_hosts",
                "tcp_same_port_hosts"),
    Measurement("port_held_by_router", "port held by the router", "udp_port_held", None,
                needs_router=True),
)


def endpoint(pair):
    return f"{pair[0]}:{pair[1]}"


class Classifier:
    def __init__(self, lab, user_space=False):
        self.lab = lab
        # What the outside sees: the carrier NAT's address when there is one.
        self.public = lab.public_of("a")
        self.inside = Agent(lab.namespace("a"))
        self.second = Agent(lab.namespace("b"))
        self.outside = Agent(lab.namespace("server"))
        self.sequence = 0
        self.remotes = {}  # the outside sockets of the transport being measured
        # The mapping's first flow: its local endpoint and what each remote saw.
        self.first_local, self.first_seen = None, (None, None, None)
        # A user-space NAT's sockets are the router's own: what if one is taken?
        self.router = Agent(lab.namespace("left")) if user_space else None
        self.agents = tuple(agent for agent in (self.inside, self.second, self.outside,
                                                self.router) if agent)
        lab.seen_pids.update(agent.process.pid for agent in self.agents)

    def close(self):
        for agent in self.agents:
            agent.close()

    def name(self, stem):
        self.sequence += 1
        return f"{stem}{self.sequence}"

    def measure(self, transport):
        """Every measurement of MEASUREMENTS over TRANSPORT, in order: its result dict."""
        self.remotes = self.open_remotes(*(("udp_open", "o") if transport == "udp"
                                           else ("tcp_listen", "l")))
        result = {}
        for measurement in MEASUREMENTS:
            method = getattr(measurement, transport)
            if method and (self.router or not measurement.needs_router):
                result[measurement.key] = getattr(self, method)(result)
        result["seen"] = [endpoint(m) if m else None for m in self.first_seen]
        return result

    def open_remotes(self, command, stem):
        """An outside socket (udp_open or tcp_listen) on each address and port:
        {(address, port): (its name, address, port)}."""
        remotes = {}
        for address in (SERVER_ADDRESS, SERVER_ADDRESS2):
            for port in (PORT_1, PORT_2, PORT_EARLY_REMOTE):
                sock = self.name(stem)
                self.outside(command, name=sock, address=address, port=port)
                remotes[(address, port)] = (sock, address, port)
        return remotes

    def ports_kept(self, result):
        """Whether the mapping's first flow kept its private port."""
        return bool(self.first_seen[0]) and self.first_seen[0][1] == self.first_local[1]

    # ------------------------------------------------------------ UDP
    def udp_seen(self, agent, local_port, targets):
        """Sends from one fresh socket to each outside socket; the sources the outside saw.

        A hashing router drops a flow whose hashed port another flow to the same
        remote already holds (natlab ports), so a socket on a port of the kernel's
        choosing whose first datagram got nowhere is tried once more, anew."""
        sock, local, seen = self.udp_seen_once(agent, local_port, targets)
        if local_port == 0 and seen[0] is None:
            sock, local, seen = self.udp_seen_once(agent, 0, targets)
        return sock, local, seen

    def udp_seen_once(self, agent, local_port, targets):
        sock = self.name("u")
        local = agent("udp_open", name=sock, port=local_port)["local"]
        seen = []
        for target_sock, address, port in targets:
            agent("udp_send", name=sock, address=address, port=port)
            answer = self.outside("udp_recv", name=target_sock, timeout=ARRIVES_SECONDS)
            seen.append(tuple(answer["from"]) if "from" in answer else None)
        return sock, local, seen

    # ------------------------------------------------------------ UDP
    def udp_mapping(self, result):
        o11, o12, o21 = (self.remotes[key] for key in FIRST_REMOTES)
        _, self.first_local, self.first_seen = self.udp_seen(self.inside, 0, [o11, o12, o21])
        return mapping_kind(*self.first_seen)

    def udp_filtering(self, result):
        sock, _, (mapped,) = self.udp_seen(self.inside, 0, [self.remotes[FIRST_REMOTES[0]]])
        for source, kind in (((SERVER_ADDRESS2, PORT_2), "eif"), ((SERVER_ADDRESS, PORT_2), "adf")):
            self.outside("udp_send", name=self.remotes[source][0], address=mapped[0],
                         port=mapped[1])
            if "from" in self.inside("udp_recv", name=sock, timeout=ARRIVES_SECONDS):
                return kind
        return "apdf"

    def udp_hairpin(self, result):
        sock, _, (mapped_a,) = self.udp_seen(self.inside, 0, [self.remotes[FIRST_REMOTES[0]]])
        other = self.name("h")
        self.second("udp_open", name=other)
        self.second("udp_send", name=other, address=mapped_a[0], port=mapped_a[1])
        return self.hairpin_text(self.inside("udp_recv", name=sock, timeout=ARRIVES_SECONDS))

    def udp_unsolicited(self, result):
        unsolicited = self.name("x")
        self.outside("udp_open", name=unsolicited, address=SERVER_ADDRESS)
        self.outside("udp_connect", name=unsolicited, address=self.public, port=UNMAPPED_PORT)
        self.outside("udp_send", name=unsolicited)
        answer = self.outside("udp_recv", name=unsolicited, timeout=SILENCE_SECONDS)
        return "port-unreachable" if answer.get("refused") else (
            "a datagram" if "from" in answer else "nothing")

    def udp_after_early_packet(self, result):
        """An early datagram from the very endpoint the inside host then sends to."""
        early_port = 40000 + os.getpid() % 1000
        remote = self.remotes[(SERVER_ADDRESS, PORT_EARLY_REMOTE)]
        self.outside("udp_send", name=remote[0], address=self.public, port=early_port)
        self.outside("udp_recv", name=remote[0], timeout=SILENCE_SECONDS)
        _, local, (mapped,) = self.udp_seen(self.inside, early_port, [remote])
        return early_text(mapped, local, result["ports_kept"])

    def udp_same_port_hosts(self, result):
        return self.same_port_udp(self.remotes[FIRST_REMOTES[0]], self.remotes[FIRST_REMOTES[2]])

    def udp_port_held(self, result):
        return self.port_held_udp(self.remotes[FIRST_REMOTES[0]])

    def same_port_udp(self, o11, o21):
        """Two LAN hosts on one local port: whether the second's mapping ignores the destination."""
        port = 41000 + os.getpid() % 1000
        _, _, (own,) = self.udp_seen(self.inside, port, [o11])
        # First toward a remote that the first host has not used, then toward
        # the one it has: the same public port for both is independent mapping,
        # and if that is the first host's public endpoint, the two share it.
        _, _, (first, second) = self.udp_seen(self.second, port, [o21, o11])
        if not first or not second:
            return "no mapping"
        if first == second == own:
            return "the first host's public endpoint"
        return "independent of the destination" if first == second else "depends on the destination"

    def port_held_udp(self, o11):
        """Whether a host's datagrams still leave when the router's own stack holds its port."""
        port = 44000 + os.getpid() % 1000
        holder = self.name("r")
        self.router("udp_open", name=holder, port=port, exclusive=True)
        _, _, (mapped,) = self.udp_seen(self.inside, port, [o11])
        self.router("close", name=holder)
        if not mapped:
            return "dropped"
        return "port kept" if mapped[1] == port else "another port"

    def hairpin_text(self, answer):
        if "from" not in answer:
            return "no"
        source = answer["from"][0]
        if source == self.public:
            return "yes, from the public endpoint"
        return f"yes, from {source}"

    # ------------------------------------------------------------ TCP
    def tcp_seen(self, agent, local_port, listeners, local_address=None):
        """Connects from one local port to each outside listener; the sources they saw."""
        seen, local = [], None
        for listener, address, port in listeners:
            options = {"local_port": local_port}
            if local_address:
                options["local_address"] = local_address
            answer = agent("tcp_connect", name=self.name("c"), address=address, port=port,
                           timeout=CONNECT_SECONDS, **options)
            if not answer.get("connected") and options["local_port"] == 0 and local is None:
                # As for UDP: a first connect from a port of the kernel's choosing
                # may meet another flow's hashed port; once more from another.
                answer = agent("tcp_connect", name=self.name("c"), address=address, port=port,
                               timeout=CONNECT_SECONDS, **options)
            if not answer.get("connected"):
                seen.append(None)
                continue
            local = answer["local"]
            local_port = local[1]
            accepted = self.outside("tcp_accept", name=listener, timeout=ARRIVES_SECONDS)
            seen.append(tuple(accepted["from"]) if "from" in accepted else None)
        return local, seen

    def tcp_mapping(self, result):
        l11, l12, l21 = (self.remotes[key] for key in FIRST_REMOTES)
        self.first_local, self.first_seen = self.tcp_seen(self.inside, 0, [l11, l12, l21])
        return mapping_kind(*self.first_seen)

    def tcp_filtering(self, result):
        local, (mapped,) = self.tcp_seen(self.inside, 0, [self.remotes[FIRST_REMOTES[0]]])
        listener = self.name("fl")
        self.inside("tcp_listen", name=listener, port=local[1])
        for source, kind in ((SERVER_ADDRESS2, "eif"), (SERVER_ADDRESS, "adf")):
            answer = self.outside("tcp_connect", name=self.name("f"), address=mapped[0],
                                  port=mapped[1], timeout=ARRIVES_SECONDS, local_address=source)
            if answer.get("connected"):
                return kind
        return "apdf"

    def tcp_hairpin(self, result):
        local, (mapped_a,) = self.tcp_seen(self.inside, 0, [self.remotes[FIRST_REMOTES[0]]])
        listener = self.name("hl")
        self.inside("tcp_listen", name=listener, port=local[1])
        answer = self.second("tcp_connect", name=self.name("h"), address=mapped_a[0],
                             port=mapped_a[1], timeout=CONNECT_SECONDS)
        accepted = self.inside("tcp_accept", name=listener, timeout=ARRIVES_SECONDS) \
            if answer.get("connected") else {}
        return self.hairpin_text(accepted)

    def tcp_unsolicited(self, result):
        answer = self.outside("tcp_connect", name=self.name("x"), address=self.public,
                              port=UNMAPPED_PORT, timeout=SILENCE_SECONDS)
        return "reset" if answer.get("refused") else (
            "a connection" if answer.get("connected") else "nothing")

    def tcp_after_early_packet(self, result):
        """An early SYN from the very endpoint the inside host then connects to."""
        early_port = 42000 + os.getpid() % 1000
        remote = self.remotes[(SERVER_ADDRESS, PORT_EARLY_REMOTE)]
        early = self.name("e")
        self.outside("tcp_connect", name=early, address=self.public, port=early_port,
                     timeout=SILENCE_SECONDS, local_address=SERVER_ADDRESS,
                     local_port=PORT_EARLY_REMOTE)
        # Closed, so that the inside host's SYN meets the listener, not this socket.
        self.outside("close", name=early)
        local, (mapped,) = self.tcp_seen(self.inside, early_port, [remote])
        return early_text(mapped, local or [None, early_port], result["ports_kept"])

    def tcp_same_port_hosts(self, result):
        port = 43000 + os.getpid() % 1000
        self.tcp_seen(self.inside, port, [self.remotes[FIRST_REMOTES[0]]])
        _, (first, second) = self.tcp_seen(self.second, port, [self.remotes[FIRST_REMOTES[2]],
                                                               self.remotes[FIRST_REMOTES[0]]])
        if not first or not second:
            return "no mapping"
        return "independent of the destination" if first == second else "depends on the destination"


# The remotes of the mapping's first flow: A1:p1, A1:p2, A2:p1.
FIRST_REMOTES = ((SERVER_ADDRESS, PORT_1), (SERVER_ADDRESS, PORT_2), (SERVER_ADDRESS2, PORT_1))

def mapping_kind(m11, m12, m21):
    """eim when every remote saw one source, adm when only the address mattered, else apdm."""
    if not (m11 and m12 and m21):
        return "no mapping"
    if m11 == m12 == m21:
        return "eim"
    if m11 == m12:
        return "adm"
    return "apdm"


def early_text(mapped, local, ports_kept):
    """Whether the mapping kept the private port after an early packet to it; "-" where
    the router keeps no ports anyway."""
    if not ports_kept:
        return "-"
    if not mapped:
        return "no mapping"
    return "port kept" if mapped[1] == local[1] else "port moved"


def classify(profile_name, out_dir=None, cgn=None):
    """Builds a lab with this router on the left (behind a carrier NAT CGN when given) and a
    second host behind it, and measures it: {"udp": ..., "tcp": ...}."""
    options = TopologyOptions(left=profile_name, same_router=True, cgn=cgn)
    with Topology(options, out_dir) as lab:
        classifier = Classifier(lab, user_space=routers.find(profile_name).user_space)
        try:
            measured = {"udp": classifier.measure("udp"), "tcp": classifier.measure("tcp")}
        finally:
            classifier.close()
    leftovers = lab.leftovers()
    return measured, leftovers, sorted(lab.seen_pids)


def report(name, cgn, measured):
    lines = [f"profile: {routers.describe(name, cgn)}"]
    for transport in ("udp", "tcp"):
        result = measured[transport]
        for measurement in MEASUREMENTS:
            if measurement.key not in result:
                continue
            value = result[measurement.key]
            if isinstance(value, bool):
                value = "yes" if value else "no"
            lines.append(f"{transport} {measurement.label}: {value}")
        lines.append(f"{transport} seen from A1:p1, A1:p2, A2:p1: {', '.join(map(str, result['seen']))}")
    return lines


def classify_row(profile_name, check, cgn=None):
    """Prints the measured behaviour; with check, holds it against the name. Exit status."""
    measured, (namespaces, pids), seen = classify(profile_name, cgn=cgn)
    for line in report(profile_name, cgn, measured):
        print(line)
    if not check:
        return 0
    checks = Checks()
    for transport in ("udp", "tcp"):
        for field, value in routers.expected(profile_name, cgn, transport).items():
            got = measured[transport][field]
            checks.check(f"{transport} {field.replace('_', ' ')} is {value} (measured: {got})",
                         got == value)
    checks.nothing_left(namespaces, pids, seen)
    return checks.status()
