#!/usr/bin/python3
"""The chart of a captured run, checked against the capture and the programs' own lines.

  chart_test.py run TRANSPORT OUT_DIR [--server BIN --client BIN]
      captures a run through two home routers with `natlab run --capture`
      and checks its chart: the SVG is well-formed; the notice arrows carry
      the endpoints that the clients were told; every packet that entered a
      router from its WAN and never reached its LAN is drawn as dropped
      there, with the rule that dropped it; every time message a client
      printed as sent is an arrow; the path's opening is marked where each
      client has had a packet from the other; the layout rule below holds.
      Exit 77 where the lab cannot run.
  chart_test.py messages
      how the chart names each message, from packets built here (no root)
  chart_test.py layout [SVG...]
      that no text of a chart overlaps another or runs past the page's edge,
      and that shown 880 px wide (scaled down when it is wider) its smallest
      text is at least 8.5 px, from the SVG's own geometry: on a chart drawn
      here from a run with the longest names and addresses a run can have,
      and on each SVG given (no root)
"""

import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ET

LAB_DIR = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, LAB_DIR)

import dpkt  # noqa: E402

from natlab_lib import chart  # noqa: E402
from natlab_lib.checks import Checks  # noqa: E402
from natlab_lib.commands import missing_requirement  # noqa: E402

SKIP = 77
SVG = "{http://www.w3.org/2000/svg}"
ATTEMPTS = 6
ROUTERS = {"left": ("left-wan", "a-lan"), "right": ("right-wan", "b-lan")}


def log_texts(directory, name):
    with open(os.path.join(directory, f"{name}.log"), encoding="utf-8") as log:
        return [line.rstrip("\n").split(" ", 1)[1] for line in log if " " in line]


def drawn_packets(root):
    return [group.attrib for group in root.iter(f"{SVG}g") if group.get("class") == "packet"]


def group_text(root, ip_id, to):
    for group in root.iter(f"{SVG}g"):
        if group.get("data-ip-id") == ip_id and group.get("data-to") == to:
            return " ".join(element.text or "" for element in group.iter(f"{SVG}text"))
    return ""


def wire_packets(path):
    """(protocol, IP id, TCP flags, payload, destination) of every IPv4 UDP/TCP packet, read here."""
    found = []
    with open(path, "rb") as capture:
        for _stamp, frame in dpkt.pcap.Reader(capture):
            ip = dpkt.ethernet.Ethernet(frame).data
            if not isinstance(ip, dpkt.ip.IP) or ip.p not in (dpkt.ip.IP_PROTO_UDP,
                                                             dpkt.ip.IP_PROTO_TCP):
                continue
            flags = ip.data.flags if ip.p == dpkt.ip.IP_PROTO_TCP else 0
            found.append((ip.p, ip.id, flags, bytes(ip.data.data), dpkt.utils.inet_to_str(ip.dst)))
    return found


def died_at(directory, topology, router):
    """The IP ids of packets that came into the router from its WAN and never onto its LAN."""
    wan_point, lan_point = ROUTERS[router]
    public = topology["nodes"][router]["addresses"]["wan"]
    onto_lan = {packet[:4] for packet in wire_packets(os.path.join(directory, f"{lan_point}.pcap"))}
    died = set()
    for packet in wire_packets(os.path.join(directory, f"{wan_point}.pcap")):
        pure_ack = packet[0] == dpkt.ip.IP_PROTO_TCP and packet[2] == dpkt.tcp.TH_ACK and not packet[3]
        if packet[4] == public and not pure_ack and packet[:4] not in onto_lan:
            died.add(str(packet[1]))
    return died


def any_died(directory):
    try:
        topology = chart.Run(directory).topology
        return any(died_at(directory, topology, router) for router in ROUTERS)
    except (OSError, ValueError, KeyError):
        return False


def told_endpoints(directory, transport, topology):
    """{client: the peer endpoint it was told}, from the programs' own lines."""
    if transport == "udp":
        told = {}
        for name in ("a", "b"):
            for text in log_texts(directory, name):
                match = re.match(r"^Got peer info ([0-9.]+:[0-9]+)$", text)
                if match:
                    told[name] = match.group(1)
                    break
        return told
    # The TCP client prints no notice line of its own; the server says whom it
    # told what, and the client's public address tells which client it is.
    told = {}
    seen_at = {topology["hosts"][name]["seen_at"]: name for name in ("a", "b")}
    for text in log_texts(directory, "server"):
        match = re.match(r"^Notify client [12] TCP ([0-9.]+):[0-9]+ \(([0-9.]+:[0-9]+)\)$", text)
        if match and match.group(1) in seen_at:
            told[seen_at[match.group(1)]] = match.group(2)
    return told


