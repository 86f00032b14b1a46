"""`natlab chart DIR`: the packets of a captured run as a message sequence chart (SVG).

The columns are the run's nodes from left to right: client a, a's NAT, the
carrier NAT when there is one, the server (where the core router joins the
uplinks), b's NAT and client b. Each row is one packet, drawn from the node
that sent it to where it ended, with its endpoints on every link it crossed:
where the endpoints change, a NAT translated it. A packet that entered a NAT
and left it on no side is drawn as dropped there, with the router's drop
rule that counted it when its counters tell.

One packet is seen at several vantage points. The NATs rewrite addresses and
ports but not the IP identification nor the payload (nor a TCP sequence
number), so the sightings of one packet share those and lie close in time.

Reads DIR/topology.json, DIR/capture.json and DIR/NAME.pcap for every
vantage point; writes DIR/chart.svg.
"""

import json
import os
import re
import socket
import struct
import xml.etree.ElementTree as ET
from dataclasses import dataclass, field

import dpkt

from . import routers

SERVER_PORT = 4567
PROBE_BYTE = 0x78
ENDPOINT_RECORD_LENGTH = 16
TIME_MESSAGE_LENGTH = 8
# Sightings of one packet further apart than this are two packets.
SAME_PACKET_SECONDS = 0.5
# A packet like one already shown this often (same path, endpoints and fate) is folded.
REPEATS_SHOWN = 3
# Rows after both clients had a time from their peer, per client.
EXCHANGES_AFTER_SUCCESS = 2
# A router's own answer (ICMP, reset) follows the packet it answers this fast.
ANSWER_SECONDS = 0.1

HOSTS = ("a", "b", "server")
COLUMN_ORDER = ("a", "left", "cgn", "server", "right", "b")


# ---------------------------------------------------------------- reading
@dataclass
class Sighting:
    """One packet as seen at one vantage point."""
    point: str
    time: float
    protocol: int
    src: str
    sport: int
    dst: str
    dport: int
    ip_id: int
    payload: bytes
    tcp_flags: int = 0
    tcp_seq: int = 0
    icmp: tuple = None  # (type, code, quoted IP id, quoted protocol)
    hop: tuple = None  # (from node, to node)

    @property
    def endpoints(self):
        return (self.src, self.sport, self.dst, self.dport)

    def key(self):
        """What stays the same across the NATs."""
        if self.protocol == dpkt.ip.IP_PROTO_TCP:
            return (self.protocol, self.ip_id, self.tcp_seq, self.tcp_flags, self.payload)
        if self.protocol == dpkt.ip.IP_PROTO_ICMP:
            return (self.protocol, self.ip_id, self.icmp)
        return (self.protocol, self.ip_id, self.payload)


def address_text(packed):
    return socket.inet_ntoa(packed)


def read_pcap(path, point):
    """The IPv4 UDP, TCP and ICMP packets of one capture file."""
    sightings = []
    with open(path, "rb") as capture:
        for stamp, frame in dpkt.pcap.Reader(capture):
            ip = dpkt.ethernet.Ethernet(frame).data
            if not isinstance(ip, dpkt.ip.IP):
                continue
            sighting = sighting_of(ip, point, stamp)
            if sighting:
                sightings.append(sighting)
    return sightings


def sighting_of(ip, point, stamp):
    src, dst = address_text(ip.src), address_text(ip.dst)
    layer = ip.data
    if isinstance(layer, dpkt.udp.UDP):
        return Sighting(point, stamp, ip.p, src, layer.sport, dst, layer.dport, ip.id,
                        bytes(layer.data))
    if isinstance(layer, dpkt.tcp.TCP):
        return Sighting(point, stamp, ip.p, src, layer.sport, dst, layer.dport, ip.id,
                        bytes(layer.data), tcp_flags=layer.flags, tcp_seq=layer.seq)
    if isinstance(layer, dpkt.icmp.ICMP):
        quoted = quoted_packet(layer)
        quote_key = (quoted.id, quoted.p) if quoted is not None else (None, None)
        return Sighting(point, stamp, ip.p, src, 0, dst, 0, ip.id, b"",
                            icmp=(layer.type, layer.code) + quote_key)

    return None


def quoted_packet(icmp):
    """The offending packet's header that an ICMP error quotes, or None."""
    inner = getattr(icmp.data, "data", None)
    if isinstance(inner, dpkt.ip.IP):
        return inner
    if isinstance(inner, bytes) and len(inner) >= 20:
        try:
            return dpkt.ip.IP(inner)
        except (dpkt.UnpackError, dpkt.NeedData):
            return None
    return None


# ---------------------------------------------------------------- messages
def endpoint_record_text(record):
    """The endpoint that a 16-byte record holds: family little-endian, port and address big-endian."""
    family = struct.unpack_from("<H", record, 0)[0]
    port = struct.unpack_from(">H", record, 2)[0]
    text = f"{address_text(record[4:8])}:{port}"
    return text if family == socket.AF_INET else f"{text} (family {family})"


def time_value(message):
    return struct.unpack("<q", message)[0]


