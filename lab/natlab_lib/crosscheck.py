"""`natlab crosscheck ROUTER [--cgn PROFILE]`: the router's behaviour as STUN programs from outside see it.

In a lab like classify's (the router on the left, behind a carrier NAT when
--cgn is given), two programs that nobody here wrote classify the NAT that
host a sits behind: coturn's turnutils_natdiscovery (RFC 5780: mapping,
filtering, hairpinning) against coturn in the server's namespace, and
Debian's stun (RFC 3489) against stund, the verdict that two of its runs
give. Their verdicts are held against what the router's name says and
against `natlab classify`'s own measurement, in a fresh lab each. The table says, for each property, what
each program saw, and where a program cannot see a property, why.
"""

import re
import subprocess

from . import stun_servers
from .checks import Checks
from .classify import classify
from .commands import LabError
from .routers import describe, expected
from .topology import SERVER_ADDRESS, Topology, TopologyOptions

TOOL_SECONDS = 60
NATDISCOVERY = "turnutils_natdiscovery"
STUN = "stun"
# stun sends its request to the other address once, and when no answer comes
# it reports "Independent Mapping", whatever the router does: one run behind
# an address-dependent router can say independent. Its verdict here is the
# one that two of at most STUN_RUNS runs in one lab give.
STUN_RUNS = 3

KINDS = {"Endpoint Independent": ("eim", "eif"), "Address Dependent": ("adm", "adf"),
         "Address and Port Dependent": ("apdm", "apdf")}
VERDICT = re.compile(r"NAT with (Endpoint Independent|Address Dependent|Address and Port Dependent)"
                     r" (Mapping|Filtering)!")
ADDRESS = re.compile(r"(reflexive|Local) addr: [: ]*([0-9.]+):([0-9]+)")

NEVER_SEEN = {
    "unsolicited": "neither program sends to a port that nothing mapped (+answer)",
    "after_early_packet": "neither program sends to a port before the host does",
    "same_port_hosts": "each program runs on one host",
    "port_held_by_router": "each program sees the NAT from inside only",
}


def run_tool(namespace, argv):
    try:
        done = subprocess.run(["ip", "netns", "exec", namespace] + argv, capture_output=True,
                              text=True, timeout=TOOL_SECONDS)
    except subprocess.TimeoutExpired:
        raise LabError(f"{argv[0]} did not end within {TOOL_SECONDS} s")
    return done.stdout


def natdiscovery_verdicts(text):
    """mapping, filtering, ports kept and hairpin from turnutils_natdiscovery -m -f -H."""
    verdicts = {}
    for match in VERDICT.finditer(text):
        mapping, filtering = KINDS[match.group(1)]
        key = match.group(2).lower()
        verdicts[key] = mapping if key == "mapping" else filtering
    mapping_part = text.split("Mapping Behavior Discovery", 1)[-1]
    ports = {}
    for match in ADDRESS.finditer(mapping_part):
        ports.setdefault(match.group(1), int(match.group(3)))
    if len(ports) == 2:
        verdicts["ports_kept"] = ports["reflexive"] == ports["Local"]
    hairpin_part = text.split("Mapping Behavior Discovery", 1)[0]
    verdicts["hairpin"] = "yes" if "successful hairpinning" in hairpin_part else "no"
    return verdicts


def stun_verdicts(text):
    """mapping (eim or dependent), filtering, ports kept and hairpin from stun's verdict line."""
    line = next((line for line in text.splitlines() if line.startswith("Primary:")), "")
    verdicts = {"line": line.replace("Primary:", "").strip()}
    if "Open" in line:
        verdicts["open"] = True
        return verdicts
    if "Independent Mapping" in line:
        verdicts["mapping"] = "eim"
    elif "Dependent Mapping" in line:
        verdicts["mapping"] = "adm or apdm"
    for words, kind in (("Address Dependent Filter", "adf"), ("Port Dependent Filter", "apdf"),
                        ("Independent Filter", "eif")):
        if words in line:
            verdicts["filtering"] = kind
            break
    if "preserves ports" in line:
        verdicts["ports_kept"] = True
    elif "random port" in line:
        verdicts["ports_kept"] = False
    if "will hairpin" in line:
        verdicts["hairpin"] = "yes"
    elif "no hairpin" in line:
        verdicts["hairpin"] = "no"
    return verdicts