def sent_times(directory, name):
    texts = log_texts(directory, name)
    sent = []
    for number, text in enumerate(texts):
        match = re.match(r"^Sending current time (-?[0-9]+)$", text)
        failed = number + 1 < len(texts) and texts[number + 1] == "Failed to send time"
        if match and not failed:
            sent.append(match.group(1))
    return sent


def check_run(transport, out_dir, programs):
    reason = missing_requirement() or (None if shutil.which("tcpdump") else "no tcpdump")
    if reason:
        print(f"chart_test: cannot run here: {reason}")
        return SKIP
    command = [os.path.join(LAB_DIR, "natlab"), "run", "--left", "home", "--right", "home",
               "--transport", transport, "--capture", out_dir] + programs
    # Whether a first probe dies is a race (both probes may leave before
    # either arrives): on a shared machine 1 to 5 UDP runs of 12 saw no drop
    # (docs/charts.md), so a run may be repeated to see one; at 5 of 12, three
    # tries would all miss in one row in 14, six in one in 190. Every check
    # holds for the last run.
    for attempt in range(1, ATTEMPTS + 1):
        shutil.rmtree(out_dir, ignore_errors=True)
        completed = subprocess.run(command, capture_output=True, text=True, timeout=120)
        print(f"run {attempt} of at most {ATTEMPTS}:\n{completed.stdout}{completed.stderr}")
        if completed.returncode != 0 or any_died(out_dir):
            break
    checks = Checks()
    checks.check("the run through two home routers succeeded", completed.returncode == 0)
    svg_path = os.path.join(out_dir, "chart.svg")
    checks.check("the run says where its chart is", f"chart: {svg_path}" in completed.stdout)
    try:
        root = ET.parse(svg_path).getroot()
    except (OSError, ET.ParseError) as error:
        checks.check(f"the chart is well-formed SVG ({error})", False)
        return checks.status()
    checks.check("the chart is well-formed SVG", root.tag == f"{SVG}svg")
    check_layout(checks, "the chart", svg_path)
    run = chart.Run(out_dir)
    topology = run.topology
    packets = drawn_packets(root)
    points = [point[0] for point in topology["vantage_points"]]
    figures = run.capture.get("vantage_points", {})
    checks.check(f"every vantage point was captured, none missed a packet ({' '.join(points)})",
                 all(os.path.getsize(os.path.join(out_dir, f"{point}.pcap")) > 24
                     and figures.get(point, {}).get("dropped") == 0 for point in points))

    for name, endpoint in sorted(told_endpoints(out_dir, transport, topology).items()):
        notices = [packet for packet in packets if packet["data-message"] == "notice"
                   and packet["data-to"] == name and packet["data-fate"] == "delivered"]
        checks.check(f"the notice to client {name} carries {endpoint}, the endpoint it was told",
                     [packet["data-carries"] for packet in notices] == [endpoint])
    checks.check("both clients' notices were checked",
                 len(told_endpoints(out_dir, transport, topology)) == 2)

    check_opening(checks, root)

    died_anywhere = 0
    for router in ROUTERS:
        died = died_at(out_dir, topology, router)
        died_anywhere += len(died)
        marked = {packet["data-ip-id"] for packet in packets if packet["data-to"] == router
                  and packet["data-fate"] == "dropped"}
        checks.check(f"the packets that died at the {router} router ({' '.join(sorted(died))}) "
                     f"are the ones drawn as dropped there ({' '.join(sorted(marked))})",
                     died == marked)
        for ip_id in sorted(died):
            checks.check(f"the drop of packet {ip_id} names the router's drop rule",
                         'iifname "wan" drop' in group_text(root, ip_id, router))
    checks.check("a first probe or SYN died at a router", died_anywhere > 0)

    for name in ("a", "b"):
        sent = sent_times(out_dir, name)
        drawn = set()
        for packet in packets:
            if packet["data-message"] == "time" and packet["data-from"] == name:
                drawn.update(packet["data-value"].split())
        missing = [value for value in sent if value not in drawn]
        checks.check(f"each of the {len(sent)} time messages client {name} sent is an arrow"
                     + (f" (missing: {' '.join(missing)})" if missing else ""),
                     bool(sent) and not missing)
    return checks.status()


