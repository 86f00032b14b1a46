"""The lab's network: namespaces, links and NAT routers, as a context manager.

    server 192.0.2.10 (.11) --- core --- 198.51.100.2 left NAT --- 10.0.1.0/24 a .11 (b .12)
                                  |
                                  +----- 203.0.113.2 right NAT --- 192.168.1.0/24 b .11

Each router is built as its kind's record says (routers.py): a kernel router
with a profile's rules and its hosts on a LAN bridge (kernel_nat.py), or a
user-space NAT program whose hosts hang on its tap devices (user_space_nat.py).
With --cgn PROFILE the left router's WAN is 100.64.0.2 behind a carrier NAT
whose public address is 198.51.100.2; with --same-cgn the right router sits
behind that carrier NAT too (100.64.0.3). Nothing is linked to the caller's
namespace and the core has connected routes only, so no packet can leave the
lab. Leaving the context ends every process of the lab's namespaces and
deletes the namespaces, also when the body failed or was interrupted.
"""

import itertools
import json
import os
import tempfile
from dataclasses import dataclass, field

from . import profiles, routers
from .commands import command, in_namespace, ip, nft_load, sysctl
from .delay import delay_link
from .processes import end_processes, living, signals_deferred

SERVER_ADDRESS = "192.0.2.10"
SERVER_ADDRESS2 = "192.0.2.11"
SERVER_PORT = 4567
CORE_SERVER_SIDE = "192.0.2.1"
LEFT_UPLINK = ("198.51.100.1", "198.51.100.2")  # core side, router (or carrier NAT) side
RIGHT_UPLINK = ("203.0.113.1", "203.0.113.2")
CGN_INSIDE = "100.64.0.1"
CGN_LEFT_WAN = "100.64.0.2"
CGN_RIGHT_WAN = "100.64.0.3"
CGN_PREFIX = 10  # the shared address space 100.64.0.0/10
LEFT_LAN = "10.0.1"
RIGHT_LAN = "192.168.1"

_sequence = itertools.count()


@dataclass
class TopologyOptions:
    left: str = "home"
    right: str = "home"
    same_router: bool = False
    cgn: str = None  # the carrier NAT's profile, or None for no carrier NAT
    same_cgn: bool = False
    loss_percent: int = 0
    delay_ms: int = 0


@dataclass
class Node:
    name: str
    namespace: str
    addresses: dict = field(default_factory=dict)  # interface -> address
    profile: str = None  # a router's name, as given
    kind: routers.Router = None  # a router's record
    lan_net: str = None  # a kernel router's LAN, as address/prefix


