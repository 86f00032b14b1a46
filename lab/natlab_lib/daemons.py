"""Daemons that the lab's rows run in one of its namespaces, each with a /run of its own.

A daemon keeps its pid file, control socket or privilege separation folder
under /run. Started in a mount namespace of its own whose /run is an empty
tmpfs, it meets neither the machine's nor another run's, and leaves nothing
behind when it ends.
"""

import signal
import subprocess


def start(lab, host, shell_command, log_path):
    """Runs SHELL_COMMAND in HOST's namespace with an empty /run; its output goes to LOG_PATH.

    SHELL_COMMAND ends by exec'ing the daemon in front, so that the Popen's
    pid is the daemon's (ip netns exec, unshare and sh all exec too)."""
    with open(log_path, "wb") as log:
        process = subprocess.Popen(["ip", "netns", "exec", lab.namespace(host), "unshare", "--mount",
                                    "--propagation", "private", "sh", "-c",
                                    f"mount -t tmpfs -o mode=755 natlab-run /run && {shell_command}"],
                                   stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                                   start_new_session=True)
    lab.seen_pids.add(process.pid)
    return process


def stop(process, grace_seconds=3.0):
    """Ends the daemon by its pid: SIGTERM, then SIGKILL."""
    if process.poll() is None:
        process.send_signal(signal.SIGTERM)
        try:
            process.wait(timeout=grace_seconds)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
