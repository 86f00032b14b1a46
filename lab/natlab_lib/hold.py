"""`natlab hold -- COMMAND...`: any program through the lab's NATs.

The lab is built, COMMAND runs in the caller's own namespace with the lab's
names and addresses in its environment, and the lab is torn down when
COMMAND ends, fails, or the lab is interrupted. The exit status is COMMAND's.
"""

import contextlib
import os
import signal
import subprocess
import time

from .processes import signal_quietly
from .topology import Topology


class Interrupted(Exception):
    def __init__(self, signum):
        super().__init__(f"signal {signum}")
        self.signum = signum


def end_group(process, grace_seconds=3.0):
    """Ends what is left of COMMAND's process group: SIGTERM, then SIGKILL."""
    signal_quietly(-process.pid, signal.SIGTERM)
    try:
        process.wait(timeout=grace_seconds)
    except subprocess.TimeoutExpired:
        pass
    signal_quietly(-process.pid, signal.SIGKILL)
    with contextlib.suppress(subprocess.TimeoutExpired):
        process.wait(timeout=grace_seconds)


def hold(topology_options, command, out_dir=None, hooks=()):
    """Runs command inside a built lab; returns its exit status (128 + N for signal N)."""
    with Topology(topology_options, out_dir) as lab:
        if out_dir:
            lab.write_description(os.path.join(out_dir, "topology.json"),
                                  {"start_time": time.time(), "command": command})
        environment = dict(os.environ)
        environment.update(lab.environment())
        with contextlib.ExitStack() as stack:
            for hook in hooks:
                stack.enter_context(hook(lab))
            # Its own session, so that its helpers left behind can be ended as a
            # group; a ^C at the terminal reaches the lab, which passes it on.
            process = subprocess.Popen(command, env=environment, start_new_session=True)
            try:
                status = process.wait()
            except Interrupted as interrupted:
                signal_quietly(-process.pid, interrupted.signum)
                end_group(process)
                raise
            finally:
                end_group(process)
    return 128 - status if status < 0 else status