def describe(sighting):
    """(kind, label, details) of the packet, or None for one that is not drawn (a pure ACK)."""
    payload = sighting.payload
    if sighting.protocol == dpkt.ip.IP_PROTO_UDP:
        if payload == bytes([PROBE_BYTE]):
            return "probe", "probe", {}
        if len(payload) == ENDPOINT_RECORD_LENGTH and sighting.sport == SERVER_PORT:
            carried = endpoint_record_text(payload)
            return "notice", f"peer notice {carried}", {"carries": carried}
        if len(payload) == TIME_MESSAGE_LENGTH:
            value = time_value(payload)
            return "time", f"time {value}", {"value": str(value)}
        return "udp", f"UDP, {len(payload)} bytes", {}
    if sighting.protocol == dpkt.ip.IP_PROTO_ICMP:
        kind, code = sighting.icmp[0], sighting.icmp[1]
        if kind == dpkt.icmp.ICMP_UNREACH and code == dpkt.icmp.ICMP_UNREACH_PORT:
            return "icmp-port-unreachable", "ICMP port unreachable", {}
        return "icmp", f"ICMP type {kind} code {code}", {}
    flags = sighting.tcp_flags
    names = []
    if flags & dpkt.tcp.TH_SYN:
        names.append("SYN-ACK" if flags & dpkt.tcp.TH_ACK else "SYN")
    if flags & dpkt.tcp.TH_RST:
        names.append("RST")
    if flags & dpkt.tcp.TH_FIN:
        # A client ends its control connection to release the server.
        names.append("FIN (release)" if sighting.dport == SERVER_PORT else "FIN")
    details = {}
    kind = names[0].split()[0] if names else None
    if payload:
        if len(payload) == ENDPOINT_RECORD_LENGTH and sighting.sport == SERVER_PORT:
            details["carries"] = endpoint_record_text(payload)
            names.insert(0, f"peer notice {details['carries']}")
            kind = "notice"
        elif len(payload) % TIME_MESSAGE_LENGTH == 0:
            values = [time_value(payload[at:at + TIME_MESSAGE_LENGTH])
                      for at in range(0, len(payload), TIME_MESSAGE_LENGTH)]
            details["value"] = " ".join(str(value) for value in values)
            names.insert(0, "time " + ", ".join(str(value) for value in values))
            kind = "time"
        else:
            names.insert(0, f"{len(payload)} bytes")
            kind = kind or "data"
    if not names:
        return None
    return kind, " ".join(names), details


# ---------------------------------------------------------------- the run
@dataclass
class Link:
    """A vantage point: the link between an inner node and an outer one."""
    point: str
    inner: str
    outer: str
    inner_addresses: tuple


@dataclass
class Packet:
    """One packet on its way through the lab: its sightings in time order."""
    sightings: list
    kind: str = None
    label: str = None
    details: dict = field(default_factory=dict)
    fate: str = "delivered"  # delivered, dropped, answered, lost
    ended_at: str = None
    reason: str = None
    mapping_note: tuple = None  # (NAT, public endpoint it used, the one the server saw)
    to_server: bool = False  # addressed to the server

    @property
    def time(self):
        return self.sightings[0].time

    @property
    def origin(self):
        return self.sightings[0].hop[0]

    @property
    def end(self):
        return self.sightings[-1].hop[1]


class Run:
    def __init__(self, directory):
        self.directory = directory
        with open(os.path.join(directory, "topology.json"), encoding="utf-8") as text:
            self.topology = json.load(text)
        capture_path = os.path.join(directory, "capture.json")
        self.capture = {}
        if os.path.exists(capture_path):
            with open(capture_path, encoding="utf-8") as text:
                self.capture = json.load(text)
        self.nodes = self.topology.get("nodes", {})
        self.start = self.topology.get("start_time") or self.capture.get("started")
        self.links = self.make_links()

    def has(self, node):
        return node in self.nodes

    def router_of(self, host):
        if host == "b" and not self.topology.get("same_router"):
            return "right"
        return "left"

    def wan_address(self, node):
        return self.nodes[node]["addresses"].get("wan")

    def make_links(self):
        hosts = self.topology["hosts"]
        server = self.topology["server"]
        links = {}
        for point, _namespace, _interface in self.topology.get("vantage_points", []):
            if point in ("a-lan", "b-lan"):
                host = point[0]
                links[point] = Link(point, host, self.router_of(host), (hosts[host]["address"],))
            elif point == "left-wan":
                links[point] = Link(point, "left", "cgn" if self.has("cgn") else "core",
                                    (self.wan_address("left"),))
            elif point == "right-wan":
                links[point] = Link(point, "right", "cgn" if self.topology.get("same_cgn")
                                    else "core", (self.wan_address("right"),))
            elif point == "cgn-wan":
                links[point] = Link(point, "cgn", "core", (self.wan_address("cgn"),))
            elif point == "server":
                addresses = (server["address"], server.get("address2"))
                links[point] = Link(point, "server", "core", addresses)
        return links

    def columns(self):
        order = COLUMN_ORDER
        if self.topology.get("same_router"):
            # Both hosts sit on the one router's LAN, to its left.
            order = ("a", "b", "left", "cgn", "server")
        return [node for node in order if node in HOSTS or self.has(node)]

    def sightings(self):
        found = []
        for point, link in self.links.items():
            path = os.path.join(self.directory, f"{point}.pcap")
            if not os.path.exists(path):
                continue
            for sighting in read_pcap(path, point):
                inward = sighting.src not in link.inner_addresses
                sighting.hop = (link.outer, link.inner) if inward else (link.inner, link.outer)
                found.append(sighting)
        return found

    def window(self):
        # A delayed uplink holds a packet that long on each of its crossings.
        return SAME_PACKET_SECONDS + 4 * self.topology.get("delay_ms", 0) / 1000.0


def packets_of(sightings, window):
    """Groups the sightings into packets: same key, different vantage points, close in time."""
    groups = {}
    for sighting in sorted(sightings, key=lambda one: one.time):
        groups.setdefault(sighting.key(), []).append(sighting)
    packets = []
    for group in groups.values():
        current = []
        for sighting in group:
            seen_here = any(other.point == sighting.point for other in current)
            # A NAT that sends the same datagram to both hosts of its LAN
            # (slirp4netns gives them one address) sends two packets.
            again_from_origin = bool(current) and sighting.hop[0] == current[0].hop[0] \
                and sighting.hop[0] != current[-1].hop[1]
            if current and (seen_here or again_from_origin
                            or sighting.time - current[0].time > window):
                packets.append(Packet(current))
                current = []
            current.append(sighting)
        if current:
            packets.append(Packet(current))
    packets.sort(key=lambda packet: packet.time)
    return packets


