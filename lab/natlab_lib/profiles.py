"""NAT profiles: names by behaviour, their aliases, and the nftables rules of each.

A profile is MAPPING-FILTERING[-random][+hairpin][+answer]:
  MAPPING    eim, adm or apdm: endpoint-independent, address-dependent or
             address-and-port-dependent mapping
  FILTERING  eif, adf or apdf: endpoint-independent, address-dependent or
             address-and-port-dependent filtering
  -random    each new mapping gets a random public port instead of keeping
             the private port where it is free
  +hairpin   the router hairpins between its own LAN hosts: the receiver sees
             the sender's public endpoint
  +answer    the router's own stack answers unsolicited packets (ICMP
             port-unreachable for UDP, a reset for TCP) instead of dropping them
"""

import os
import random
import re
from dataclasses import dataclass

NAT_DIR = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "nat")

# How long the routers keep an idle mapping. Linux drops an unreplied UDP
# entry after 30 s, a replied one after 120 s; a mapping must live at least
# two minutes after its last packet, so the lab sets both to three minutes.
# TCP keeps Linux's lifetimes (5 days once established); the mapping tables
# of the filtering and hairpin rules keep an idle TCP mapping 2 h 4 min.
UDP_LIFETIME_SECONDS = 180
TCP_LIFETIME_SECONDS = 7440
# The ports that the hashing rules map to (the dynamic range of RFC 6335).
# nftables hands a hash to snat's port in host byte order, so a port given
# as "jhash ... mod 16384 offset 49152" leaves byte-swapped, outside the
# range; the rules look each hash up in a map of these ports instead.
HASHED_PORT_FIRST = 49152
HASHED_PORT_COUNT = 16384
CONNTRACK_SYSCTLS = {
    "net.netfilter.nf_conntrack_udp_timeout": UDP_LIFETIME_SECONDS,
    "net.netfilter.nf_conntrack_udp_timeout_stream": UDP_LIFETIME_SECONDS,
}

# Each alias with the behaviour it stands for.
ALIASES = {
    "full-cone": "eim-eif",
    "restricted": "eim-adf",
    "port-restricted": "eim-apdf",
    "home": "eim-apdf",
    "symmetric": "apdm-apdf-random",
    "hairpin": "eim-apdf+hairpin",
    "open": "eim-apdf+answer",
}

ALIAS_DESCRIPTIONS = {
    "full-cone": "endpoint-independent mapping and filtering: anyone may send to a mapped port",
    "restricted": "endpoint-independent mapping, address-dependent filtering",
    "port-restricted": "endpoint-independent mapping, address-and-port-dependent filtering",
    "home": "a typical home router: masquerade with a firewall that admits only known flows",
    "symmetric": "a new random public port for every remote endpoint, known flows only",
    "hairpin": "home, and hairpinning between its own LAN hosts",
    "open": "home without its inbound drop: the router answers unsolicited packets itself",
}

MAPPINGS = ("eim", "adm", "apdm")
FILTERINGS = ("eif", "adf", "apdf")
PROFILE_PATTERN = re.compile(r"^(eim|adm|apdm)-(eif|adf|apdf)(-random)?((?:\+hairpin|\+answer)*)$")


class ProfileError(ValueError):
    pass


@dataclass(frozen=True)
class Profile:
    name: str  # as given, alias or not
    mapping: str
    filtering: str
    random_ports: bool
    hairpin: bool
    answers: bool

    @property
    def canonical(self):
        text = f"{self.mapping}-{self.filtering}"
        if self.random_ports:
            text += "-random"
        if self.hairpin:
            text += "+hairpin"
        if self.answers:
            text += "+answer"
        return text

    def rule_files(self):
        """The rule files that make this behaviour, in the order they load."""
        mapping = f"mapping-{self.mapping}{'-random' if self.random_ports else ''}.nft"
        files = [mapping, f"filtering-{self.filtering}.nft"]
        if not self.answers:
            files.append("silent.nft")
        if self.hairpin:
            files.append("hairpin.nft")
        return [os.path.join(NAT_DIR, name) for name in files]


def parse(name):
    """The Profile that a name (grammar or alias) stands for; ProfileError if none."""
    text = ALIASES.get(name, name)
    match = PROFILE_PATTERN.match(text)
    if not match:
        raise ProfileError(f"unknown profile: {name} (MAPPING-FILTERING[-random][+hairpin][+answer]"
                           f" or one of {', '.join(ALIASES)})")
    modifiers = match.group(4)
    return Profile(name=name, mapping=match.group(1), filtering=match.group(2),
                   random_ports=bool(match.group(3)), hairpin="+hairpin" in modifiers,
                   answers="+answer" in modifiers)


def every_profile_name():
    """Every behaviour the grammar names (with and without -random), then the aliases."""
    names = []
    for mapping in MAPPINGS:
        for filtering in FILTERINGS:
            names.append(f"{mapping}-{filtering}")
            names.append(f"{mapping}-{filtering}-random")
    return names + list(ALIASES)


def quoted(text):
    return '"' + text + '"'


def ruleset(profile, wan, lan, public, lan_net, seed=None):
    """The nftables text of a router with this profile.

    The files use nftables variables for the router's own names; a hash seed
    and a map's timeout cannot be variables, so those are written into the text.
    """
    if seed is None:
        # Without -random a router's hashes are fixed, so that a rerun maps alike.
        seed = random.getrandbits(32) if profile.random_ports else 0x5eed
    defines = [
        f"define wan = {quoted(wan)}",
        f"define lan = {quoted(lan)}",
        f"define public = {public}",
        f"define lan_net = {lan_net}",
    ]
    parts = ["\n".join(defines)]
    for path in profile.rule_files():
        with open(path, encoding="utf-8") as rules:
            text = rules.read().replace("$seed", f"0x{seed:08x}")
            text = text.replace("$hashed_ports", hashed_ports_map())
            text = text.replace("$udp_lifetime", f"{UDP_LIFETIME_SECONDS}s")
            parts.append(text.replace("$tcp_lifetime", f"{TCP_LIFETIME_SECONDS}s"))
    return "\n".join(parts) + "\n"


def combined(outer, inner):
    """The behaviour of two NATs in a row (INNER behind OUTER), as the outside sees it."""
    order = {"eim": 0, "adm": 1, "apdm": 2, "eif": 0, "adf": 1, "apdf": 2}
    mapping = max(outer.mapping, inner.mapping, key=order.get)
    filtering = max(outer.filtering, inner.filtering, key=order.get)
    return Profile(name=f"{inner.name} behind {outer.name}", mapping=mapping,
                   filtering=filtering, random_ports=outer.random_ports or inner.random_ports,
                   hairpin=False, answers=outer.answers or inner.answers)


def hashed_ports_map():
    """The map from a hash (0 to HASHED_PORT_COUNT - 1) to its port, as nftables text."""
    pairs = ", ".join(f"{hash_value} : {HASHED_PORT_FIRST + hash_value}"
                      for hash_value in range(HASHED_PORT_COUNT))
    return "{ " + pairs + " }"


def loss_ruleset(crossings, percent):
    """Loss for packets that cross between the given (in, out) interface pairs."""
    with open(os.path.join(NAT_DIR, "loss.nft"), encoding="utf-8") as rules:
        text = rules.read()
    pairs = ", ".join(f"{quoted(into)} . {quoted(out)}" for into, out in crossings)
    return f"define crossings = {{ {pairs} }}\ndefine percent = {int(percent)}\n" + text
