"""The lab's router kinds, one record each, and the list of every router the lab has.

A record says how a router of its kind is built and how its hosts are
attached (the module in `nat`: kernel_nat or user_space_nat), what
`natlab classify` must measure behind it (`expected`), what it acts as in the
matrix's predictions (`acts_as`), what topology.json, the reports and the
chart call it (`behaviour`), and whether it offers port mappings
(`port_mappings`). The test rows take ROUTERS through
`natlab routers`, so a router added here gets its rows without a second list.
"""

from dataclasses import dataclass

from . import kernel_nat, profiles, upnp_router, user_space_nat


@dataclass(frozen=True)
class Router:
    name: str  # as --left, --right and the rows name it
    behaviour: str  # what topology.json, classify and the chart call it
    nat: object  # the module that builds it and attaches its hosts
    profile: profiles.Profile = None  # a kernel router's rules
    # A user-space NAT's command line, run in the router's namespace: {netns}
    # is the path of the host's namespace, {log} the log file of the run.
    command: tuple = ()
    writes_log: bool = False  # the program writes {log} itself; else its output goes there
    measured: dict = None  # a user-space NAT's classify measurement, per transport
    as_profile: dict = None  # the profile that a user-space NAT acts as, per transport
    daemons: tuple = ()  # programs that a kernel router runs beside its rules
    # The module that tells the public address that the router's port
    # mappings declare and the mappings it still holds; None: it offers none.
    port_mappings: object = None

    @property
    def user_space(self):
        """A program that ends every flow itself, on the router's own sockets."""
        return bool(self.command)

    @property
    def programs(self):
        """The programs that a router of this kind needs on the machine."""
        return (self.command[0],) if self.command else self.daemons


def kernel_router(name):
    profile = profiles.parse(name)
    return Router(name=name, behaviour=profile.canonical, nat=kernel_nat, profile=profile)


# What the user-space NATs do, as classify measured it (docs/lab.md gives the
# causes). Over TCP both end each inside connection themselves and connect
# anew from a host socket of their own (a new port per connection), and the
# router's stack resets a SYN to any port; slirp4netns also picks a new UDP
# port, while pasta binds the inside port itself on the host (so two hosts on
# one port share it, and a port that the host already holds carries nothing).
USER_SPACE_TCP = {"mapping": "apdm", "filtering": "apdf", "ports_kept": False, "hairpin": "no",
                  "unsolicited": "reset", "after_early_packet": "-",
                  "same_port_hosts": "depends on the destination"}

# Debian 12's, run as rootless containers and user-mode VM networking run them.
USER_SPACE_NATS = (
    Router(name="slirp4netns",
           behaviour="slirp4netns 1.2.0 (libslirp), the NAT of rootless containers and QEMU's "
                     "user networking",
           nat=user_space_nat,
           command=("slirp4netns", "--configure", "--netns-type=path", "{netns}", "eth0"),
           measured={"udp": {"mapping": "eim", "filtering": "eif", "ports_kept": False,
                             "hairpin": "yes, from the public endpoint",
                             "unsolicited": "port-unreachable", "after_early_packet": "-",
                             "same_port_hosts": "independent of the destination",
                             "port_held_by_router": "another port"},
                     "tcp": USER_SPACE_TCP},
           # Over UDP a cone that lets anyone in, on ports of its own.
           as_profile={"udp": "eim-eif-random", "tcp": "apdm-apdf-random"}),
    # Foreground, so that the lab holds its pid; root, as the lab is, so that
    # it may open the namespace.
    Router(name="pasta",
           behaviour="pasta of passt 0.0~git20230309, rootless containers' newer network",
           nat=user_space_nat,
           command=("pasta", "-f", "--config-net", "--runas", "0:0", "-4", "-I", "eth0",
                    "--log-file", "{log}", "--netns", "{netns}"),
           writes_log=True,
           measured={"udp": {"mapping": "eim", "filtering": "eif", "ports_kept": True,
                             "hairpin": "no", "unsolicited": "port-unreachable",
                             "after_early_packet": "port kept",
                             "same_port_hosts": "the first host's public endpoint",
                             "port_held_by_router": "dropped"},
                     "tcp": USER_SPACE_TCP},
           # Over UDP a cone that lets anyone in, on the inside port.
           as_profile={"udp": "eim-eif", "tcp": "apdm-apdf-random"}),
)

# A home router that also offers port mappings (UPnP IGD, NAT-PMP, PCP).
UPNP_ROUTER = Router(name="upnp",
                     behaviour="home (eim-apdf) with miniupnpd 2.3.1: UPnP IGD, NAT-PMP and PCP",
                     nat=upnp_router, profile=profiles.parse("home"), daemons=("miniupnpd",),
                     port_mappings=upnp_router)

# Every router the lab has: the 18 profiles, the 7 aliases, the router with
# port mappings, the user-space NATs.
ROUTERS = (tuple(kernel_router(name) for name in profiles.every_profile_name()) + (UPNP_ROUTER,)
           + USER_SPACE_NATS)
_BY_NAME = {router.name: router for router in USER_SPACE_NATS + (UPNP_ROUTER,)}


def find(name, user_space=True):
    """The Router of NAME (a profile, or where allowed a user-space NAT); ProfileError if none."""
    if user_space and name in _BY_NAME:
        return _BY_NAME[name]
    try:
        return kernel_router(name)
    except profiles.ProfileError as error:
        if user_space:
            raise profiles.ProfileError(
                f"{error}, or a user-space NAT: {', '.join(_BY_NAME)}") from None
        raise


def is_user_space(name):
    return name in _BY_NAME and _BY_NAME[name].user_space


def user_space_names():
    return tuple(router.name for router in USER_SPACE_NATS)


def acts_as(name, transport):
    """The Profile that the router acts as over TRANSPORT, for the matrix's predictions."""
    router = find(name)
    if router.as_profile:
        return profiles.parse(router.as_profile[transport])
    return router.profile


def hairpins(name, transport):
    """Whether the router sends a host's packet to its own public endpoint back to the LAN
    with that public endpoint as its source, over TRANSPORT."""
    router = find(name)
    if router.measured:
        return router.measured[transport]["hairpin"] == "yes, from the public endpoint"
    return router.profile.hairpin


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


def expected(name, cgn, transport):
    """What classify must measure behind router NAME (behind a carrier NAT CGN when given)."""
    router = find(name)
    if router.measured:
        return dict(router.measured[transport])
    if cgn:
        return expected_stack(router.profile, profiles.parse(cgn), transport)
    return expected_behaviour(router.profile, transport)


def describe(name, cgn):
    """The router (and carrier NAT) with what each is, for the reports' first line."""
    text = f"{name} ({find(name).behaviour})"
    if cgn:
        text += f" behind a carrier NAT {cgn} ({profiles.parse(cgn).canonical})"
    return text