# ---------------------------------------------------------------- drops
def rule_texts(listing):
    """{(family, table, chain, handle): rule text} from `nft -a list ruleset`."""
    texts = {}
    family = table = chain = None
    for line in (listing or "").splitlines():
        words = line.split()
        if len(words) >= 3 and words[0] == "table":
            family, table = words[1], words[2]
        elif len(words) >= 2 and words[0] == "chain":
            chain = words[1]
        elif "# handle" in line and chain:
            rule, handle = line.rsplit("# handle", 1)
            rule = re.sub(r"counter packets \d+ bytes \d+ ?", "", rule)
            texts[(family, table, chain, int(handle))] = " ".join(rule.split())
    return texts


def drop_rules(ruleset):
    """{(family, table, chain, handle): packets counted} for the rules that drop or reject."""
    counted = {}
    for item in ruleset.get("nftables", []):
        rule = item.get("rule")
        if not rule:
            continue
        expressions = rule.get("expr", [])
        if not any("drop" in expression or "reject" in expression for expression in expressions):
            continue
        packets = sum(expression["counter"].get("packets", 0) for expression in expressions
                      if isinstance(expression.get("counter"), dict))
        has_counter = any("counter" in expression for expression in expressions)
        key = (rule["family"], rule["table"], rule["chain"], rule["handle"])
        counted[key] = packets if has_counter else None
    return counted


def drop_counts(counters):
    """{node: [(rule text, packets dropped during the run)]} for the drop rules that counted."""
    moved = {}
    for node, states in counters.items():
        before = drop_rules(states.get("before", {}))
        after = drop_rules(states.get("after", {}))
        texts = rule_texts(states.get("text"))
        for key, packets in after.items():
            if packets is None:
                continue
            delta = packets - (before.get(key) or 0)
            if delta > 0:
                family, table, chain, _handle = key
                rule = texts.get(key, "drop")
                moved.setdefault(node, []).append(
                    (f"{rule} (chain {chain} of table {family} {table})", delta))
    return moved


def reason_at(node, moved):
    rules = moved.get(node)
    if not rules:
        return "no drop rule counted it"
    if len(rules) == 1:
        rule, packets = rules[0]
        return f"rule {rule}, which dropped {packets} {plural(packets, 'packet')} in the run"
    return "one of the rules " + "; ".join(
        f"{rule}, {packets} {plural(packets, 'packet')} in the run" for rule, packets in rules)


def plural(count, noun):
    return noun if count == 1 else noun + "s"


# ---------------------------------------------------------------- reading the packets
def judge(run, packets, moved):
    """Names each packet's message and fate."""
    drawn = []
    for packet in packets:
        described = describe(packet.sightings[0])
        if described is None:
            continue
        packet.kind, packet.label, packet.details = described
        end = packet.end
        packet.ended_at = end
        if end in HOSTS:
            packet.fate = "delivered"
        elif end == "core":
            packet.fate = "lost"
            packet.reason = reason_at("core", moved)
        else:
            packet.fate = "dropped"
            packet.reason = reason_at(end, moved)
        drawn.append(packet)
    for packet in drawn:
        if packet.fate == "dropped" and answered(packet, drawn):
            packet.fate = "answered"
            packet.reason = None
    note_new_mappings(drawn)
    return drawn


def seen_by_server(packets):
    """{client: the endpoint the server saw it at}, from the client's first packet there."""
    seen = {}
    for packet in packets:
        if packet.origin in ("a", "b") and packet.end == "server" and packet.origin not in seen:
            last = packet.sightings[-1]
            seen[packet.origin] = endpoint_text(last.src, last.sport)
    return seen


def note_new_mappings(packets):
    """Notes each packet to the peer that left for the core from another endpoint than the server saw.

    That is what defeats the punch: the peer was told the endpoint that the
    server saw, and the packets it gets come from elsewhere.
    """
    seen = seen_by_server(packets)
    for packet in packets:
        client = packet.origin
        if client not in seen or packet.end == "server" or packet.kind == "notice":
            continue
        for sighting in packet.sightings:
            if sighting.hop[1] == "core":
                public = endpoint_text(sighting.src, sighting.sport)
                if public != seen[client]:
                    packet.mapping_note = (sighting.hop[0], public, seen[client])
                break


def answered(packet, packets):
    """True when the router where the packet ended sent its own answer back at once."""
    for other in packets:
        if other.origin == packet.end and other.kind in ("icmp-port-unreachable", "icmp", "RST") \
                and 0 <= other.time - packet.sightings[-1].time < ANSWER_SECONDS:
            return True
    return False


def delivered_times(packets, host):
    return [packet.sightings[-1].time for packet in packets
            if packet.kind == "time" and packet.fate == "delivered" and packet.end == host
            and packet.origin in ("a", "b")]


def fold_after(packets):
    """The moment after which the repeating exchange is folded, or None.

    That is once both clients have had a time from their peer and two more
    after it each.
    """
    times = {host: delivered_times(packets, host) for host in ("a", "b")}
    if not times["a"] or not times["b"]:
        return None
    both = max(times["a"][0], times["b"][0])
    ends = []
    for host_times in times.values():
        later = [moment for moment in host_times if moment > both]
        if len(later) < EXCHANGES_AFTER_SUCCESS:
            return None
        ends.append(later[EXCHANGES_AFTER_SUCCESS - 1])
    return max(ends)


def signature(packet):
    hops = tuple((sighting.hop, sighting.endpoints) for sighting in packet.sightings)
    return (packet.kind, hops, packet.fate, packet.ended_at)