def check_opening(checks, root):
    """The path's opening is marked once, right after the row in which each client has had a
    packet from the other."""
    rows = [group for group in root.iter(f"{SVG}g")
            if group.get("class") in ("packet", "fold", "opened")]
    marks = [number for number, group in enumerate(rows) if group.get("class") == "opened"]

    def both_ways(groups):
        return {(group.get("data-from"), group.get("data-to")) for group in groups
                if group.get("data-fate") == "delivered"} >= {("a", "b"), ("b", "a")}
    checks.check(f"the path's opening is marked once ({len(marks)} marks), after the first row in "
                 "which each client has had a packet from the other",
                 len(marks) == 1 and both_ways(rows[:marks[0]])
                 and not both_ways(rows[:marks[0] - 1]))


def udp_packet(payload, sport=40000, dport=50000):
    udp = dpkt.udp.UDP(sport=sport, dport=dport, data=payload)
    udp.ulen = len(bytes(udp))
    return dpkt.ip.IP(src=bytes([198, 51, 100, 2]), dst=bytes([192, 0, 2, 10]), id=7,
                      p=dpkt.ip.IP_PROTO_UDP, data=udp)


def tcp_packet(flags, payload=b"", sport=40000):
    tcp = dpkt.tcp.TCP(sport=sport, dport=50000, flags=flags, seq=1, data=payload)
    return dpkt.ip.IP(src=bytes([198, 51, 100, 2]), dst=bytes([192, 0, 2, 10]), id=7,
                      p=dpkt.ip.IP_PROTO_TCP, data=tcp)


def icmp_port_unreachable():
    quoted = udp_packet(b"x")
    unreachable = dpkt.icmp.ICMP.Unreach(data=bytes(quoted)[:28])
    icmp = dpkt.icmp.ICMP(type=dpkt.icmp.ICMP_UNREACH, code=dpkt.icmp.ICMP_UNREACH_PORT,
                          data=unreachable)
    return dpkt.ip.IP(src=bytes([203, 0, 113, 2]), dst=bytes([198, 51, 100, 2]), id=9,
                      p=dpkt.ip.IP_PROTO_ICMP, data=icmp)


NOTICE_198_51_100_7_4567 = bytes.fromhex("020011d7c6336407") + bytes(8)
ACK, SYN, RST, FIN = dpkt.tcp.TH_ACK, dpkt.tcp.TH_SYN, dpkt.tcp.TH_RST, dpkt.tcp.TH_FIN

# (what, packet, expected kind or None for not drawn, expected details)
MESSAGES = [
    ("the probe byte", udp_packet(b"x"), "probe", {}),
    ("a notice from the server's port", udp_packet(NOTICE_198_51_100_7_4567, sport=4567), "notice",
     {"carries": "198.51.100.7:4567"}),
    ("16 bytes from another port", udp_packet(NOTICE_198_51_100_7_4567), "udp", {}),
    ("a time message of 256", udp_packet((256).to_bytes(8, "little")), "time", {"value": "256"}),
    ("a time message of eight ff", udp_packet(b"\xff" * 8), "time", {"value": "-1"}),
    ("a byte other than the probe", udp_packet(b"y"), "udp", {}),
    ("a SYN", tcp_packet(SYN), "SYN", {}),
    ("a SYN-ACK", tcp_packet(SYN | ACK), "SYN-ACK", {}),
    ("a reset", tcp_packet(RST | ACK), "RST", {}),
    ("a FIN", tcp_packet(FIN | ACK), "FIN", {}),
    ("a pure ACK", tcp_packet(ACK), None, {}),
    ("a TCP notice", tcp_packet(ACK, NOTICE_198_51_100_7_4567, sport=4567), "notice",
     {"carries": "198.51.100.7:4567"}),
    ("two time messages in one segment", tcp_packet(ACK, (1).to_bytes(8, "little")
                                                    + (2).to_bytes(8, "little")),
     "time", {"value": "1 2"}),
    ("an ICMP port unreachable", icmp_port_unreachable(), "icmp-port-unreachable", {}),
]


