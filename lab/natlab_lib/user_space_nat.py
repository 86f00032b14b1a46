"""User-space NATs as the lab's routers: real programs (routers.py has their command lines).

Each runs in the router's namespace, whose own stack is the "host" that it
translates to, with the inside host's namespace behind it on a tap device
(eth0) that it makes and configures; the host takes the address and default
route that the program gives it (slirp4netns: 10.0.2.100/24 behind its own
stack at 10.0.2.2; pasta: the router's own WAN address).

One program serves one namespace, so a second host behind the same router
(--same-router, classify's second host) gets a second instance in the same
router namespace: two containers of one user on one machine. The programs
live in the router's namespace, so the lab's teardown ends them with it.
"""

import os
import shutil
import subprocess
import time

from .commands import LabError, command

CONFIGURE_SECONDS = 5.0


def missing_program(kind):
    """Why a router of KIND cannot run here, or None."""
    for program in kind.programs:
        if not shutil.which(program):
            return f"no {program} (scripts/install-deps.sh installs it)"
    return None


def build_router(lab, router, lan_address, lan_prefix):
    """Its hosts hang on the program's own tap devices: no LAN, no forwarding."""
    reason = missing_program(router.kind)
    if reason:
        raise LabError(reason)


def attach_host(lab, router, host, address):
    """Starts the program for HOST behind ROUTER; HOST takes the address that it gives."""
    process, given = start(router.kind, router.namespace, host.namespace,
                           lab.out_dir or lab.vde_dir, f"{router.name}-{host.name}")
    lab.helpers.append(process)
    lab.seen_pids.add(process.pid)
    host.addresses["eth0"] = given


def load_rules(lab, router):
    """The program is the NAT: no rules."""


def argv(kind, host_namespace, log_path):
    path = f"/run/netns/{host_namespace}"
    return [word.format(netns=path, log=log_path or os.devnull) for word in kind.command]


def host_address(host_namespace):
    """The IPv4 address of eth0 in the namespace once it has a default route, else None."""
    routes = command(["ip", "-n", host_namespace, "-4", "route", "show", "default"], check=False)
    if "default" not in routes:
        return None
    listing = command(["ip", "-n", host_namespace, "-4", "-o", "addr", "show", "dev", "eth0"],
                      check=False)
    words = listing.split()
    if "inet" not in words:
        return None
    return words[words.index("inet") + 1].split("/")[0]


def start(kind, router_namespace, host_namespace, log_dir, name):
    """Starts KIND for HOST behind ROUTER; returns (Popen, the host's address) once configured."""
    reason = missing_program(kind)
    if reason:
        raise LabError(reason)
    log_path = os.path.join(log_dir, f"{kind.name}-{name}.log") if log_dir else None
    # A program that writes its own log file gets its path; another's output goes there.
    output = log_path if log_path and not kind.writes_log else os.devnull
    with open(output, "ab") as log:
        process = subprocess.Popen(["ip", "netns", "exec", router_namespace]
                                   + argv(kind, host_namespace, log_path),
                                   stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
                                   start_new_session=True)
    deadline = time.monotonic() + CONFIGURE_SECONDS
    while True:
        address = host_address(host_namespace)
        if address:
            return process, address
        if process.poll() is not None:
            raise LabError(f"{kind.name} ended at start with status {process.returncode}"
                           + (f" (see {log_path})" if log_path else ""))
        if time.monotonic() > deadline:
            process.kill()
            process.wait()
            raise LabError(f"{kind.name} did not configure {host_namespace} within "
                           f"{CONFIGURE_SECONDS:g} s")
        time.sleep(0.05)
