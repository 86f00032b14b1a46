"""A home router that offers port mappings: miniupnpd (Debian's 2.3.1) beside its kernel NAT.

The router is the `home` profile's NAT (kernel_nat.py) with miniupnpd in its
namespace, serving UPnP IGD (SSDP and HTTP on its LAN address), NAT-PMP and
PCP (UDP 5351) to its LAN, on the nftables backend, whose chains
lab/nat/miniupnpd.nft makes. Everything it is told comes from its command
line (options of its man page); the configuration file it reads is empty
(/dev/null).

miniupnpd refuses to serve when its WAN address lies in a reserved range, as
the lab's documentation ranges do ("Reserved / private IP address ... Port
forwarding is impossible"), and refuses an `ext_ip` (-o) in one as well; the
router therefore declares DECLARED_PUBLIC_ADDRESS, which no interface of the
lab holds and no route leads to. The router's own NAT still maps to its WAN
address, so the gateway's public address is not the one that the servers see:
the case of a router behind another NAT, which netcheck reports as such.
"""

import atexit
import os
import shutil
import subprocess
import tempfile
import time

from . import kernel_nat, profiles
from .commands import LabError, command, in_namespace, nft_load

DECLARED_PUBLIC_ADDRESS = "11.0.0.2"
HTTP_PORT = 5000
PORT_MAPPING_PORT = 5351
START_SECONDS = 5.0
RULES = os.path.join(profiles.NAT_DIR, "miniupnpd.nft")

build_router = kernel_nat.build_router
attach_host = kernel_nat.attach_host


def listening(namespace):
    """True once miniupnpd's UDP port 5351 and its HTTP port are bound in NAMESPACE."""
    udp = command(["ip", "netns", "exec", namespace, "ss", "-Hlun"], check=False)
    tcp = command(["ip", "netns", "exec", namespace, "ss", "-Hltn"], check=False)
    return f":{PORT_MAPPING_PORT} " in udp and f":{HTTP_PORT} " in tcp


def mappings_left(namespace):
    """The rules left in miniupnpd's DNAT chain in NAMESPACE (one per mapping)."""
    listing = in_namespace(namespace,
                           ["nft", "list", "chain", "inet", "filter", "prerouting_miniupnpd"])
    return [line.strip() for line in listing.splitlines() if "dnat" in line]


def load_rules(lab, router):
    """The home profile's rules, miniupnpd's chains, then miniupnpd itself."""
    kernel_nat.load_rules(lab, router)
    with open(RULES, encoding="utf-8") as rules:
        nft_load(router.namespace, f'define wan = "wan"\n{rules.read()}')
    # Its pid file (-P) must not be the system's, which another lab's
    # miniupnpd would share; the folder goes when natlab ends.
    work_dir = tempfile.mkdtemp(prefix="natlab-upnp.")
    atexit.register(shutil.rmtree, work_dir, True)
    log_path = os.path.join(lab.out_dir, f"miniupnpd-{router.name}.log") if lab.out_dir else None
    argv = ["ip", "netns", "exec", router.namespace,
            "miniupnpd", "-d", "-f", os.devnull, "-i", "wan", "-o", DECLARED_PUBLIC_ADDRESS,
            "-a", "lan", "-p", str(HTTP_PORT), "-N",
            "-u", "00000000-0000-0000-0000-00000000a1b2",
            "-P", os.path.join(work_dir, "miniupnpd.pid")]
    with open(log_path or os.devnull, "ab") as log:
        process = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=log,
                                   stderr=subprocess.STDOUT, start_new_session=True)
    lab.helpers.append(process)
    lab.seen_pids.add(process.pid)
    deadline = time.monotonic() + START_SECONDS
    while not listening(router.namespace):
        if process.poll() is not None:
            raise LabError(f"miniupnpd ended at start with status {process.returncode}"
                           + (f" (see {log_path})" if log_path else ""))
        if time.monotonic() > deadline:
            raise LabError(f"miniupnpd did not listen within {START_SECONDS:g} s")
        time.sleep(0.05)

