"""The commands the lab runs: ip, nft, conntrack, sysctl, each in a namespace."""

import os
import shutil
import subprocess


class LabError(RuntimeError):
    """The lab itself failed (not the programs in it)."""


def command(argv, stdin_text=None, check=True):
    """Runs a command, returns its standard output; LabError when it fails and check is set."""
    completed = subprocess.run(argv, input=stdin_text, capture_output=True, text=True)
    if check and completed.returncode != 0:
        raise LabError(f"{' '.join(argv)}: {completed.stderr.strip() or completed.returncode}")
    return completed.stdout


def in_namespace(namespace, argv, **options):
    return command(["ip", "netns", "exec", namespace] + list(argv), **options)


def ip(namespace, *arguments):
    return command(["ip", "-n", namespace] + list(arguments))


def nft_load(namespace, ruleset):
    in_namespace(namespace, ["nft", "-f", "-"], stdin_text=ruleset)


def sysctl(namespace, name, value):
    in_namespace(namespace, ["sysctl", "-qw", f"{name}={value}"])


def missing_requirement(delay=False, tools=()):
    """Why the lab cannot run here (with these tools too), or None when it can."""
    if os.geteuid() != 0:
        return "not root"
    tools = ["ip", "nft", "conntrack"] + list(tools)
    if delay:
        tools += ["vde_switch", "wirefilter"]
    for tool in tools:
        if shutil.which(tool) is None:
            return f"no {tool} (scripts/install-deps.sh installs it)"
    return None