@dataclass
class Fold:
    packets: list

    @property
    def time(self):
        return self.packets[0].time


def rows_of(packets):
    """Packets, with every run of repeats folded into one Fold row."""
    cutoff = fold_after(packets)
    seen = {}
    rows = []
    for packet in packets:
        repeats = seen.get(signature(packet), 0)
        seen[signature(packet)] = repeats + 1
        after_success = cutoff is not None and packet.time > cutoff and packet.kind == "time"
        if after_success or repeats >= REPEATS_SHOWN:
            if rows and isinstance(rows[-1], Fold):
                rows[-1].packets.append(packet)
            else:
                rows.append(Fold([packet]))
        else:
            rows.append(packet)
    # A lone repeat reads better as itself.
    return [row.packets[0] if isinstance(row, Fold) and len(row.packets) == 1 else row
            for row in rows]


# ---------------------------------------------------------------- drawing
# A chart is made to be read at PAGE_WIDTH, the width at which the README
# shows it: its columns spread to fill that width, and its texts are no
# smaller than TEXT_SIZE, so that a chart that needs more room than that and
# is shown scaled down keeps its smallest text readable as long as it can.
PAGE_WIDTH = 880
TEXT_SIZE = 10
TITLE_SIZE = 14
HEADER_SIZE = 11
# The distance between two lines of text at TEXT_SIZE.
LINE = 12
MIN_GAP = 96
# Where a message's name wraps, unless one of its words is longer.
LABEL_WRAP = 110
# A hairpin's legs lie this far apart: room for a leg's two endpoint lines.
TURN_STEP = 26
FONT = "DejaVu Sans Mono, Menlo, Consolas, monospace"
COLOURS = {"probe": "#1f6fbf", "notice": "#2a8a2a", "time": "#444444", "SYN": "#c46a00",
           "SYN-ACK": "#a0522d", "RST": "#b00020", "FIN": "#6a5acd",
           "icmp-port-unreachable": "#8e24aa", "icmp": "#8e24aa"}
DROP_COLOUR = "#d00000"
TAKEN_COLOUR = "#222222"
NOTE_COLOUR = "#b35900"
OPEN_COLOUR = "#00897b"
GREY = "#555555"
MARGIN = 16
# Room left between a text and its neighbour or the edge of its column.
PADDING = 12
# The least room a note beside a mark wraps to.
NOTE_MIN_WIDTH = 200

# The chart's font advances every glyph by 1233/2048 em (DejaVu Sans Mono, in
# its regular and bold faces); Menlo's advance is the same and Consolas's
# smaller. A glyph the font lacks comes from another font: at most an em.
MONOSPACE_EM = 1233 / 2048
FALLBACK_EM = 1.0
MONOSPACE_EXTRA = "→✕×…"


def glyph_em(character):
    monospaced = ord(character) < 0x250 or character in MONOSPACE_EXTRA
    return MONOSPACE_EM if monospaced else FALLBACK_EM


def text_width(content, size):
    """The width of content at this font size, in the chart's units."""
    return size * sum(glyph_em(character) for character in content)


def wrapped(content, size, width):
    """content in lines no wider than width, broken at spaces (a longer word is cut)."""
    lines = []
    current = ""
    for word in content.split(" "):
        candidate = f"{current} {word}" if current else word
        if text_width(candidate, size) <= width:
            current = candidate
            continue
        if current:
            lines.append(current)
        current = ""
        while text_width(word, size) > width:
            cut = 1
            while cut < len(word) and text_width(word[:cut + 1], size) <= width:
                cut += 1
            lines.append(word[:cut])
            word = word[cut:]
        current = word
    lines.append(current)
    return lines


def node_title(run, node):
    topology = run.topology
    if node in ("a", "b"):
        return [f"client {node}", topology["hosts"][node]["address"]]
    if node == "server":
        return ["server", f"{topology['server']['address']}:{SERVER_PORT}",
                "where the core router joins the uplinks"]
    names = {"left": "a's and b's NAT" if topology.get("same_router") else "a's NAT",
             "right": "b's NAT", "cgn": "carrier NAT"}
    description = run.nodes[node]
    profile = description.get("profile") or ""
    behaviour = description.get("behaviour")
    if behaviour and behaviour != profile:
        profile = f"{profile} = {behaviour}"
    addresses = description.get("addresses", {})
    sides = [f"{name.upper()} {addresses[name]}" for name in ("lan", "wan") if name in addresses]
    return [names[node], profile] + sides


def text(parent, x, y, content, size=TEXT_SIZE, anchor="middle", colour="#000", weight=None,
         halo=False):
    element = ET.SubElement(parent, "text", {
        "x": f"{x:.1f}", "y": f"{y:.1f}", "font-size": str(size), "text-anchor": anchor,
        "fill": colour, "font-family": FONT})
    if weight:
        element.set("font-weight", weight)
    if halo:
        element.set("stroke", "#ffffff")
        element.set("stroke-width", "3")
        element.set("paint-order", "stroke")
    element.text = content
    return element


def line(parent, x1, y1, x2, y2, colour, width=1.2, dashed=False):
    element = ET.SubElement(parent, "line", {
        "x1": f"{x1:.1f}", "y1": f"{y1:.1f}", "x2": f"{x2:.1f}", "y2": f"{y2:.1f}",
        "stroke": colour, "stroke-width": str(width)})
    if dashed:
        element.set("stroke-dasharray", "4 3")
    return element


def arrow_head(parent, x, y, direction, colour):
    points = [(x, y), (x - 8 * direction, y - 4), (x - 8 * direction, y + 4)]
    ET.SubElement(parent, "polygon", {
        "points": " ".join(f"{px:.1f},{py:.1f}" for px, py in points), "fill": colour})