def majority_of_runs(run_once, runs=STUN_RUNS):
    """The verdicts that two runs of RUN_ONCE give, running it at most RUNS times, and every
    run's verdict line; without two that agree, the verdicts name no property."""
    seen = []
    for _ in range(runs):
        verdicts = run_once()
        seen.append(verdicts)
        if seen.count(verdicts) == 2:
            return verdicts, [each["line"] for each in seen]
    lines = [each["line"] for each in seen]
    return {"line": "no two runs agreed: " + " / ".join(lines)}, lines


def run_tools(name, cgn):
    """Both programs' verdicts in one fresh lab, every stun run's line, and whether host a
    holds its public address."""
    options = TopologyOptions(left=name, same_router=True, cgn=cgn)
    with Topology(options, None) as lab:
        inside = lab.namespace("a")
        own_address = lab.address_of("a") == lab.public_of("a")
        with stun_servers.coturn(lab):
            discovered = run_tool(inside, [NATDISCOVERY, "-m", "-f", "-H", SERVER_ADDRESS])
        with stun_servers.stund(lab):
            stunned, stun_lines = majority_of_runs(
                lambda: stun_verdicts(run_tool(inside, [STUN, SERVER_ADDRESS])))
    return natdiscovery_verdicts(discovered), stunned, stun_lines, own_address, lab


def blind_reason(tool, field, verdicts, own_address):
    """Why TOOL cannot see FIELD here, or None."""
    if field in NEVER_SEEN:
        return NEVER_SEEN[field]
    if own_address and field == "hairpin":
        return ("the host holds the router's own address, so the request to its public "
                "endpoint never leaves the host")
    if tool == STUN and verdicts.get("open"):
        return ("the host holds the router's own address, so stun finds its mapped address "
                "equal to its local one and stops at \"Open\"")
    if tool == STUN and field == "filtering" and verdicts.get("mapping") != "eim":
        return "stun tests filtering only behind an independent mapping"
    return None


def agrees(tool_value, value):
    if tool_value == "adm or apdm":
        return value in ("adm", "apdm")
    if tool_value == "yes":
        return str(value).startswith("yes")
    return tool_value == value


def text_of(value):
    if isinstance(value, bool):
        return "yes" if value else "no"
    return "-" if value is None else str(value)


def crosscheck_row(name, cgn=None):
    """Exit status: 0 when every verdict that a program gives equals the name's and classify's."""
    print(f"router: {describe(name, cgn)}")
    measured, (namespaces, pids), seen = classify(name, cgn=cgn)
    discovered, stunned, stun_lines, own_address, tool_lab = run_tools(name, cgn)
    for number, line in enumerate(stun_lines, 1):
        print(f"{STUN} said (run {number} of at most {STUN_RUNS}): {line}")
    print(f"{STUN}'s verdict, two runs alike: {stunned['line']}")
    checks = Checks()
    rows = []
    for transport in ("udp", "tcp"):
        for field, value in expected(name, cgn, transport).items():
            got = measured[transport].get(field)
            cells = []
            for tool, verdicts in ((NATDISCOVERY, discovered), (STUN, stunned)):
                if transport == "tcp":
                    cells.append("cannot see: tests UDP only")
                    continue
                reason = blind_reason(tool, field, verdicts, own_address)
                if reason:
                    cells.append(f"cannot see: {reason}")
                    continue
                tool_value = verdicts.get(field)
                checks.check(f"{tool}: {transport} {field.replace('_', ' ')} is {text_of(value)}"
                             f" as the name says and classify measured ({text_of(got)}):"
                             f" {text_of(tool_value)}",
                             tool_value is not None and agrees(tool_value, value)
                             and agrees(tool_value, got))
                cells.append(text_of(tool_value))
            checks.check(f"classify: {transport} {field.replace('_', ' ')} is {text_of(value)}"
                         f" (measured: {text_of(got)})", got == value)
            rows.append([f"{transport} {field.replace('_', ' ')}", text_of(value), text_of(got)]
                        + cells)
    print()
    print(f"| Property | The name says | classify | {NATDISCOVERY} | {STUN} |")
    print("|---|---|---|---|---|")
    for row in rows:
        print("| " + " | ".join(row) + " |")
    print()
    checks.nothing_left(namespaces, pids, seen)
    checks.nothing_left(*tool_lab.leftovers(), tool_lab.seen_pids)
    return checks.status()