def check_messages():
    checks = Checks()
    for what, ip, kind, details in MESSAGES:
        # Through the wire and back, as a capture would hold it.
        described = chart.describe(chart.sighting_of(dpkt.ip.IP(bytes(ip)), "here", 0.0))
        got = (described[0], described[2]) if described else (None, {})
        checks.check(f"{what}: {got}", got == (kind, details))
    return checks.status()


# The font's advance per glyph (DejaVu Sans Mono, 1233/2048 em), and at most an
# em for a glyph that comes from another font; a glyph reaches this far above
# and below its baseline.
MONOSPACE_EM = 1233 / 2048
ASCENT_EM = 0.76
DESCENT_EM = 0.24
# Boxes that share less than this (in the chart's units) do not overlap.
TOLERANCE = 0.5
# A chart is read at the README's width, scaled down to it when it is wider:
# there its smallest text must still be this large, in pixels.
SHOWN_WIDTH = 880
SMALLEST_SHOWN_TEXT = 8.5


def text_boxes(root):
    """(left, top, right, bottom, content) of every text of the SVG."""
    boxes = []
    for element in root.iter(f"{SVG}text"):
        content = element.text or ""
        size = float(element.get("font-size"))
        width = size * sum(MONOSPACE_EM if ord(character) < 0x250 or character in "→✕×…"
                           else 1.0 for character in content)
        x, y = float(element.get("x")), float(element.get("y"))
        anchor = element.get("text-anchor", "start")
        left = {"start": x, "middle": x - width / 2, "end": x - width}[anchor]
        boxes.append((left, y - ASCENT_EM * size, left + width, y + DESCENT_EM * size, content))
    return boxes


def layout_faults(root):
    """What overlaps or runs off the page, as lines to print; none for a chart that fits."""
    width, height = float(root.get("width")), float(root.get("height"))
    boxes = text_boxes(root)
    faults = [f"past the page's edge ({width:.0f}x{height:.0f}): {box[4]!r}" for box in boxes
              if box[0] < 0 or box[1] < 0 or box[2] > width + TOLERANCE
              or box[3] > height + TOLERANCE]
    smallest = min(float(element.get("font-size")) for element in root.iter(f"{SVG}text"))
    shown = smallest * min(1.0, SHOWN_WIDTH / width)
    if shown < SMALLEST_SHOWN_TEXT:
        faults.append(f"at {SHOWN_WIDTH} px wide its smallest text ({smallest:g}) shows at "
                      f"{shown:.1f} px, under {SMALLEST_SHOWN_TEXT}")
    for number, one in enumerate(boxes):
        for other in boxes[number + 1:]:
            across = min(one[2], other[2]) - max(one[0], other[0])
            down = min(one[3], other[3]) - max(one[1], other[1])
            if across > TOLERANCE and down > TOLERANCE:
                faults.append(f"overlap: {one[4]!r} and {other[4]!r}")
    return faults


def check_layout(checks, what, svg_path):
    try:
        root = ET.parse(svg_path).getroot()
    except (OSError, ET.ParseError) as error:
        return checks.check(f"{what}: a chart to read ({error})", False)
    faults = layout_faults(root)
    for fault in faults[:10]:
        print(f"  {fault}")
    return checks.check(f"{what}: {len(text_boxes(root))} texts, none overlaps another or runs "
                        f"past the page's edge, and at {SHOWN_WIDTH} px wide none is smaller "
                        f"than {SMALLEST_SHOWN_TEXT} px ({len(faults)} faults)", not faults)


def pcap_file(path, packets):
    """Writes the IPv4 packets as Ethernet frames, one millisecond apart."""
    with open(path, "wb") as capture:
        writer = dpkt.pcap.Writer(capture)
        for moment, ip in packets:
            writer.writepkt(bytes(dpkt.ethernet.Ethernet(data=ip, type=dpkt.ethernet.ETH_TYPE_IP)),
                            ts=moment)


def address(text):
    return bytes(int(part) for part in text.split("."))


def udp_between(src, sport, dst, dport, payload, ip_id):
    udp = dpkt.udp.UDP(sport=sport, dport=dport, data=payload)
    udp.ulen = len(bytes(udp))
    return dpkt.ip.IP(src=address(src), dst=address(dst), id=ip_id, p=dpkt.ip.IP_PROTO_UDP,
                      data=udp)