def cross(parent, x, y):
    """The mark of a packet that died here."""
    for dy in (-1, 1):
        line(parent, x - 6, y - 6 * dy, x + 6, y + 6 * dy, DROP_COLOUR, width=2.5)


def bar(parent, x, y):
    """The mark of a packet that a router took itself: it answered it or carried it on."""
    ET.SubElement(parent, "rect", {"x": f"{x - 2:.1f}", "y": f"{y - 7:.1f}", "width": "4",
                                   "height": "14", "fill": TAKEN_COLOUR})


def endpoint_text(address, port):
    return f"{address}:{port}" if port else address


def segments(packet, x_of):
    """(x from, x to, source, destination) per stretch of the path with unchanged endpoints."""
    stretches = []
    for sighting in packet.sightings:
        start, end = x_of(sighting.hop[0]), x_of(sighting.hop[1])
        source = endpoint_text(sighting.src, sighting.sport) + " →"
        destination = endpoint_text(sighting.dst, sighting.dport)
        if stretches and stretches[-1][2:] == [source, destination]:
            stretches[-1][1] = end
        else:
            stretches.append([start, end, source, destination])
    return [stretch for stretch in stretches if stretch[0] != stretch[1]]


def milliseconds(run, moment):
    return (moment - run.start) * 1000.0


def stamp_of(run, moment):
    return f"+{milliseconds(run, moment):.1f} ms"


def message_name(packet):
    """The message's name in the chart: a probe says whether it went to the server or the peer."""
    if packet.kind == "probe":
        return "probe to server" if packet.to_server else "probe to peer"
    return {"time": "time message", "icmp-port-unreachable": "ICMP port unreachable"}.get(
        packet.kind, packet.kind)


def row_label(packet):
    if packet.kind == "probe":
        return message_name(packet)
    return packet.label


def fold_summary(run, fold, names):
    counts = {}
    for packet in fold.packets:
        name = f"{message_name(packet)} {names.get(packet.origin, packet.origin)}→"
        if packet.fate == "delivered":
            name += packet.end
        else:
            name += f"{names.get(packet.end, packet.end)} ({packet.fate})"
        counts[name] = counts.get(name, 0) + 1
    parts = [f"{name} ×{count}" for name, count in counts.items()]
    first, last = stamp_of(run, fold.packets[0].time), stamp_of(run, fold.packets[-1].time)
    span = f"at {first}" if first == last else f"from {first} to {last}"
    return f"⋮ {len(fold.packets)} repeats folded, {span}: " + ", ".join(parts)


def legs(packet, x_of):
    """The stretches of the path, each with the height it is drawn at.

    A path that turns back (a hairpin) drops one step lower at each turn, so
    that its legs do not lie on each other.
    """
    placed = []
    level = 0
    for start, end, source, destination in segments(packet, x_of):
        if placed:
            before = placed[-1]
            if (end - start) * (before[1] - before[0]) < 0:
                level += 1
        placed.append((start, end, source, destination, level))
    return placed


def mark_of(packet, user_space):
    """How the end of the packet's path is marked: arrow, cross (it died) or bar (taken)."""
    if packet.fate == "delivered":
        return "arrow"
    if packet.fate == "answered" or (packet.fate == "dropped" and packet.ended_at in user_space):
        return "bar"
    return "cross"


def draw_packet(group, packet, y, x_of, user_space, gap):
    """Draws the packet's legs from the arrow's height y, and the mark at its end."""
    colour = COLOURS.get(packet.kind, "#444444")
    placed = legs(packet, x_of)
    dashed = packet.fate != "delivered"
    for number, (start, end, source, destination, level) in enumerate(placed):
        leg_y = y + TURN_STEP * level
        if number and level != placed[number - 1][4]:
            line(group, start, leg_y - TURN_STEP, start, leg_y, colour, dashed=dashed)
        line(group, start, leg_y, end, leg_y, colour, dashed=dashed)
        # In the leg's first gap, clear of the lifelines that a longer leg crosses.
        middle = start + (end - start) / 2 * min(1, gap / abs(end - start))
        text(group, middle, leg_y - 15, source, colour=colour, halo=True)
        text(group, middle, leg_y - 4, destination, colour=colour, halo=True)
        if number:
            # Legs part where the endpoints changed: a NAT rewrote them here.
            ET.SubElement(group, "circle", {"cx": f"{start:.1f}", "cy": f"{leg_y:.1f}", "r": "3",
                                            "fill": colour})
    if not placed:
        return
    start, end, _source, _destination, level = placed[-1]
    end_y = y + TURN_STEP * level
    mark = mark_of(packet, user_space)
    if mark == "arrow":
        arrow_head(group, end, end_y, 1 if end >= start else -1, colour)
    elif mark == "cross":
        cross(group, end, end_y)
    else:
        bar(group, end, end_y)


def answer_to(packet, packets):
    """The packet that this reset or ICMP error answers at once, or None: the last one that
    ended where this one started, just before it."""
    if packet.kind not in ("RST", "icmp-port-unreachable", "icmp"):
        return None
    answered = None
    for other in packets:
        if other is not packet and other.end == packet.origin \
                and 0 <= packet.time - other.sightings[-1].time < ANSWER_SECONDS:
            answered = other
    return answered


