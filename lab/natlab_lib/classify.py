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

from . import profiles
from .agent import Agent
from .checks import Checks
from .topology import SERVER_ADDRESS, SERVER_ADDRESS2, Topology, TopologyOptions

PORT_1, PORT_2, PORT_EARLY_REMOTE = 7001, 7002, 7003
UNMAPPED_PORT = 9
# How long a packet that should come, or may come (the filtering and hairpin
# probes), may take. With 0.3 s for those, a full cone was once read as
# filtering by address and port on a loaded machine.
ARRIVES_SECONDS = 1.0
SILENCE_SECONDS = 0.3  # how long to wait for one that should not
CONNECT_SECONDS = 0.5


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

    def classify_udp(self):
        outside = {}
        for address in (SERVER_ADDRESS, SERVER_ADDRESS2):
            for port in (PORT_1, PORT_2, PORT_EARLY_REMOTE):
                sock = self.name("o")
                self.outside("udp_open", name=sock, address=address, port=port)
                outside[(address, port)] = sock
        o11 = (outside[(SERVER_ADDRESS, PORT_1)], SERVER_ADDRESS, PORT_1)
        o12 = (outside[(SERVER_ADDRESS, PORT_2)], SERVER_ADDRESS, PORT_2)
        o21 = (outside[(SERVER_ADDRESS2, PORT_1)], SERVER_ADDRESS2, PORT_1)
        result = {}

        _, local, (m11, m12, m21) = self.udp_seen(self.inside, 0, [o11, o12, o21])
        result["mapping"] = mapping_kind(m11, m12, m21)
        result["ports_kept"] = bool(m11) and m11[1] == local[1]
        result["seen"] = [endpoint(m) if m else None for m in (m11, m12, m21)]

        sock, _, (mapped,) = self.udp_seen(self.inside, 0, [o11])
        result["filtering"] = "apdf"
        for source, kind in (((SERVER_ADDRESS2, PORT_2), "eif"), ((SERVER_ADDRESS, PORT_2), "adf")):
            self.outside("udp_send", name=outside[source], address=mapped[0], port=mapped[1])
            if "from" in self.inside("udp_recv", name=sock, timeout=ARRIVES_SECONDS):
                result["filtering"] = kind
                break

        sock, _, (mapped_a,) = self.udp_seen(self.inside, 0, [o11])
        other = self.name("h")
        self.second("udp_open", name=other)
        self.second("udp_send", name=other, address=mapped_a[0], port=mapped_a[1])
        answer = self.inside("udp_recv", name=sock, timeout=ARRIVES_SECONDS)
        result["hairpin"] = self.hairpin_text(answer)

        unsolicited = self.name("x")
        self.outside("udp_open", name=unsolicited, address=SERVER_ADDRESS)
        self.outside("udp_connect", name=unsolicited, address=self.public, port=UNMAPPED_PORT)
        self.outside("udp_send", name=unsolicited)
        answer = self.outside("udp_recv", name=unsolicited, timeout=SILENCE_SECONDS)
        result["unsolicited"] = "port-unreachable" if answer.get("refused") else (
            "a datagram" if "from" in answer else "nothing")

        # An early datagram from the very endpoint the inside host then sends to.
        early_port = 40000 + os.getpid() % 1000
        remote = (outside[(SERVER_ADDRESS, PORT_EARLY_REMOTE)], SERVER_ADDRESS, PORT_EARLY_REMOTE)
        self.outside("udp_send", name=remote[0], address=self.public, port=early_port)
        self.outside("udp_recv", name=remote[0], timeout=SILENCE_SECONDS)
        _, local, (mapped,) = self.udp_seen(self.inside, early_port, [remote])
        result["after_early_packet"] = early_text(mapped, local, result["ports_kept"])

        result["same_port_hosts"] = self.same_port_udp(o11, o21)
        if self.router:
            result["port_held_by_router"] = self.port_held_udp(o11)
        return result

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

    def classify_tcp(self):
        listeners = {}
        for address in (SERVER_ADDRESS, SERVER_ADDRESS2):
            for port in (PORT_1, PORT_2, PORT_EARLY_REMOTE):
                sock = self.name("l")
                self.outside("tcp_listen", name=sock, address=address, port=port)
                listeners[(address, port)] = (sock, address, port)
        l11 = listeners[(SERVER_ADDRESS, PORT_1)]
        l12 = listeners[(SERVER_ADDRESS, PORT_2)]
        l21 = listeners[(SERVER_ADDRESS2, PORT_1)]
        result = {}

        local, (m11, m12, m21) = self.tcp_seen(self.inside, 0, [l11, l12, l21])
        result["mapping"] = mapping_kind(m11, m12, m21)
        result["ports_kept"] = bool(m11) and m11[1] == local[1]
        result["seen"] = [endpoint(m) if m else None for m in (m11, m12, m21)]

        local, (mapped,) = self.tcp_seen(self.inside, 0, [l11])
        listener = self.name("fl")
        self.inside("tcp_listen", name=listener, port=local[1])
        result["filtering"] = "apdf"
        for source, kind in ((SERVER_ADDRESS2, "eif"), (SERVER_ADDRESS, "adf")):
            answer = self.outside("tcp_connect", name=self.name("f"), address=mapped[0],
                                  port=mapped[1], timeout=ARRIVES_SECONDS, local_address=source)
            if answer.get("connected"):
                result["filtering"] = kind
                break

        local, (mapped_a,) = self.tcp_seen(self.inside, 0, [l11])
        listener = self.name("hl")
        self.inside("tcp_listen", name=listener, port=local[1])
        answer = self.second("tcp_connect", name=self.name("h"), address=mapped_a[0],
                             port=mapped_a[1], timeout=CONNECT_SECONDS)
        accepted = self.inside("tcp_accept", name=listener, timeout=ARRIVES_SECONDS) \
            if answer.get("connected") else {}
        result["hairpin"] = self.hairpin_text(accepted)

        answer = self.outside("tcp_connect", name=self.name("x"), address=self.public,
                              port=UNMAPPED_PORT, timeout=SILENCE_SECONDS)
        result["unsolicited"] = "reset" if answer.get("refused") else (
            "a connection" if answer.get("connected") else "nothing")

        # An early SYN from the very endpoint the inside host then connects to.
        early_port = 42000 + os.getpid() % 1000
        remote = listeners[(SERVER_ADDRESS, PORT_EARLY_REMOTE)]
        early = self.name("e")
        self.outside("tcp_connect", name=early, address=self.public, port=early_port,
                     timeout=SILENCE_SECONDS, local_address=SERVER_ADDRESS,
                     local_port=PORT_EARLY_REMOTE)
        # Closed, so that the inside host's SYN meets the listener, not this socket.
        self.outside("close", name=early)
        local, (mapped,) = self.tcp_seen(self.inside, early_port, [remote])
        result["after_early_packet"] = early_text(mapped, local or [None, early_port],
                                                  result["ports_kept"])

        port = 43000 + os.getpid() % 1000
        self.tcp_seen(self.inside, port, [l11])
        _, (first, second) = self.tcp_seen(self.second, port, [l21, l11])
        result["same_port_hosts"] = "no mapping" if not first or not second else (
            "independent of the destination" if first == second else "depends on the destination")
        return result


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


