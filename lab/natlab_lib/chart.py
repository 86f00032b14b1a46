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
            if current and (seen_here or sighting.time - current[0].time > window):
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
                moved.setdefault(node, []).append((f"{rule} ({family} {table} {chain})", delta))
    return moved


def reason_at(node, moved):
    rules = moved.get(node)
    if not rules:
        return "no drop rule counted it"
    if len(rules) == 1:
        rule, packets = rules[0]
        return f"rule {rule}, {packets} in the run"
    return "one of the rules " + "; ".join(f"{rule}, {packets}" for rule, packets in rules)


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
COLUMN_GAP = 270
LEFT_MARGIN = 250
ROW_HEIGHT = 30
TURN_STEP = 16
FONT = "DejaVu Sans Mono, Menlo, Consolas, monospace"
COLOURS = {"probe": "#1f6fbf", "notice": "#2a8a2a", "time": "#444444", "SYN": "#c46a00",
           "SYN-ACK": "#a0522d", "RST": "#b00020", "FIN": "#6a5acd",
           "icmp-port-unreachable": "#8e24aa", "icmp": "#8e24aa"}
DROP_COLOUR = "#d00000"
NOTE_COLOUR = "#b35900"
NOTES_WIDTH = 520
MARGIN = 20
HEADER_LINE = 14
NOTE_LINE = 12
FOLD_LINE = 14
# Room left between a text and its neighbour or the edge of its column.
PADDING = 16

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
                "(the core router joins the uplinks here)"]
    names = {"left": "a's and b's NAT" if topology.get("same_router") else "a's NAT",
             "right": "b's NAT", "cgn": "carrier NAT"}
    description = run.nodes[node]
    profile = description.get("profile") or ""
    behaviour = description.get("behaviour")
    if behaviour and behaviour != profile:
        profile = f"{profile} = {behaviour}"
    addresses = description.get("addresses", {})
    sides = " | ".join(addresses[name] for name in ("lan", "wan") if name in addresses)
    return [names[node], profile, sides]