def carried_on(packet, packets, user_space):
    """The packet that a user-space NAT carries on as this one, from a socket of its own, or
    None: the last one of the same message and payload that the NAT took just before from the
    other side, for the same far end (the destination going out, the source coming in)."""
    if packet.origin not in user_space:
        return None
    first = packet.sightings[0]
    outward = first.hop[1] not in ("a", "b")
    carried = None
    for other in packets:
        last = other.sightings[-1]
        from_inside = last.hop[0] in ("a", "b")
        if outward:
            same_far_end = (other.sightings[0].dst, other.sightings[0].dport) == (first.dst,
                                                                                  first.dport)
        else:
            same_far_end = (last.src, last.sport) == (first.src, first.sport)
        if other.end == packet.origin and other.fate != "delivered" and other.kind == packet.kind \
                and other.sightings[0].payload == first.payload \
                and from_inside == outward and same_far_end \
                and 0 <= packet.time - last.time < SAME_PACKET_SECONDS:
            carried = other
    return carried


def who(node, names):
    """A node as the notes name it."""
    if node in ("a", "b"):
        return f"client {node}"
    return "the server" if node == "server" else names.get(node, node)


def notes_of(run, packet, packets, names, user_space=(), said=None):
    """(text, colour, node it belongs beside) of what the chart says about a packet: where and
    why it died, what it answers, what a reset means, what a user-space NAT carries on, a
    mapping other than the server saw. said holds what was said in full already: a repeat
    says it short."""
    said = set() if said is None else said
    notes = []
    where = names.get(packet.ended_at, packet.ended_at)
    if packet.fate == "answered" and packet.ended_at not in user_space:
        notes.append((f"▮ answered by {where} itself", TAKEN_COLOUR, packet.end))
    elif packet.fate in ("lost", "dropped") and packet.ended_at not in user_space:
        key = (packet.fate, packet.ended_at, packet.reason)
        if key in said:
            saying = ("✕ lost between the routers" if packet.fate == "lost"
                      else f"✕ dropped by {where}") + ", by the same rule as above"
        elif packet.fate == "lost":
            saying = f"✕ lost between the routers: {packet.reason}"
        else:
            saying = f"✕ dropped by {where}: {packet.reason}"
        said.add(key)
        notes.append((saying, DROP_COLOUR, packet.end))
    answered = answer_to(packet, packets)
    origin = who(packet.origin, names)
    carried = carried_on(packet, packets, user_space)
    if answered is not None:
        notes.append((f"{origin}'s answer to the {row_label(answered)} of "
                      f"{stamp_of(run, answered.time)}", NOTE_COLOUR, packet.origin))
    elif packet.kind == "RST" and packet.origin in ("a", "b"):
        notes.append((f"{origin} closed its connection with data still unread: its system "
                      "resets the connection instead of closing it", NOTE_COLOUR, packet.origin))
    if carried is not None:
        note = (f"{origin} carries on {who(carried.origin, names)}'s {row_label(carried)} of "
                f"{stamp_of(run, carried.time)} from a socket of its own")
        peer = "b" if carried.origin == "a" else "a"
        told = told_endpoints(packets).get(peer)
        public = public_endpoint(packet)
        if not packet.to_server and told and public and public != told:
            note += f", from {public}; {peer} was told {told}"
        notes.append((note, NOTE_COLOUR, packet.origin))
    if packet.mapping_note:
        nat, public, seen = packet.mapping_note
        key = ("mapping", nat, public)
        if key in said:
            saying = f"{names.get(nat, nat)} sent it from {public} again"
        else:
            saying = (f"{names.get(nat, nat)} sent it from {public}; the server saw "
                    f"{packet.origin} at {seen}")
        said.add(key)
        notes.append((saying, NOTE_COLOUR, nat))
    return notes


def told_endpoints(packets):
    """{client: the peer endpoint that its notice carried}."""
    return {packet.end: packet.details["carries"] for packet in packets
            if packet.kind == "notice" and packet.fate == "delivered" and "carries" in packet.details}


def public_endpoint(packet):
    """The packet's source endpoint where it left for the core, or None."""
    for sighting in packet.sightings:
        if sighting.hop[1] == "core":
            return endpoint_text(sighting.src, sighting.sport)
    return None


def column_gap(rows, columns):
    """The least distance between two columns: room for every endpoint text in a leg's first
    gap."""
    index_of = {node: number for number, node in enumerate(columns)}
    index_of["core"] = index_of["server"]
    gap = MIN_GAP
    for row in rows:
        if isinstance(row, Fold):
            continue
        for _start, _end, source, destination in segments(row, index_of.get):
            widest = max(text_width(source, TEXT_SIZE), text_width(destination, TEXT_SIZE))
            gap = max(gap, widest + PADDING)
    return gap


def header_lines(run, node, width):
    """(text, size, weight) of a column's header, each line wrapped to the column's width."""
    lines = []
    for number, content in enumerate(node_title(run, node)):
        size, weight = (HEADER_SIZE, "bold") if number == 0 else (TEXT_SIZE, None)
        lines += [(part, size, weight) for part in wrapped(content, size, width)]
    return lines


def header_width(lines):
    return max(text_width(content, size) for content, size, _weight in lines)


def label_lines(packet):
    """The message's name in lines: a notice's endpoint on a line of its own."""
    label = row_label(packet)
    if packet.kind == "notice" and "carries" in packet.details and label.startswith("peer notice "):
        carried = label[len("peer notice "):]
        return ["peer notice"] + wrapped(carried, TEXT_SIZE,
                                         max(LABEL_WRAP, text_width(carried, TEXT_SIZE)))
    widest_word = max(text_width(word, TEXT_SIZE) for word in label.split(" "))
    return wrapped(label, TEXT_SIZE, max(LABEL_WRAP, widest_word))


def place_note(lines_of, mark_x, left_bound, right_bound):
    """(x, anchor, lines) of a note beside the mark at mark_x: on the side with more room."""
    right_room = right_bound - (mark_x + 10)
    left_room = (mark_x - 10) - left_bound
    if right_room >= max(NOTE_MIN_WIDTH, left_room) or right_room >= 2 * NOTE_MIN_WIDTH:
        return mark_x + 10, "start", lines_of(right_room)
    return mark_x - 10, "end", lines_of(left_room)