def expected_behaviour(profile, transport):
    """What the profile's name says, in the terms classify measures."""
    kept = profile.mapping == "eim" and not profile.random_ports
    expected = {
        "mapping": profile.mapping,
        "filtering": profile.filtering,
        "ports_kept": kept,
        "hairpin": "yes, from the public endpoint" if profile.hairpin else "no",
        "unsolicited": ("port-unreachable" if transport == "udp" else "reset")
        if profile.answers else "nothing",
    }
    if kept:
        # A UDP datagram that the router answers leaves a conntrack entry for
        # that remote on the port, so the inside host's flow moves; a SYN that
        # it resets leaves a closed entry, which the inside host's SYN replaces.
        moves = profile.answers and transport == "udp"
        expected["after_early_packet"] = "port moved" if moves else "port kept"
        # Masquerade keeps the second host's port toward a remote that the
        # first has not used, and moves it toward one that it has.
        expected["same_port_hosts"] = "depends on the destination"
    elif profile.mapping == "eim":
        expected["same_port_hosts"] = "independent of the destination"
    return expected


def expected_stack(inner, outer, transport):
    """What a profile behind a carrier NAT's profile makes, seen from outside.

    Mapping and filtering are the stricter of the two, ports are kept only when
    both keep them, the outer NAT alone meets a packet at an unmapped port or an
    early one. The second host's packet to the first one's public endpoint has
    to come back through both, so hairpinning is left out where the carrier NAT
    hairpins."""
    stack = profiles.combined(outer, inner)
    stack = profiles.Profile(name=stack.name, mapping=stack.mapping, filtering=stack.filtering,
                             random_ports=stack.random_ports, hairpin=False,
                             answers=outer.answers)
    expected = expected_behaviour(stack, transport)
    if outer.hairpin:
        del expected["hairpin"]
    return expected