def widest_run(directory):
    """A run through a carrier NAT with the widest addresses and ports and long router names.

    Its packets: a's notice with a five-digit port on every link, a's probe
    from a port that the server never saw (a note), lost between the
    routers, and b's probe that died at a's NAT under a long drop rule.
    """
    wide = {"a": "255.255.255.201", "left-lan": "255.255.255.202", "left": "255.255.255.203",
            "cgn-lan": "255.255.255.204", "cgn": "255.255.255.205", "server": "255.255.255.206",
            "right": "255.255.255.207", "right-lan": "255.255.255.208", "b": "255.255.255.209"}
    long_name = ("a router whose description runs on for far longer than any column of the "
                 "chart is wide, with anunbrokenwordlongerthanacolumnofthechartcanholdatall")
    nodes = {
        "core": {"addresses": {}, "profile": None, "behaviour": None},
        "server": {"addresses": {"eth0": wide["server"]}, "profile": None, "behaviour": None},
        "left": {"addresses": {"lan": wide["left-lan"], "wan": wide["left"]},
                 "profile": "apdm-apdf-random", "behaviour": long_name},
        "cgn": {"addresses": {"lan": wide["cgn-lan"], "wan": wide["cgn"]},
                "profile": "symmetric", "behaviour": long_name},
        "right": {"addresses": {"lan": wide["right-lan"], "wan": wide["right"]},
                  "profile": "slirp4netns", "behaviour": long_name},
        "a": {"addresses": {"eth0": wide["a"]}}, "b": {"addresses": {"eth0": wide["b"]}},
    }
    points = [["a-lan", "a", "eth0"], ["left-wan", "left", "wan"], ["cgn-wan", "cgn", "wan"],
              ["server", "server", "eth0"], ["right-wan", "right", "wan"],
              ["b-lan", "b", "eth0"]]
    topology = {"nodes": nodes, "transport": "udp", "start_time": 1000.0,
                "server": {"address": wide["server"], "address2": None, "port": 4567},
                "hosts": {"a": {"address": wide["a"], "seen_at": wide["cgn"]},
                          "b": {"address": wide["b"], "seen_at": wide["right"]}},
                "vantage_points": points}
    rule = ('iifname "wan" ct state new meta l4proto udp counter packets 7 bytes 196 drop '
            'comment "' + "a very long comment on why this rule drops " * 3 + '"')
    listing = f"table inet silent {{\n\tchain input {{\n\t\t{rule} # handle 4\n\t}}\n}}\n"

    def counters(packets):
        return {"nftables": [{"rule": {"family": "inet", "table": "silent", "chain": "input",
                                       "handle": 4, "expr": [{"counter": {"packets": packets}},
                                                             {"drop": None}]}}]}
    capture = {"counters": {"left": {"before": counters(0), "after": counters(7),
                                     "text": listing}}}
    notice = bytes.fromhex("0200fde8") + address(wide["b"]) + bytes(8)
    record = {"a-lan": [], "left-wan": [], "cgn-wan": [], "server": [], "right-wan": [],
              "b-lan": []}
    # The server's notice to a, from the core inward.
    for hop, (point, dst) in enumerate((("server", wide["cgn"]), ("cgn-wan", wide["cgn"]),
                                        ("left-wan", wide["left"]), ("a-lan", wide["a"]))):
        record[point].append((1000.1 + hop / 1000,
                              udp_between(wide["server"], 4567, dst, 65001, notice, 1)))
    # a's probe to b, sent from a port the server never saw, and b's probe that died at a's NAT.
    for hop, (point, src) in enumerate((("a-lan", wide["a"]), ("left-wan", wide["left"]),
                                        ("cgn-wan", wide["cgn"]))):
        record[point].append((1000.2 + hop / 1000,
                              udp_between(src, 65002, wide["b"], 65003, b"x", 2)))
    for hop, (point, src, dst) in enumerate((("b-lan", wide["b"], wide["cgn"]),
                                             ("right-wan", wide["right"], wide["cgn"]),
                                             ("cgn-wan", wide["right"], wide["cgn"]),
                                             ("left-wan", wide["right"], wide["left"]))):
        record[point].append((1000.3 + hop / 1000, udp_between(src, 65003, dst, 65001, b"x", 3)))
    with open(os.path.join(directory, "topology.json"), "w", encoding="utf-8") as out:
        json.dump(topology, out)
    with open(os.path.join(directory, "capture.json"), "w", encoding="utf-8") as out:
        json.dump(capture, out)
    for point, packets in record.items():
        pcap_file(os.path.join(directory, f"{point}.pcap"), packets)


