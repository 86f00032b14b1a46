"""WireGuard (the user-space wireguard-go) in one of the lab's namespaces, for programs that
carry its datagrams.

The tunnel device wg0 lives in the host's namespace; wireguard-go has a /run
of its own (daemons.py), so that its control socket /run/wireguard/wg0.sock
is its own and nothing is left on the machine, and `wg` reaches it there
through nsenter. It is ended by its pid.
"""

import contextlib
import time

from . import daemons
from .commands import LabError, command, ip

TOOLS = ("wireguard-go", "wg", "nsenter")
DEVICE = "wg0"


class WireGuard:
    def __init__(self, lab, host, process, private_key, public_key):
        self.lab = lab
        self.host = host
        self.process = process
        self.private_key = private_key
        self.public_key = public_key

    def wg(self, *arguments, stdin_text=None):
        return command(["nsenter", "--target", str(self.process.pid), "--mount", "--net", "wg"]
                       + list(arguments), stdin_text=stdin_text)

    def configure(self, listen_port, peer_key, allowed, endpoint=None):
        """Its own key and port, one peer with ALLOWED addresses (at ENDPOINT, if known)."""
        peer = ["peer", peer_key, "allowed-ips", allowed]
        if endpoint:
            peer += ["endpoint", endpoint]
        self.wg("set", DEVICE, "private-key", "/dev/stdin", "listen-port", str(listen_port), *peer,
                stdin_text=self.private_key + "\n")

    def transfer(self):
        """Bytes received and sent through the tunnel, as wg counts them."""
        words = self.wg("show", DEVICE, "transfer").split()
        return (int(words[1]), int(words[2])) if len(words) == 3 else (0, 0)


def make_key():
    private = command(["wg", "genkey"]).strip()
    return private, command(["wg", "pubkey"], stdin_text=private + "\n").strip()


@contextlib.contextmanager
def wireguard(lab, host, address, log_path, start_seconds=5.0):
    """wg0 at ADDRESS (address/prefix) in HOST's namespace, up, for the span of a `with`;
    yields a WireGuard to configure."""
    namespace = lab.namespace(host)
    private, public = make_key()
    process = daemons.start(lab, host, f"WG_PROCESS_FOREGROUND=1 exec wireguard-go -f {DEVICE}",
                            log_path)
    try:
        deadline = time.monotonic() + start_seconds
        while DEVICE not in command(["ip", "-n", namespace, "-o", "link"], check=False):
            if process.poll() is not None or time.monotonic() > deadline:
                raise LabError(f"wireguard-go did not make {DEVICE} in {namespace}")
            time.sleep(0.02)
        tunnel = WireGuard(lab, host, process, private, public)
        # The control socket comes a moment after the device.
        while True:
            try:
                tunnel.wg("show", DEVICE)
                break
            except LabError:
                if process.poll() is not None or time.monotonic() > deadline:
                    raise
                time.sleep(0.02)
        ip(namespace, "addr", "add", address, "dev", DEVICE)
        ip(namespace, "link", "set", DEVICE, "up")
        yield tunnel
    finally:
        daemons.stop(process)