def text(parent, x, y, content, size=11, anchor="middle", colour="#000", weight=None,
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
    for dy in (-1, 1):
        line(parent, x - 6, y - 6 * dy, x + 6, y + 6 * dy, DROP_COLOUR, width=2.5)


def endpoint_text(address, port):
    return f"{address}:{port}" if port else address


def segments(packet, x_of):
    """(x from, x to, endpoints label) per stretch of the path with unchanged endpoints."""
    stretches = []
    for sighting in packet.sightings:
        start, end = x_of(sighting.hop[0]), x_of(sighting.hop[1])
        label = (f"{endpoint_text(sighting.src, sighting.sport)} → "
                 f"{endpoint_text(sighting.dst, sighting.dport)}")
        if stretches and stretches[-1][2] == label:
            stretches[-1][1] = end
        else:
            stretches.append([start, end, label])
    return [stretch for stretch in stretches if stretch[0] != stretch[1]]


def milliseconds(run, moment):
    return (moment - run.start) * 1000.0


def fold_summary(run, fold, names):
    counts = {}
    for packet in fold.packets:
        kind = {"time": "time message", "icmp-port-unreachable": "ICMP port unreachable"}.get(
            packet.kind, packet.kind)
        name = f"{kind} {names.get(packet.origin, packet.origin)}→"
        if packet.fate == "delivered":
            name += packet.end
        else:
            name += f"{names.get(packet.end, packet.end)} ({packet.fate})"
        counts[name] = counts.get(name, 0) + 1
    parts = [f"{name} ×{count}" for name, count in counts.items()]
    first = milliseconds(run, fold.packets[0].time) / 1000.0
    last = milliseconds(run, fold.packets[-1].time) / 1000.0
    return (f"⋮ {len(fold.packets)} repeats folded, from +{first:.1f} s to +{last:.1f} s: "
            + ", ".join(parts))


def legs(packet, x_of):
    """The stretches of the path, each with the height it is drawn at.

    A path that turns back (a hairpin) drops one step lower at each turn, so
    that its legs do not lie on each other.
    """
    placed = []
    level = 0
    for start, end, label in segments(packet, x_of):
        if placed:
            before = placed[-1]
            if (end - start) * (before[1] - before[0]) < 0:
                level += 1
        placed.append((start, end, label, level))
    return placed


def row_height(packet, x_of):
    placed = legs(packet, x_of)
    return ROW_HEIGHT + TURN_STEP * (placed[-1][3] if placed else 0)


def draw_packet(group, packet, y, x_of):
    colour = COLOURS.get(packet.kind, "#444444")
    placed = legs(packet, x_of)
    dashed = packet.fate != "delivered"
    for number, (start, end, label, level) in enumerate(placed):
        leg_y = y + TURN_STEP * level
        if number and level != placed[number - 1][3]:
            line(group, start, leg_y - TURN_STEP, start, leg_y, colour, dashed=dashed)
        line(group, start, leg_y, end, leg_y, colour, dashed=dashed)
        text(group, (start + end) / 2, leg_y - 4, label, size=10, colour=colour, halo=True)
        if number:
            # Legs part where the endpoints changed: a NAT rewrote them here.
            ET.SubElement(group, "circle", {"cx": f"{start:.1f}", "cy": f"{leg_y:.1f}", "r": "3",
                                            "fill": colour})
    if not placed:
        return
    start, end, _label, level = placed[-1]
    end_y = y + TURN_STEP * level
    direction = 1 if end >= start else -1
    if packet.fate == "delivered":
        arrow_head(group, end, end_y, direction, colour)
        return
    cross(group, end, end_y)
    # On the side where the packet would have gone on.
    text(group, end + 12 * direction, end_y + 4, f"{packet.fate} here", size=10,
         anchor="start" if direction > 0 else "end", colour=DROP_COLOUR, weight="bold")


def notes_of(packet, names, user_space=()):
    """What the notes column says about a packet: where and why it died, an unexpected mapping."""
    notes = []
    where = names.get(packet.ended_at, packet.ended_at)
    if packet.fate in ("answered", "dropped") and packet.ended_at in user_space:
        # Every flow ends in the program: what goes on leaves from its own sockets.
        notes.append((f"✕ taken by {where}, a user-space NAT: it answers itself, or carries the "
                      "flow on from a socket of its own", DROP_COLOUR))
    elif packet.fate == "answered":
        notes.append((f"✕ taken by {where} itself, which answered", DROP_COLOUR))
    elif packet.fate == "lost":
        notes.append((f"✕ lost between the routers: {packet.reason}", DROP_COLOUR))
    elif packet.fate == "dropped":
        notes.append((f"✕ dropped at {where}: {packet.reason}", DROP_COLOUR))
    if packet.mapping_note:
        nat, public, seen = packet.mapping_note
        notes.append((f"{names.get(nat, nat)} sent it from {public}; the server saw "
                      f"{packet.origin} at {seen}", NOTE_COLOUR))
    return notes


DROP_LEGEND = ("A drop note names the router's nftables rule whose counter rose during the run: "
               "the rule, then its family, table and chain in brackets (\"inet silent input\" "
               "is the chain input of the table silent, family inet), then how many packets "
               "that rule dropped in the whole run, this one among them.")


def column_gap(rows, columns):
    """The distance between two columns: room for every endpoints label between them."""
    index_of = {node: number for number, node in enumerate(columns)}
    index_of["core"] = index_of["server"]
    gap = COLUMN_GAP
    for row in rows:
        if isinstance(row, Fold):
            continue
        for start, end, label in segments(row, index_of.get):
            gap = max(gap, (text_width(label, 10) + PADDING) / abs(end - start))
    return gap


def header_lines(run, node, width):
    """(text, size, weight) of a column's header, each line wrapped to the column's width."""
    lines = []
    for number, content in enumerate(node_title(run, node)):
        size, weight = (12, "bold") if number == 0 else (10, None)
        lines += [(part, size, weight) for part in wrapped(content, size, width)]
    return lines


def note_lines(notes):
    """The notes of a row, each wrapped to the notes column."""
    return [(part, colour) for note, colour in notes for part in wrapped(note, 10, NOTES_WIDTH)]


def first_note_offset(count):
    """Where a row's first note line sits below the row's top: centred on the arrow when it can."""
    return max(NOTE_LINE, ROW_HEIGHT / 2 + 4 - NOTE_LINE / 2 * (count - 1))


def chart(run):
    """The chart of the run as an SVG element tree.

    Every text is placed from its measured width: the columns lie far enough
    apart for the widest endpoints label between them, and headers, notes and
    folded lines wrap to the room they have, so that no text overlaps
    another or runs off the page.
    """
    moved = drop_counts(run.capture.get("counters", {}))
    packets = judge(run, packets_of(run.sightings(), run.window()), moved)
    rows = rows_of(packets)
    columns = run.columns()
    names = {"left": "a's NAT", "right": "b's NAT", "cgn": "the carrier NAT"}
    if run.topology.get("same_router"):
        names["left"] = "the NAT"
    user_space = [node for node, description in run.nodes.items()
                  if routers.is_user_space(description.get("profile"))]

    gap = column_gap(rows, columns)
    headers = {node: header_lines(run, node, gap - PADDING) for node in columns}
    stamps = {id(row): f"+{milliseconds(run, row.time):8.1f} ms" for row in rows
              if not isinstance(row, Fold)}
    label_x = MARGIN + max([text_width(stamp, 11) for stamp in stamps.values()] + [0]) + PADDING
    label_x = max(label_x, 120)
    labels_end = label_x + max([text_width(row.label, 11) for row in rows
                                if not isinstance(row, Fold)] + [0])
    first_x = max(LEFT_MARGIN + 80, labels_end + 2 * PADDING, MARGIN + gap / 2)
    x_position = {node: first_x + gap * index for index, node in enumerate(columns)}
    x_position["core"] = x_position["server"]
    last_x = max(x_position.values())
    fate_width = 12 + max(text_width(f"{fate} here", 10) for fate in ("dropped", "answered",
                                                                       "lost"))
    last_header = max(text_width(content, size) for content, size, _weight in headers[columns[-1]])
    notes_x = last_x + max(110, last_header / 2 + PADDING, fate_width + PADDING)
    width = round(notes_x + NOTES_WIDTH + MARGIN)

    notes = {id(row): note_lines(notes_of(row, names, user_space)) for row in rows
             if not isinstance(row, Fold)}
    folds = {id(row): wrapped(fold_summary(run, row, names), 11, width - 2 * MARGIN)
             for row in rows if isinstance(row, Fold)}
    heights = []
    for row in rows:
        if isinstance(row, Fold):
            heights.append(max(ROW_HEIGHT, FOLD_LINE * len(folds[id(row)]) + PADDING))
        else:
            count = len(notes[id(row)])
            needed = first_note_offset(count) + NOTE_LINE * (count - 1) + 8 if count else 0
            heights.append(max(row_height(row, x_position.get), needed))

    # The lines above the columns: title, what the chart shows, what it may miss.
    top_lines = [(title_of(run), 15, "#000", "bold")]
    top_lines += [(part, 11, "#555555", None) for part in wrapped(
        "One arrow per packet, with its endpoints on each link: a dot marks where a NAT rewrote "
        "them, ✕ where the packet died. Times in ms from the run's start; pure TCP ACKs are not "
        "drawn.", 11, width - 2 * MARGIN)]
    if any(packet.reason and "in the run" in packet.reason for packet in packets):
        top_lines += [(part, 11, "#555555", None)
                      for part in wrapped(DROP_LEGEND, 11, width - 2 * MARGIN)]
    missed = [f"{point} {figures['dropped']}" for point, figures in
              run.capture.get("vantage_points", {}).items() if figures.get("dropped")]
    if missed:
        # A packet tcpdump missed would show as dropped where it was last seen.
        top_lines += [(part, 11, DROP_COLOUR, None) for part in wrapped(
            "tcpdump missed packets (kernel drops): " + ", ".join(missed)
            + "; a packet it missed may show as dropped", 11, width - 2 * MARGIN)]
    last_top_y = 24 + (18 + 14 * (len(top_lines) - 2) if len(top_lines) > 1 else 0)
    header_y = last_top_y + 28
    header_count = max(len(lines) for lines in headers.values())
    top = header_y + HEADER_LINE * (header_count - 1) + 32
    height = round(top + sum(heights) + ROW_HEIGHT + 40)

    svg = ET.Element("svg", {"xmlns": "http://www.w3.org/2000/svg", "width": str(width),
                             "height": str(height), "viewBox": f"0 0 {width} {height}"})
    ET.SubElement(svg, "rect", {"width": "100%", "height": "100%", "fill": "#ffffff"})
    y = 24
    for number, (content, size, colour, weight) in enumerate(top_lines):
        text(svg, MARGIN, y, content, size=size, anchor="start", colour=colour, weight=weight)
        y += 18 if number == 0 else 14
    for node in columns:
        x = x_position[node]
        for number, (content, size, weight) in enumerate(headers[node]):
            text(svg, x, header_y + HEADER_LINE * number, content, size=size, weight=weight)
        line(svg, x, top - 14, x, height - 30, "#999999", width=1)
    text(svg, notes_x, header_y, "notes", size=12, anchor="start", weight="bold")
    lanes = ET.SubElement(svg, "g", {"class": "rows"})
    row_top = top
    for row, row_height_here in zip(rows, heights):
        y = row_top + ROW_HEIGHT / 2
        if isinstance(row, Fold):
            group = ET.SubElement(lanes, "g", {"class": "fold", "data-count": str(len(row.packets))})
            for number, part in enumerate(folds[id(row)]):
                text(group, MARGIN, y + 4 + FOLD_LINE * number, part, size=11, anchor="start",
                     colour="#555555", weight="bold")
            ET.SubElement(group, "title").text = "\n".join(
                f"+{milliseconds(run, packet.time):.1f} ms {packet.origin}→{packet.end} "
                f"{packet.label} ({packet.fate})" for packet in row.packets)
            row_top += row_height_here
            continue
        group = ET.SubElement(lanes, "g", packet_attributes(run, row))
        ET.SubElement(group, "title").text = f"{row.label}, seen at " + ", ".join(
            sighting.point for sighting in row.sightings)
        text(group, MARGIN, y + 4, stamps[id(row)], size=11, anchor="start", colour="#555555")
        text(group, label_x, y + 4, row.label, size=11, anchor="start",
             colour=COLOURS.get(row.kind, "#444444"), weight="bold")
        draw_packet(group, row, y, x_position.get)
        lines = notes[id(row)]
        first_y = row_top + first_note_offset(len(lines))
        for number, (note, colour) in enumerate(lines):
            text(group, notes_x, first_y + NOTE_LINE * number, note, size=10, anchor="start",
                 colour=colour)
        row_top += row_height_here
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