def one_router_run(directory):
    """Two hosts behind one slirp4netns, which gives both the address 10.0.2.100 and hairpins:
    each client's probe to the other is taken by the NAT, which sends the two on from its own
    sockets with the same IP id and payload, one to each host."""
    host, public, server = "10.0.2.100", "198.51.100.2", "192.0.2.10"
    nodes = {"core": {"addresses": {}, "profile": None, "behaviour": None},
             "server": {"addresses": {"eth0": server}, "profile": None, "behaviour": None},
             "left": {"addresses": {"wan": public}, "profile": "slirp4netns",
                      "behaviour": "slirp4netns"},
             "a": {"addresses": {"eth0": host}}, "b": {"addresses": {"eth0": host}}}
    topology = {"nodes": nodes, "transport": "udp", "start_time": 1000.0, "same_router": True,
                "server": {"address": server, "address2": None, "port": 4567},
                "hosts": {"a": {"address": host, "seen_at": public},
                          "b": {"address": host, "seen_at": public}},
                "vantage_points": [["a-lan", "a", "eth0"], ["b-lan", "b", "eth0"],
                                   ["left-wan", "left", "wan"], ["server", "server", "eth0"]]}
    record = {
        "a-lan": [(1000.1, udp_between(host, 41800, public, 41980, b"x", 11)),
                  (1000.2, udp_between(public, 41980, host, 41800, b"x", 1))],
        "b-lan": [(1000.1, udp_between(host, 40810, public, 49395, b"x", 12)),
                  (1000.2, udp_between(public, 49395, host, 40810, b"x", 1))],
        "left-wan": [], "server": []}
    with open(os.path.join(directory, "topology.json"), "w", encoding="utf-8") as out:
        json.dump(topology, out)
    with open(os.path.join(directory, "capture.json"), "w", encoding="utf-8") as out:
        json.dump({}, out)
    for point, packets in record.items():
        pcap_file(os.path.join(directory, f"{point}.pcap"), packets)


def check_one_router(checks):
    directory = tempfile.mkdtemp(prefix="chart-one-router.")
    try:
        one_router_run(directory)
        root = ET.parse(chart.draw(directory)).getroot()
        drawn = [(packet["data-from"], packet["data-to"], packet["data-fate"])
                 for packet in drawn_packets(root)]
        checks.check(f"one datagram of the NAT to each of its two hosts is two packets ({drawn})",
                     sorted(drawn) == [("a", "left", "dropped"), ("b", "left", "dropped"),
                                       ("left", "a", "delivered"), ("left", "b", "delivered")])
        rows = [group.get("class") for group in root.iter(f"{SVG}g")
                if group.get("class") in ("packet", "fold", "opened")]
        checks.check("behind a user-space NAT the path's opening is marked after the NAT has "
                     f"given each client the other's packet ({rows})",
                     rows == ["packet"] * 4 + ["opened"])
    finally:
        shutil.rmtree(directory, ignore_errors=True)


def check_layouts(paths):
    checks = Checks()
    directory = tempfile.mkdtemp(prefix="chart-layout.")
    try:
        widest_run(directory)
        root = ET.parse(chart.draw(directory)).getroot()
        drawn = drawn_packets(root)
        checks.check("the widest run's three packets are drawn, with their fates",
                     [(packet["data-message"], packet["data-fate"]) for packet in drawn]
                     == [("notice", "delivered"), ("probe", "lost"), ("probe", "dropped")])
        checks.check("no opening is marked on a run whose clients never reach each other",
                     not [group for group in root.iter(f"{SVG}g") if group.get("class") == "opened"])
        check_layout(checks, "the chart of a run with the widest names and addresses",
                     os.path.join(directory, "chart.svg"))
    finally:
        shutil.rmtree(directory, ignore_errors=True)
    check_one_router(checks)
    for path in paths:
        check_layout(checks, os.path.basename(os.path.dirname(path)) + "/"
                     + os.path.basename(path), path)
    return checks.status()


def main(argv):
    if argv[:1] == ["messages"]:
        return check_messages()
    if argv[:1] == ["layout"]:
        return check_layouts(argv[1:])
    if len(argv) >= 3 and argv[0] == "run" and argv[1] in ("udp", "tcp"):
        return check_run(argv[1], argv[2], argv[3:])
    print(__doc__.strip())
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
