"""An sshd of the lab's own in one of its namespaces, and an ssh client that trusts only it.

Everything it needs is made at run time in a temporary folder that goes
with it: its configuration, its host key, a client key that it accepts for
root, and a known-hosts file that holds only that host key. It listens on
127.0.0.1:22 of the namespace only, with a /run of its own for its
privilege separation folder (daemons.py), and is ended by its pid. No service of the machine is
started or touched.
"""

import contextlib
import os
import shutil
import tempfile
import time

from . import daemons
from .commands import LabError, command
from .programs import bound

PORT = 22
HOST_ALIAS = "natlab-sshd"  # the name the client knows the host key by

CONFIG = """\
ListenAddress 127.0.0.1:{port}
HostKey {folder}/host_key
PidFile {folder}/sshd.pid
AuthorizedKeysFile {folder}/authorized_keys
PermitRootLogin prohibit-password
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
StrictModes no
LogLevel VERBOSE
"""
# StrictModes would refuse an authorized-keys file below the machine's
# world-writable temporary folder.

TOOLS = ("sshd", "ssh", "ssh-keygen")


class Sshd:
    """The sshd's folder and process; client_argv builds an ssh command line for it."""

    def __init__(self, folder, process):
        self.folder = folder
        self.process = process

    def client_argv(self, proxy_command, remote_command):
        """ssh to this sshd as root through PROXY_COMMAND, running REMOTE_COMMAND there."""
        return ["ssh", "-F", "/dev/null", "-o", "BatchMode=yes", "-o", "IdentitiesOnly=yes",
                "-i", os.path.join(self.folder, "client_key"),
                "-o", f"UserKnownHostsFile={os.path.join(self.folder, 'known_hosts')}",
                "-o", "GlobalKnownHostsFile=/dev/null", "-o", "StrictHostKeyChecking=yes",
                "-o", f"HostKeyAlias={HOST_ALIAS}", "-o", f"ProxyCommand={proxy_command}",
                "-l", "root", HOST_ALIAS, remote_command]

    def client_environment(self):
        """The client's environment: its home is the folder, so nothing of the machine's
        own ssh settings or keys is read or written."""
        environment = dict(os.environ)
        environment["HOME"] = self.folder
        environment.pop("SSH_AUTH_SOCK", None)
        return environment


def make_keys(folder):
    for name in ("host_key", "client_key"):
        command(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", f"natlab {name}",
                 "-f", os.path.join(folder, name)])
    shutil.copy(os.path.join(folder, "client_key.pub"), os.path.join(folder, "authorized_keys"))
    with open(os.path.join(folder, "host_key.pub"), encoding="ascii") as key:
        kind, blob = key.read().split()[:2]
    with open(os.path.join(folder, "known_hosts"), "w", encoding="ascii") as known:
        known.write(f"{HOST_ALIAS} {kind} {blob}\n")


@contextlib.contextmanager
def sshd(lab, host, log_path, start_seconds=5.0):
    """Runs an sshd on 127.0.0.1:22 in HOST's namespace for the span of a `with`; yields an Sshd."""
    binary = shutil.which("sshd")
    if binary is None:
        raise LabError("no sshd (scripts/install-deps.sh installs openssh-server)")
    namespace = lab.namespace(host)
    folder = tempfile.mkdtemp(prefix="natlab-sshd.")
    process = None
    try:
        make_keys(folder)
        config = os.path.join(folder, "sshd_config")
        with open(config, "w", encoding="ascii") as out:
            out.write(CONFIG.format(port=PORT, folder=folder))
        # sshd re-executes itself by its absolute path; -D keeps it in front
        # and -e sends its log to standard error.
        process = daemons.start(lab, host, f"mkdir -m 755 /run/sshd && exec {binary} -D -e -f "
                                f"{config}", log_path)
        deadline = time.monotonic() + start_seconds
        while not bound(process.pid, "tcp", PORT, tcp_listen=True, namespace=namespace):
            if process.poll() is not None or time.monotonic() > deadline:
                with open(log_path, encoding="utf-8", errors="replace") as log:
                    raise LabError(f"sshd did not listen on 127.0.0.1:{PORT}: {log.read().strip()}")
            time.sleep(0.02)
        yield Sshd(folder, process)
    finally:
        if process is not None:
            daemons.stop(process)
        shutil.rmtree(folder, ignore_errors=True)
