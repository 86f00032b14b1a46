"""A delayed link: both directions of a router's uplink held back by a wire filter."""

import os
import subprocess
import time

from .commands import LabError, ip

SWITCH_START_SECONDS = 3


def delay_link(lab, node, name):
    """Delays both directions of the veth NAME in NODE (a router's uplink) by the lab's delay.

    The veth goes onto a bridge with tap A, a hub switch joins tap A to a
    wire filter that delays both directions, and the filter's other end is
    tap B, on a new bridge of the veth's name, which then carries the
    link's address. Both programs join lab.helpers.
    """
    namespace = node.namespace
    wire, tap_a, tap_b = f"{name}-wire", f"{name}-ta", f"{name}-tb"
    ip(namespace, "link", "set", name, "name", f"{name}-veth")
    ip(namespace, "link", "add", "name", wire, "type", "bridge")
    ip(namespace, "link", "set", f"{name}-veth", "master", wire, "up")
    ip(namespace, "tuntap", "add", "dev", tap_a, "mode", "tap")
    ip(namespace, "tuntap", "add", "dev", tap_b, "mode", "tap")
    ip(namespace, "link", "set", tap_a, "master", wire, "up")
    ip(namespace, "link", "set", wire, "up")
    ip(namespace, "link", "add", "name", name, "type", "bridge")
    ip(namespace, "link", "set", tap_b, "master", name, "up")
    socket_dir = os.path.join(lab.vde_dir, f"{node.name}-{name}")
    log_dir = lab.out_dir or lab.vde_dir
    # Both read commands from their standard input and end when it ends,
    # so each gets a pipe that stays open until teardown.
    switch = subprocess.Popen(
        ["ip", "netns", "exec", namespace, "vde_switch", "--hub", "--tap", tap_a,
         "--sock", socket_dir],
        stdin=subprocess.PIPE, stdout=open(os.path.join(log_dir, f"vde-{node.name}-{name}.log"), "wb"),
        stderr=subprocess.STDOUT, start_new_session=True)
    lab.helpers.append(switch)
    control = os.path.join(socket_dir, "ctl")
    deadline = time.monotonic() + SWITCH_START_SECONDS
    while not os.path.exists(control):
        if switch.poll() is not None or time.monotonic() > deadline:
            raise LabError(f"the switch of {name} did not start")
        time.sleep(0.02)
    wirefilter = subprocess.Popen(
        ["ip", "netns", "exec", namespace, "wirefilter", "-v", f"{socket_dir}:tap://{tap_b}",
         "-d", str(lab.options.delay_ms)],
        stdin=subprocess.PIPE,
        stdout=open(os.path.join(log_dir, f"wirefilter-{node.name}-{name}.log"), "wb"),
        stderr=subprocess.STDOUT, start_new_session=True)
    lab.helpers.append(wirefilter)