def expected_of(name, cgn, transport):
    if profiles.is_user_space(name):
        return dict(USER_SPACE_BEHAVIOUR[name][transport])
    if cgn:
        return expected_stack(profiles.parse(name), profiles.parse(cgn), transport)
    return expected_behaviour(profiles.parse(name), transport)


def describe(name, cgn):
    if profiles.is_user_space(name):
        text = f"{name} ({profiles.USER_SPACE_NATS[name]})"
    else:
        text = f"{name} ({profiles.parse(name).canonical})"
    if cgn:
        text += f" behind a carrier NAT {cgn} ({profiles.parse(cgn).canonical})"
    return text


def classify(profile_name, out_dir=None, cgn=None):
    """Builds a lab with this router on the left (behind a carrier NAT CGN when given) and a
    second host behind it, and measures it: {"udp": ..., "tcp": ...}."""
    options = TopologyOptions(left=profile_name, same_router=True, cgn=cgn)
    with Topology(options, out_dir) as lab:
        classifier = Classifier(lab, user_space=profiles.is_user_space(profile_name))
        try:
            measured = {"udp": classifier.classify_udp(), "tcp": classifier.classify_tcp()}
        finally:
            classifier.close()
    leftovers = lab.leftovers()
    return measured, leftovers, sorted(lab.seen_pids)


# What the user-space NATs do, as measured here (docs/lab.md gives the causes).
# Over TCP both end each inside connection themselves and connect anew from
# a host socket of their own (a new port per connection), and the router's
# stack resets a SYN to any port; slirp4netns also picks a new UDP port,
# while pasta binds the inside port itself on the host (so two hosts on one
# port share it, and a port that the host already holds carries nothing).
USER_SPACE_TCP = {"mapping": "apdm", "filtering": "apdf", "ports_kept": False, "hairpin": "no",
                  "unsolicited": "reset", "after_early_packet": "-",
                  "same_port_hosts": "depends on the destination"}
USER_SPACE_BEHAVIOUR = {
    "slirp4netns": {"udp": {"mapping": "eim", "filtering": "eif", "ports_kept": False,
                            "hairpin": "yes, from the public endpoint",
                            "unsolicited": "port-unreachable", "after_early_packet": "-",
                            "same_port_hosts": "independent of the destination",
                            "port_held_by_router": "another port"},
                    "tcp": USER_SPACE_TCP},
    "pasta": {"udp": {"mapping": "eim", "filtering": "eif", "ports_kept": True, "hairpin": "no",
                      "unsolicited": "port-unreachable", "after_early_packet": "port kept",
                      "same_port_hosts": "the first host's public endpoint",
                      "port_held_by_router": "dropped"},
              "tcp": USER_SPACE_TCP},
}

FIELDS = ("mapping", "filtering", "ports_kept", "hairpin", "unsolicited", "after_early_packet",
          "same_port_hosts")


def report(name, cgn, measured):
    lines = [f"profile: {describe(name, cgn)}"]
    for transport in ("udp", "tcp"):
        result = measured[transport]
        for field in FIELDS:
            value = result[field]
            if isinstance(value, bool):
                value = "yes" if value else "no"
            lines.append(f"{transport} {field.replace('_', ' ')}: {value}")
        if "port_held_by_router" in result:
            lines.append(f"{transport} port held by the router: {result['port_held_by_router']}")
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
        for field, value in expected_of(profile_name, cgn, transport).items():
            got = measured[transport][field]
            checks.check(f"{transport} {field.replace('_', ' ')} is {value} (measured: {got})",
                         got == value)
    checks.nothing_left(namespaces, pids, seen)
    return checks.status()