def sent_by_peer(packet, user_space, server_addresses):
    """The client whose packet this is, when it reached the other client, or None. Behind a
    user-space NAT a peer's packet reaches the client from the NAT's own socket: one that does
    not come from the server's endpoint is the peer's."""
    if packet.fate != "delivered" or packet.end not in ("a", "b"):
        return None
    if packet.origin in ("a", "b"):
        return packet.origin if packet.origin != packet.end else None
    if packet.origin in user_space and packet.sightings[0].src not in server_addresses:
        return "b" if packet.end == "a" else "a"
    return None


def path_opened(rows, user_space, server_addresses):
    """The index of the row after which each client has had a packet from the other, or None."""
    first = {}
    for index, row in enumerate(rows):
        for packet in row.packets if isinstance(row, Fold) else [row]:
            sender = sent_by_peer(packet, user_space, server_addresses)
            if sender is not None:
                first.setdefault(sender, index)
    if len(first) < 2:
        return None
    return max(first.values())


def top_lines_of(run, names, user_space, opened, width):
    """(text, size, colour, weight) of the lines above the columns: the title, what the marks
    mean, what a user-space NAT does, whether the path opened, what tcpdump missed."""
    top_lines = [(title_of(run), TITLE_SIZE, "#000", "bold")]
    legend = ("One arrow per packet, in time order, times in ms from the run's start. Above each "
              "link the packet crossed: its source, then its destination, as they were there. "
              "● a NAT rewrote them; ✕ the packet died; ▮ a router took it itself. "
              "Pure TCP ACKs are not drawn.")
    top_lines += [(part, TEXT_SIZE, GREY, None) for part in wrapped(legend, TEXT_SIZE, width)]
    for node in user_space:
        if node in run.columns():
            top_lines += [(part, TEXT_SIZE, GREY, None) for part in wrapped(
                f"{names.get(node, node)} is {run.nodes[node].get('profile')}, a program: every "
                "flow ends in it (▮), and it answers it itself or carries it on from a socket of "
                "its own, with a port of its own.", TEXT_SIZE, width)]
    if opened:
        status = ("The teal line marks where the direct path opened: from there on each client "
                  "has had a packet from the other.")
    else:
        status = "No packet of one client ever reached the other: no direct path opened."
    top_lines += [(part, TEXT_SIZE, OPEN_COLOUR, "bold") for part in wrapped(
        status, TEXT_SIZE, width)]
    missed = [f"{point} {figures['dropped']}" for point, figures in
              run.capture.get("vantage_points", {}).items() if figures.get("dropped")]
    if missed:
        # A packet tcpdump missed would show as dropped where it was last seen.
        top_lines += [(part, TEXT_SIZE, DROP_COLOUR, None) for part in wrapped(
            "tcpdump missed packets (kernel drops): " + ", ".join(missed)
            + "; a packet it missed may show as dropped", TEXT_SIZE, width)]
    return top_lines


