"""User-space NATs as the lab's routers: slirp4netns and pasta, the real programs.

Each runs in the router's namespace, whose own stack is the "host" that it
translates to, with the inside host's namespace behind it on a tap device
(eth0) that it makes and configures:

  slirp4netns --configure --netns-type=path /run/netns/HOST eth0
      the host gets 10.0.2.100/24, gateway 10.0.2.2 (slirp's own stack)
  pasta -f --config-net --runas 0:0 -4 -I eth0 --netns /run/netns/HOST
      the host gets the router's own WAN address and its default route

One program serves one namespace, so a second host behind the same router
(--same-router, classify's second host) gets a second instance in the same
router namespace: two containers of one user on one machine. The programs
live in the router's namespace, so the lab's teardown ends them with it.
"""

import os
import shutil
import subprocess
import time

from . import profiles
from .commands import LabError, command

CONFIGURE_SECONDS = 5.0


def missing_program(kind):
    return None if shutil.which(kind) else f"no {kind} (scripts/install-deps.sh installs it)"


def argv(kind, host_namespace, log_path):
    path = f"/run/netns/{host_namespace}"
    if kind == "slirp4netns":
        return ["slirp4netns", "--configure", "--netns-type=path", path, "eth0"]
    if kind == "pasta":
        # Foreground, so that the lab holds its pid; root, as the lab is, so
        # that it may open the namespace; its log in the run's directory.
        return ["pasta", "-f", "--config-net", "--runas", "0:0", "-4", "-I", "eth0",
                "--log-file", log_path or os.devnull, "--netns", path]
    raise LabError(f"not a user-space NAT: {kind}")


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
    if not profiles.is_user_space(kind):
        raise LabError(f"not a user-space NAT: {kind}")
    reason = missing_program(kind)
    if reason:
        raise LabError(reason)
    log_path = os.path.join(log_dir, f"{kind}-{name}.log") if log_dir else None
    # pasta writes its own log file; slirp4netns prints.
    output = log_path if log_path and kind == "slirp4netns" else os.devnull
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
            raise LabError(f"{kind} ended at start with status {process.returncode}"
                           + (f" (see {log_path})" if log_path else ""))
        if time.monotonic() > deadline:
            process.kill()
            process.wait()
            raise LabError(f"{kind} did not configure {host_namespace} within "
                           f"{CONFIGURE_SECONDS:g} s")
        time.sleep(0.05)
