"""Kernel routers: a namespace that forwards, its hosts on a LAN bridge, its NAT in nftables rules.

The profile's rule files (profiles.py) translate between the bridge "lan"
and the uplink "wan"; each host hangs on the bridge by a veth of its own.
"""

from . import profiles
from .commands import ip, nft_load, sysctl


def build_router(lab, router, lan_address, lan_prefix):
    """Makes ROUTER forward, with a LAN bridge at LAN_ADDRESS/LAN_PREFIX."""
    sysctl(router.namespace, "net.ipv4.ip_forward", 1)
    # Hairpinned packets leave on the interface they came in on; a router
    # that tells the sender to go direct would undo the translation.
    sysctl(router.namespace, "net.ipv4.conf.all.send_redirects", 0)
    for key, value in profiles.CONNTRACK_SYSCTLS.items():
        sysctl(router.namespace, key, value)
    ip(router.namespace, "link", "add", "name", "lan", "type", "bridge")
    lab.address(router, "lan", f"{lan_address}/{lan_prefix}")
    router.lan_net = f"{network_of(lan_address, lan_prefix)}/{lan_prefix}"


def attach_host(lab, router, host, address):
    """Puts HOST on ROUTER's LAN at ADDRESS, with the router as its default route."""
    sysctl(host.namespace, "net.ipv4.conf.all.accept_redirects", 0)
    lab.link(router, f"lan-{host.name}", host, "eth0")
    ip(router.namespace, "link", "set", f"lan-{host.name}", "master", "lan", "up")
    lab.address(host, "eth0", f"{address}/24")
    ip(host.namespace, "route", "add", "default", "via", router.addresses["lan"])


def load_rules(lab, router):
    """Loads the rules of ROUTER's profile, once its uplink has its address."""
    rules = profiles.ruleset(router.kind.profile, wan="wan", lan="lan",
                             public=router.addresses["wan"], lan_net=router.lan_net)
    nft_load(router.namespace, rules)


def network_of(address, prefix):
    value = 0
    for part in address.split("."):
        value = value * 256 + int(part)
    value &= (0xFFFFFFFF << (32 - prefix)) & 0xFFFFFFFF
    return ".".join(str((value >> shift) & 255) for shift in (24, 16, 8, 0))