def chart(run):
    """The chart of the run as an SVG element tree.

    Every text is placed from its measured width: the columns lie far enough
    apart for the widest endpoint text between them, and headers, notes and
    folded lines wrap to the room they have, so that no text overlaps
    another or runs off the page.
    """
    moved = drop_counts(run.capture.get("counters", {}))
    packets = judge(run, packets_of(run.sightings(), run.window()), moved)
    server_addresses = (run.topology["server"]["address"], run.topology["server"].get("address2"))
    for packet in packets:
        packet.to_server = packet.sightings[0].dst in server_addresses
    rows = rows_of(packets)
    columns = run.columns()
    names = {"left": "a's NAT", "right": "b's NAT", "cgn": "the carrier NAT"}
    if run.topology.get("same_router"):
        names["left"] = "the NAT"
    user_space = [node for node, description in run.nodes.items()
                  if routers.is_user_space(description.get("profile"))]
    shown = [row for row in rows if not isinstance(row, Fold)]

    # Across: the times, the messages' names, then the columns.
    stamps = {id(row): stamp_of(run, row.time) for row in shown}
    labels = {id(row): label_lines(row) for row in shown}
    label_x = MARGIN + max([text_width(stamp, TEXT_SIZE) for stamp in stamps.values()] + [0]) \
        + PADDING
    labels_end = label_x + max([text_width(part, TEXT_SIZE) for parts in labels.values()
                                for part in parts] + [0])
    gap = column_gap(rows, columns)
    headers = {node: header_lines(run, node, gap - PADDING) for node in columns}
    first_x = max(labels_end + PADDING, MARGIN + header_width(headers[columns[0]]) / 2)
    right_room = max(header_width(headers[columns[-1]]) / 2, 12) + MARGIN
    spread = (PAGE_WIDTH - first_x - right_room) / (len(columns) - 1)
    if spread > gap:
        gap = spread
        headers = {node: header_lines(run, node, gap - PADDING) for node in columns}
        right_room = max(header_width(headers[columns[-1]]) / 2, 12) + MARGIN
    x_position = {node: first_x + gap * index for index, node in enumerate(columns)}
    x_position["core"] = x_position["server"]
    width = round(max(x_position.values()) + right_room)
    text_width_here = width - 2 * MARGIN

    # Down: the title and what the chart shows, the headers, the rows.
    opened = path_opened(rows, user_space, server_addresses)
    top_lines = top_lines_of(run, names, user_space, opened is not None, text_width_here)
    y = 24
    top_y = []
    for number, (content, size, colour, weight) in enumerate(top_lines):
        top_y.append(y)
        y += 20 if number == 0 else LINE + 1
    header_y = y + 14
    header_count = max(len(lines) for lines in headers.values())
    top = header_y + (LINE + 1) * (header_count - 1) + 12

    notes_x_bounds = (labels_end + PADDING, width - MARGIN)
    layout = []
    said = set()
    row_top = top
    for index, row in enumerate(rows):
        if isinstance(row, Fold):
            parts = wrapped(fold_summary(run, row, names), TEXT_SIZE, text_width_here)
            height = LINE * len(parts) + 12
            layout.append(("fold", row, row_top, height, parts))
        else:
            placed = legs(row, x_position.get)
            levels = placed[-1][4] if placed else 0
            arrow_y = row_top + max(26, LINE * (len(labels[id(row)]) - 1) + 14)
            end_y = arrow_y + TURN_STEP * levels
            notes = []
            for note, colour, node in notes_of(run, row, packets, names, user_space, said):
                x, anchor, parts = place_note(
                    lambda room, note=note: wrapped(note, TEXT_SIZE, room),
                    x_position.get(node, x_position["server"]), *notes_x_bounds)
                notes += [(x, anchor, part, colour) for part in parts]
            height = end_y - row_top + 10 + (LINE * len(notes) + 2 if notes else 0)
            layout.append(("packet", row, row_top, height, (arrow_y, end_y, notes)))
        row_top += height
        if index == opened:
            layout.append(("opened", None, row_top, 22, None))
            row_top += 22
    height = round(row_top + 24)

    svg = ET.Element("svg", {"xmlns": "http://www.w3.org/2000/svg", "width": str(width),
                             "height": str(height), "viewBox": f"0 0 {width} {height}"})
    ET.SubElement(svg, "rect", {"width": "100%", "height": "100%", "fill": "#ffffff"})
    for (content, size, colour, weight), line_y in zip(top_lines, top_y):
        text(svg, MARGIN, line_y, content, size=size, anchor="start", colour=colour,
             weight=weight)
    # The lifelines, broken where repeats are folded.
    breaks = [(row_top, row_top + row_height) for kind, _row, row_top, row_height, _parts
              in layout if kind == "fold"]
    stretches, start = [], top - 6
    for broken_from, broken_to in breaks:
        stretches.append((start, broken_from + 2))
        start = broken_to - 2
    stretches.append((start, height - 16))
    for node in columns:
        x = x_position[node]
        for number, (content, size, weight) in enumerate(headers[node]):
            text(svg, x, header_y + (LINE + 1) * number, content, size=size, weight=weight)
        for stretch_from, stretch_to in stretches:
            line(svg, x, stretch_from, x, stretch_to, "#999999", width=1)
    lanes = ET.SubElement(svg, "g", {"class": "rows"})
    for kind, row, row_top, row_height, parts in layout:
        if kind == "opened":
            group = ET.SubElement(lanes, "g", {"class": "opened"})
            line(group, MARGIN, row_top + 6, width - MARGIN, row_top + 6, OPEN_COLOUR, width=2)
            text(group, MARGIN, row_top + 18, "the direct path is open both ways from here",
                 anchor="start", colour=OPEN_COLOUR, weight="bold")
            continue
        if kind == "fold":
            group = ET.SubElement(lanes, "g", {"class": "fold", "data-count": str(len(row.packets))})
            for number, part in enumerate(parts):
                text(group, MARGIN, row_top + 14 + LINE * number, part, anchor="start",
                     colour=GREY, weight="bold")
            ET.SubElement(group, "title").text = "\n".join(
                f"{stamp_of(run, packet.time)} {packet.origin}→{packet.end} "
                f"{packet.label} ({packet.fate})" for packet in row.packets)
            continue
        arrow_y, end_y, notes = parts
        group = ET.SubElement(lanes, "g", packet_attributes(run, row))
        ET.SubElement(group, "title").text = f"{row.label}, seen at " + ", ".join(
            sighting.point for sighting in row.sightings)
        text(group, MARGIN, arrow_y - 4, stamps[id(row)], anchor="start", colour=GREY)
        lines = labels[id(row)]
        for number, part in enumerate(lines):
            text(group, label_x, arrow_y - 4 - LINE * (len(lines) - 1 - number), part,
                 anchor="start", colour=COLOURS.get(row.kind, "#444444"), weight="bold")
        draw_packet(group, row, arrow_y, x_position.get, user_space, gap)
        for number, (x, anchor, part, colour) in enumerate(notes):
            text(group, x, end_y + 14 + LINE * number, part, anchor=anchor, colour=colour,
                 halo=True)
    return ET.ElementTree(svg)


def title_of(run):
    topology = run.topology
    names = {"left": "a's and b's NAT" if topology.get("same_router") else "a's NAT",
             "cgn": "carrier NAT", "right": "b's NAT"}
    setting = ", ".join(f"{names[node]} {run.nodes[node]['profile']}"
                        for node in ("left", "cgn", "right") if run.has(node))
    transport = topology.get("transport")
    return f"{transport.upper()} run: {setting}" if transport else f"Through the lab: {setting}"


def packet_attributes(run, packet):
    """What a reader of the SVG file (a test, say) needs to find each packet."""
    attributes = {"class": "packet", "data-message": packet.kind, "data-from": packet.origin,
                  "data-to": packet.end, "data-fate": packet.fate,
                  "data-ip-id": str(packet.sightings[0].ip_id),
                  "data-protocol": str(packet.sightings[0].protocol),
                  "data-time-ms": f"{milliseconds(run, packet.time):.1f}"}
    for key, value in packet.details.items():
        attributes[f"data-{key}"] = value
    return attributes


def draw(directory, out_path=None):
    """Writes the chart of the capture in directory; returns the SVG file's path."""
    out_path = out_path or os.path.join(directory, "chart.svg")
    tree = chart(Run(directory))
    ET.indent(tree)
    tree.write(out_path, encoding="utf-8", xml_declaration=True)
    return out_path