class Topology:
    """The lab's namespaces and NATs. Use as `with Topology(options, out_dir) as lab:`."""

    def __init__(self, options, out_dir):
        self.options = options
        self.out_dir = out_dir
        number = next(_sequence)
        self.prefix = f"natlab-{os.getpid()}" + (f"-{number}" if number else "")
        self.namespaces = []
        self.nodes = {}
        self.helpers = []  # Popen objects of the delay switches
        self.seen_pids = set()
        self.vde_dir = None
        self.torn_down = False
        self.profile_of = {}
        self.left_public = None
        self.right_public = None
        self.cgn_public = None

    # ------------------------------------------------------------ context
    def __enter__(self):
        try:
            self.build()
        except BaseException:
            self.teardown()
            raise
        return self

    def __exit__(self, *exc):
        self.teardown()
        return False

    # ------------------------------------------------------------ queries
    def namespace(self, node):
        return self.nodes[node].namespace

    def has(self, node):
        return node in self.nodes

    def vantage_points(self):
        """Where traffic can be watched: (name, namespace, interface)."""
        points = [("a-lan", self.namespace("a"), "eth0"),
                  ("left-wan", self.namespace("left"), "wan")]
        if self.has("cgn"):
            points.append(("cgn-wan", self.namespace("cgn"), "wan"))
        points.append(("server", self.namespace("server"), "eth0"))
        if self.has("right"):
            points.append(("right-wan", self.namespace("right"), "wan"))
        points.append(("b-lan", self.namespace("b"), "eth0"))
        return points

    def public_of(self, host):
        """The address the server sees a host at."""
        if self.has("cgn") and (host == "a" or self.options.same_router or self.options.same_cgn):
            return self.cgn_public
        if host == "a" or self.options.same_router:
            return self.left_public
        return self.right_public

    def address_of(self, host):
        return self.nodes[host].addresses["eth0"]

    def environment(self):
        """The variables that `hold` gives its command."""
        env = {
            "NATLAB_SERVER_NS": self.namespace("server"),
            "NATLAB_A_NS": self.namespace("a"),
            "NATLAB_B_NS": self.namespace("b"),
            "NATLAB_SERVER_ADDRESS": SERVER_ADDRESS,
            "NATLAB_SERVER_ADDRESS2": SERVER_ADDRESS2,
            "NATLAB_A_ADDRESS": self.address_of("a"),
            "NATLAB_B_ADDRESS": self.address_of("b"),
            "NATLAB_LEFT_PUBLIC": self.left_public,
            "NATLAB_LEFT_NS": self.namespace("left"),
        }
        if self.right_public:
            env["NATLAB_RIGHT_PUBLIC"] = self.right_public
            env["NATLAB_RIGHT_NS"] = self.namespace("right")
        if self.cgn_public:
            env["NATLAB_CGN_PUBLIC"] = self.cgn_public
            env["NATLAB_CGN_NS"] = self.namespace("cgn")
        return env

    def describe(self):
        """Every node's namespace, addresses and profile, for topology.json."""
        return {
            "prefix": self.prefix,
            "namespaces": list(self.namespaces),
            "nodes": {name: {"namespace": node.namespace, "addresses": node.addresses,
                             "profile": node.profile,
                             "behaviour": node.kind.behaviour if node.kind else None}
                      for name, node in self.nodes.items()},
            "server": {"address": SERVER_ADDRESS, "address2": SERVER_ADDRESS2, "port": SERVER_PORT},
            "public": {"left": self.left_public, "right": self.right_public, "cgn": self.cgn_public},
            "hosts": {host: {"address": self.address_of(host), "seen_at": self.public_of(host)}
                      for host in ("a", "b")},
            "same_router": self.options.same_router,
            "same_cgn": self.options.same_cgn,
            "loss_percent": self.options.loss_percent,
            "delay_ms": self.options.delay_ms,
            "vantage_points": [list(point) for point in self.vantage_points()],
            "udp_lifetime_seconds": profiles.UDP_LIFETIME_SECONDS,
        }

    def write_description(self, path, extra=None):
        description = self.describe()
        description.update(extra or {})
        with open(path, "w", encoding="utf-8") as out:
            json.dump(description, out, indent=2)
            out.write("\n")

    # ------------------------------------------------------------ building
    def add_namespace(self, node_name):
        namespace = f"{self.prefix}-{node_name}"
        command(["ip", "netns", "add", namespace])
        self.namespaces.append(namespace)
        ip(namespace, "link", "set", "lo", "up")
        # Frames that cross a bridge (a LAN, a delayed link) must not pass the
        # IP hooks as well, or a router would translate them twice.
        for family in ("arptables", "iptables", "ip6tables"):
            in_namespace(namespace, ["sysctl", "-qw", f"net.bridge.bridge-nf-call-{family}=0"],
                         check=False)
        node = Node(node_name, namespace)
        self.nodes[node_name] = node
        return node

    def build(self):
        options = self.options
        for name in (options.left, options.right):
            routers.find(name)
        if options.cgn:
            routers.find(options.cgn, user_space=False)
        if options.delay_ms:
            self.vde_dir = tempfile.mkdtemp(prefix="natlab-vde.")
        core = self.add_namespace("core")
        sysctl(core.namespace, "net.ipv4.ip_forward", 1)
        server = self.add_namespace("server")
        self.link(core, "srv", server, "eth0")
        self.address(core, "srv", f"{CORE_SERVER_SIDE}/24")
        self.address(server, "eth0", f"{SERVER_ADDRESS}/24")
        ip(server.namespace, "addr", "add", f"{SERVER_ADDRESS2}/24", "dev", "eth0")
        server.addresses["eth0-2"] = SERVER_ADDRESS2
        ip(server.namespace, "route", "add", "default", "via", CORE_SERVER_SIDE)

        use_cgn = options.cgn is not None or options.same_cgn
        if use_cgn:
            cgn = self.build_router("cgn", options.cgn or "home", lan_address=CGN_INSIDE,
                                    lan_prefix=CGN_PREFIX)
            # The carrier's own uplink is not delayed: --delay is the subscribers'.
            self.uplink_to_core(cgn, "wanl", LEFT_UPLINK, delay=False)
            self.cgn_public = LEFT_UPLINK[1]
            left = self.build_router("left", options.left, lan_address=f"{LEFT_LAN}.1")
            self.uplink_to_cgn(left, cgn, "lan-left", CGN_LEFT_WAN)
            self.left_public = CGN_LEFT_WAN
        else:
            left = self.build_router("left", options.left, lan_address=f"{LEFT_LAN}.1")
            self.uplink_to_core(left, "wanl", LEFT_UPLINK)
            self.left_public = LEFT_UPLINK[1]
        self.build_host("a", left, f"{LEFT_LAN}.11")
        if options.same_router:
            self.build_host("b", left, f"{LEFT_LAN}.12")
        else:
            right = self.build_router("right", options.right, lan_address=f"{RIGHT_LAN}.1")
            if options.same_cgn:
                self.uplink_to_cgn(right, self.nodes["cgn"], "lan-right", CGN_RIGHT_WAN)
                self.right_public = CGN_RIGHT_WAN
            else:
                self.uplink_to_core(right, "wanr", RIGHT_UPLINK)
                self.right_public = RIGHT_UPLINK[1]
            self.build_host("b", right, f"{RIGHT_LAN}.11")

        for node in self.nodes.values():
            if node.kind:
                node.kind.nat.load_rules(self, node)
        if options.loss_percent:
            self.apply_loss()
        # Stale translations would change the mappings.
        for node in self.nodes.values():
            if node.profile:
                in_namespace(node.namespace, ["conntrack", "-F"], check=False)
        if self.out_dir:
            with open(os.path.join(self.out_dir, "namespaces"), "w", encoding="utf-8") as out:
                out.write("\n".join(self.namespaces) + "\n")

    def link(self, node_a, name_a, node_b, name_b):
        ip(node_a.namespace, "link", "add", "name", name_a, "type", "veth", "peer", "name", name_b,
           "netns", node_b.namespace)

    def address(self, node, interface, cidr):
        ip(node.namespace, "addr", "add", cidr, "dev", interface)
        ip(node.namespace, "link", "set", interface, "up")
        node.addresses[interface] = cidr.split("/")[0]

    def build_router(self, name, profile, lan_address, lan_prefix=24):
        router = self.add_namespace(name)
        router.profile = profile
        router.kind = routers.find(profile)
        router.kind.nat.build_router(self, router, lan_address, lan_prefix)
        return router

    def uplink_to_core(self, router, core_interface, addresses, delay=True):
        core = self.nodes["core"]
        core_side, router_side = addresses
        self.link(core, core_interface, router, "wan")
        if self.options.delay_ms and delay:
            delay_link(self, router, "wan")
        self.address(core, core_interface, f"{core_side}/24")
        self.address(router, "wan", f"{router_side}/24")
        ip(router.namespace, "route", "add", "default", "via", core_side)

    def uplink_to_cgn(self, router, cgn, cgn_interface, address):
        self.link(cgn, cgn_interface, router, "wan")
        if self.options.delay_ms:
            delay_link(self, router, "wan")
        ip(cgn.namespace, "link", "set", cgn_interface, "master", "lan", "up")
        self.address(router, "wan", f"{address}/{CGN_PREFIX}")
        ip(router.namespace, "route", "add", "default", "via", CGN_INSIDE)

    def build_host(self, name, router, address):
        host = self.add_namespace(name)
        router.kind.nat.attach_host(self, router, host, address)
        return host

    def apply_loss(self):
        """Drops packets between the two subscribers' uplinks (at the carrier NAT when shared)."""
        if self.options.same_cgn and not self.options.same_router:
            nft_load(self.namespace("cgn"), profiles.loss_ruleset([("lan", "lan")],
                                                                  self.options.loss_percent))
        else:
            nft_load(self.namespace("core"), profiles.loss_ruleset(
                [("wanl", "wanr"), ("wanr", "wanl")], self.options.loss_percent))

    # ------------------------------------------------------------ teardown
    def save_conntrack(self):
        if not self.out_dir:
            return
        for name, node in self.nodes.items():
            if node.profile:
                listing = in_namespace(node.namespace, ["conntrack", "-L"], check=False)
                with open(os.path.join(self.out_dir, f"conntrack-{name}.txt"), "w",
                          encoding="utf-8") as out:
                    out.write(listing)

    def teardown(self):
        """Ends the lab's processes and deletes its namespaces. Safe to call twice."""
        if self.torn_down:
            return
        self.torn_down = True
        with signals_deferred():
            try:
                self.save_conntrack()
            except OSError:
                pass
            self.seen_pids.update(end_processes(self.namespaces, self.helpers))
            for namespace in reversed(self.namespaces):
                command(["ip", "netns", "del", namespace], check=False)
            if self.vde_dir:
                command(["rm", "-rf", self.vde_dir], check=False)
            if self.out_dir:
                with open(os.path.join(self.out_dir, "pids"), "a", encoding="utf-8") as out:
                    out.write("".join(f"{pid}\n" for pid in sorted(self.seen_pids)))

    def leftovers(self):
        """Namespaces and processes of this lab that still exist: ([names], [pids])."""
        listing = command(["ip", "netns", "list"], check=False)
        existing = {line.split()[0] for line in listing.splitlines() if line.strip()}
        namespaces = [name for name in self.namespaces if name in existing]
        return namespaces, living(self.seen_pids)

