"""The natlab command line."""

import argparse
import os
import shutil
import signal
import sys
import tempfile

from . import profiles, routers
from .classify import classify_row
from .faults import SCENARIOS, run_fault
from .matrix import markdown, matrix
from .commands import LabError, missing_requirement
from .hold import Interrupted, hold
from .row import run_row
from .run import DEFAULT_CLIENT, DEFAULT_SERVER, RunOptions, run_lab, summary, timeline
from .topology import TopologyOptions

SKIP = 77


def profile_name(text):
    try:
        profiles.parse(text)
    except profiles.ProfileError as error:
        raise argparse.ArgumentTypeError(str(error))
    return text


def router_name(text):
    """A profile or a user-space NAT program."""
    try:
        routers.find(text)
    except profiles.ProfileError as error:
        raise argparse.ArgumentTypeError(str(error))
    return text


def percent(text):
    value = int(text)
    if not 0 <= value <= 100:
        raise argparse.ArgumentTypeError("takes 0 to 100")
    return value


def seconds(text):
    value = float(text)
    if value < 0:
        raise argparse.ArgumentTypeError("takes seconds, not less than 0")
    return value


def milliseconds(text):
    value = int(text)
    if value < 0:
        raise argparse.ArgumentTypeError("takes whole milliseconds")
    return value


# What a router name may be, for the help texts.
ROUTER_NAMES = f"a profile, or a user-space NAT: {', '.join(routers.user_space_names())}"


def add_topology_options(parser):
    group = parser.add_argument_group("topology")
    group.add_argument("--left", type=router_name, default="home",
                       help=f"NAT of the left router: {ROUTER_NAMES}")
    group.add_argument("--right", type=router_name, default="home",
                       help=f"NAT of the right router: {ROUTER_NAMES}")
    group.add_argument("--same-router", action="store_true",
                       help="client b is a second host on the left LAN; no right router")
    group.add_argument("--cgn", type=profile_name, metavar="PROFILE",
                       help="the left router sits behind a carrier NAT with this profile")
    group.add_argument("--same-cgn", action="store_true",
                       help="both routers sit behind one carrier NAT (profile from --cgn, "
                            "default home)")
    group.add_argument("--loss", type=percent, default=0, metavar="PERCENT",
                       help="drop this share of the packets between the two routers")
    group.add_argument("--delay", type=milliseconds, default=0, metavar="MS",
                       help="one-way delay that each router's uplink adds")


def topology_options(args):
    return TopologyOptions(left=args.left, right=args.right, same_router=args.same_router,
                           cgn=args.cgn, same_cgn=args.same_cgn, loss_percent=args.loss,
                           delay_ms=args.delay)


def session_hooks(args):
    """Context-manager factories entered once the topology is up, before the programs start."""
    capture_dir = getattr(args, "capture", None)
    if not capture_dir:
        return []
    if shutil.which("tcpdump") is None:
        raise LabError("--capture needs tcpdump (scripts/install-deps.sh installs it)")
    from .capture import capture_hook
    return [capture_hook(capture_dir)]


def draw_chart(capture_dir, out_dir):
    """Draws the chart of a capture; the run's description and logs join it when they lie elsewhere."""
    from . import chart
    if out_dir and os.path.abspath(out_dir) != os.path.abspath(capture_dir):
        for name in ("topology.json", "server.log", "a.log", "b.log"):
            if os.path.exists(os.path.join(out_dir, name)):
                shutil.copy(os.path.join(out_dir, name), capture_dir)
    return chart.draw(capture_dir)


def add_matrix_options(parser, runs):
    """The options of a command that runs every setting of the matrix: RUNS runs a cell by
    default."""
    parser.add_argument("--runs", type=int, default=runs, help=f"runs per cell (default {runs})")
    parser.add_argument("--delays", type=lambda text: [int(part) for part in text.split(",")],
                        default=[0, 20], metavar="MS,MS", help="uplink delays (default 0,20)")
    parser.add_argument("--timeout", type=seconds, default=8.0, metavar="SECONDS",
                        help="bound of each run (default 8)")
    parser.add_argument("--jobs", type=int, default=max(1, (os.cpu_count() or 2) // 2),
                        help="runs at once (default half the cores)")
    parser.add_argument("--only", type=lambda text: text.split(","), metavar="KEY,KEY",
                        help="only these settings (keys as in matrix.py)")


def add_program_options(parser):
    parser.add_argument("--server", default=DEFAULT_SERVER, metavar="BIN")
    parser.add_argument("--client", default=DEFAULT_CLIENT, metavar="BIN")


def run_options(args):
    return RunOptions(topology=topology_options(args), transport=args.transport,
                      late_seconds=args.late, timeout_seconds=args.timeout,
                      linger_seconds=args.linger, server=args.server, client=args.client,
                      loopback=args.loopback)


def command_check(args):
    reason = missing_requirement(delay=args.delay)
    if reason:
        print(f"natlab: cannot run here: {reason}")
        return SKIP
    return 0


def require_lab(delay):
    reason = missing_requirement(delay=bool(delay))
    if reason:
        raise LabError(f"cannot run here: {reason}")


def command_run(args):
    if not args.loopback:
        require_lab(args.delay)
    kept = args.out or args.capture
    # Without --out or --capture the logs serve only this run, whose lines
    # are all printed: their folder goes with it.
    scratch = None if kept else tempfile.mkdtemp(prefix="natlab.")
    try:
        run = run_lab(run_options(args), kept or scratch, hooks=session_hooks(args))
    finally:
        if scratch:
            shutil.rmtree(scratch, ignore_errors=True)
    for line in timeline(run):
        print(line)
    for line in summary(run):
        print("logs: not kept (--out DIR keeps them)" if scratch and line.startswith("logs: ")
              else line)
    if args.capture:
        print(f"chart: {draw_chart(args.capture, run.out_dir)}")
    if run.leftover_namespaces or run.leftover_pids:
        raise LabError(f"left behind: {run.leftover_namespaces} {run.leftover_pids}")
    return 0 if run.result == "success" else 1


def command_row(args):
    reason = missing_requirement(delay=bool(args.delay),
                                 tools=user_space_tools(args.left, args.right))
    if reason:
        print(f"natlab: cannot run here: {reason}")
        return SKIP
    return run_row(run_options(args), args.expected, args.out, attempts=args.attempts)


def user_space_tools(*names):
    """The programs that the routers named need (a user-space NAT's, a router's daemon), for
    missing_requirement."""
    return tuple(program for name in names for program in routers.find(name).programs)


def command_classify(args):
    reason = missing_requirement(tools=user_space_tools(args.profile))
    if reason:
        print(f"natlab: cannot run here: {reason}")
        return SKIP
    return classify_row(args.profile, args.check, cgn=args.cgn)


def command_ports(args):
    reason = missing_requirement()
    if reason:
        print(f"natlab: cannot run here: {reason}")
        return SKIP
    from .port_range import ports_row
    return ports_row()


def command_crosscheck(args):
    reason = missing_requirement(tools=("turnserver", "turnutils_natdiscovery", "stund", "stun")
                                 + user_space_tools(args.router))
    if reason:
        print(f"natlab: cannot run here: {reason}")
        return SKIP
    from .crosscheck import crosscheck_row
    return crosscheck_row(args.router, cgn=args.cgn)


def command_netcheck(args):
    reason = missing_requirement(tools=("turnserver", "stund") + user_space_tools(args.router))
    if reason:
        print(f"natlab: cannot run here: {reason}")
        return SKIP
    from .netcheck import netcheck_row
    return netcheck_row(args.router, args.cgn, args.netcheck, server=args.stun_server,
                        lifetime=args.udp_lifetime)


def command_netcheck_pair(args):
    reason = missing_requirement(tools=("turnserver",))
    if reason:
        print(f"natlab: cannot run here: {reason}")
        return SKIP
    from .netcheck import netcheck_pair_row
    return netcheck_pair_row(args.setting, args.netcheck, args.expect)


def command_netcheck_pairs(args):
    require_lab(False)
    from .netcheck import netcheck_pairs_table
    lines, disagreements, unknown = netcheck_pairs_table(args.netcheck, only=args.only)
    for line in lines:
        print(line)
    answers = 2 * (len(lines) - 2)
    print(f"\n{answers - disagreements - unknown} of {answers} answers agree with the matrix,"
          f" {unknown} are unknown, {disagreements} disagree")
    return 0 if disagreements == 0 else 1


def command_netcheck_case(args):
    reason = missing_requirement(tools=("turnserver",) + user_space_tools("pasta"))
    if reason:
        print(f"natlab: cannot run here: {reason}")
        return SKIP
    from .netcheck import netcheck_case_row
    return netcheck_case_row(args.case, args.netcheck)


def command_netcheck_lan_answerer(args):
    reason = missing_requirement(tools=("turnserver",) + user_space_tools("upnp"))
    if reason:
        print(f"natlab: cannot run here: {reason}")
        return SKIP
    from .lan_answerer import lan_answerer_row
    return lan_answerer_row(args.netcheck)


def command_port_mapping(args):
    reason = missing_requirement(tools=user_space_tools("upnp"))
    if reason:
        print(f"natlab: cannot run here: {reason}")
        return SKIP
    from .port_mapping import port_mapping_row
    return port_mapping_row()


def command_fault(args):
    reason = missing_requirement()
    if reason:
        print(f"natlab: cannot run here: {reason}")
        return SKIP
    return run_fault(args.scenario, args.transport, args.out, args.server, args.client)


def command_cat(args):
    from .cat import ROWS, cat_row
    reason = missing_requirement(tools=ROWS[args.row][2])
    if reason:
        print(f"natlab: cannot run here: {reason}")
        return SKIP
    return cat_row(args.row, args)


def command_matrix(args):
    from . import weights
    weight_table = weights.load(args.weights)  # a faulty table fails before the runs
    if args.cells_from:
        # The cells of a matrix printed before: the weighted shares again, without the runs.
        cells = weights.cells_from_markdown(args.cells_from)
        delays = sorted({delay for _key, _transport, delay in cells})
        print(f"Cells from `{os.path.relpath(args.cells_from)}` (delays "
              f"{', '.join(f'{delay} ms' for delay in delays)}).")
        print()
        for line in weights.markdown(weight_table, cells, delays, args.weights):
            print(line)
        return 0
    require_lab(any(args.delays))
    delays = args.delays
    settings, cells = matrix(args.runs, delays, args.timeout, args.jobs, args.server, args.client,
                             only=args.only, keep_dir=args.keep)
    command_line = "lab/natlab matrix " + " ".join(args.raw)
    for line in markdown(settings, cells, args.runs, delays, args.timeout, command_line.strip()):
        print(line)
    print()
    for line in weights.markdown(weight_table, cells, delays, args.weights):
        print(line)
    return 0


def command_release(args):
    from .release import markdown as release_markdown, releases
    require_lab(any(args.delays))
    settings, cells = releases(args.runs, args.delays, args.timeout, args.jobs, args.server,
                               args.client, only=args.only)
    command_line = "lab/natlab release " + " ".join(args.raw)
    for line in release_markdown(settings, cells, args.runs, args.delays, args.timeout,
                                 command_line.strip()):
        print(line)
    return 0


def command_hold(args):
    require_lab(args.delay)
    command = args.command
    if command and command[0] == "--":
        command = command[1:]
    if not command:
        raise LabError("hold needs a command after --")
    out_dir = args.out or args.capture
    if out_dir:
        os.makedirs(out_dir, exist_ok=True)
    status = hold(topology_options(args), command, out_dir=out_dir, hooks=session_hooks(args))
    if args.capture:
        # Standard output is COMMAND's.
        print(f"natlab: chart: {draw_chart(args.capture, out_dir)}", file=sys.stderr)
    return status


def command_chart(args):
    from . import chart
    print(chart.draw(args.directory, args.output))
    return 0


def command_profiles(args):
    for alias, behaviour in profiles.ALIASES.items():
        print(f"{alias:<16} = {behaviour:<18} {profiles.ALIAS_DESCRIPTIONS[alias]}")
    print(f"UDP mappings live {profiles.UDP_LIFETIME_SECONDS} s after their last packet;"
          f" TCP mappings {profiles.TCP_LIFETIME_SECONDS} s in the filtering and hairpin tables.")
    return 0


def command_routers(args):
    for router in routers.ROUTERS:
        if not (args.kernel and router.user_space):
            print(router.name)
    return 0


def add_run_options(run):
    add_topology_options(run)
    run.add_argument("--transport", choices=("udp", "tcp"), default="udp")
    run.add_argument("--late", type=seconds, default=0.0, metavar="SECONDS",
                     help="start the second client this much after the first")
    run.add_argument("--timeout", type=seconds, default=20.0, metavar="SECONDS",
                     help="bound from the second client's start")
    run.add_argument("--linger", type=seconds, default=0.0, metavar="SECONDS",
                     help="keep the programs running this long after success")
    add_program_options(run)


def parser():
    top = argparse.ArgumentParser(prog="natlab", description=__doc__.strip() if __doc__ else None)
    commands = top.add_subparsers(dest="command_name", required=True)

    check = commands.add_parser("check", help="exit 0 when the lab can run here, else 77")
    check.add_argument("--delay", action="store_true", help="also the tools that --delay needs")
    check.set_defaults(handler=command_check)

    run = commands.add_parser("run", help="the server and two clients through the lab's NATs")
    add_run_options(run)
    run.add_argument("--out", metavar="DIR", help="where the logs go (default: a new folder)")
    run.add_argument("--loopback", action="store_true",
                     help="no namespaces: everything on 127.0.0.1 here (binds port 4567 here)")
    add_capture_option(run)
    run.set_defaults(handler=command_run)

    row = commands.add_parser("row", help="a test row: a run checked against its expected outcome")
    row.add_argument("expected", choices=("success", "no-path"))
    row.add_argument("out", metavar="OUT_DIR")
    row.add_argument("--attempts", type=int, default=1,
                     help="a success row may take up to this many runs")
    add_run_options(row)
    row.set_defaults(handler=command_row, loopback=False)

    held = commands.add_parser("hold", help="build the lab, run COMMAND, tear down")
    add_topology_options(held)
    held.add_argument("--out", metavar="DIR", help="where topology.json goes")
    add_capture_option(held)
    held.add_argument("command", nargs=argparse.REMAINDER)
    held.set_defaults(handler=command_hold)

    measure = commands.add_parser("classify", help="measure what a profile's router does")
    measure.add_argument("profile", type=router_name,
                         help=ROUTER_NAMES)
    measure.add_argument("--cgn", type=profile_name, metavar="PROFILE",
                         help="measure the router behind a carrier NAT of this profile: "
                              "what a host sees through both")
    measure.add_argument("--check", action="store_true",
                         help="hold the measurement against the profile's name (a test row)")
    measure.set_defaults(handler=command_classify)

    ports = commands.add_parser("ports", help="the public ports of many flows through the routers "
                                              "that pick ports, each in its rule's range (a test row)")
    ports.set_defaults(handler=command_ports)

    cross = commands.add_parser("crosscheck", help="a router as STUN programs from outside see it, "
                                                   "held against its name and classify (a test row)")
    cross.add_argument("router", type=router_name)
    cross.add_argument("--cgn", type=profile_name, metavar="PROFILE",
                       help="the router behind a carrier NAT of this profile")
    cross.set_defaults(handler=command_crosscheck)

    from .netcheck import DEFAULT_NETCHECK, VERDICT_CASES
    check = commands.add_parser("netcheck", help="holepunch-netcheck behind a router against "
                                                 "coturn, held against classify (a test row)")
    check.add_argument("router", type=router_name)
    check.add_argument("--cgn", type=profile_name, metavar="PROFILE",
                       help="the router behind a carrier NAT of this profile")
    check.add_argument("--stun-server", choices=("coturn", "stund", "plain-pair"), default="coturn",
                       help="coturn (RFC 5780, UDP and TCP), stund (RFC 3489, UDP only), or "
                            "plain-pair: two coturns with one address each, which give no other "
                            "address")
    check.add_argument("--udp-lifetime", type=int, metavar="SECONDS",
                       help="make the router drop idle UDP mappings after SECONDS (3 to 299) and "
                            "hold netcheck --lifetime to it")
    check.add_argument("--netcheck", default=DEFAULT_NETCHECK, metavar="BIN")
    check.set_defaults(handler=command_netcheck)

    check_pair = commands.add_parser("netcheck-pair", help="holepunch-netcheck on both hosts of a "
                                                           "matrix setting: the punch it predicts")
    check_pair.add_argument("setting", metavar="SETTING", help="a key of matrix.py's SETTINGS")
    check_pair.add_argument("--expect", action="store_true",
                            help="hold the prediction against the matrix's (a test row)")
    check_pair.add_argument("--netcheck", default=DEFAULT_NETCHECK, metavar="BIN")
    check_pair.set_defaults(handler=command_netcheck_pair)

    check_pairs = commands.add_parser("netcheck-pairs", help="netcheck-pair for every setting, "
                                                             "as a Markdown table")
    check_pairs.add_argument("--only", type=lambda text: text.split(","), metavar="KEY,KEY")
    check_pairs.add_argument("--netcheck", default=DEFAULT_NETCHECK, metavar="BIN")
    check_pairs.set_defaults(handler=command_netcheck_pairs)

    case = commands.add_parser("netcheck-case", help="holepunch-netcheck in a setting where a "
                               "verdict once said more than the lab shows (a test row)")
    case.add_argument("case", choices=sorted(VERDICT_CASES))
    case.add_argument("--netcheck", default=DEFAULT_NETCHECK, metavar="BIN")
    case.set_defaults(handler=command_netcheck_case)
    answerer = commands.add_parser("netcheck-lan-answerer", help="holepunch-netcheck behind the "
                                   "upnp router while another LAN host answers its SSDP search"
                                   " (a test row)")
    answerer.add_argument("--netcheck", default=DEFAULT_NETCHECK, metavar="BIN")
    answerer.set_defaults(handler=command_netcheck_lan_answerer)
    mapping = commands.add_parser("port-mapping", help="what a port mapping of the router with "
                                  "miniupnpd does for our client (a test row)")
    mapping.set_defaults(handler=command_port_mapping)
    fault = commands.add_parser("fault", help="a fault in the middle of a run (a test row)")
    fault.add_argument("scenario", choices=sorted(SCENARIOS))
    fault.add_argument("transport", choices=("udp", "tcp"))
    fault.add_argument("out", metavar="OUT_DIR")
    add_program_options(fault)
    fault.set_defaults(handler=command_fault)

    from .cat import DEFAULT_CAT, ROWS as CAT_ROWS
    piped = commands.add_parser("cat", help="holepunch-cat carrying data through the lab's NATs "
                                "(a test row)")
    piped.add_argument("row", choices=sorted(CAT_ROWS))
    piped.add_argument("out", metavar="OUT_DIR")
    piped.add_argument("--server", default=DEFAULT_SERVER, metavar="BIN")
    piped.add_argument("--cat", default=DEFAULT_CAT, metavar="BIN")
    piped.set_defaults(handler=command_cat)

    table = commands.add_parser("matrix", help="every kind of NAT pair, as a Markdown table")
    add_matrix_options(table, runs=10)
    table.add_argument("--keep", metavar="DIR",
                       help="keep the logs of every run whose outcome the prediction for our "
                            "client did not foresee, one folder each in DIR")
    table.add_argument("--weights", metavar="FILE", default=os.path.join(
                           os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                           "nat-weights.txt"),
                       help="the model of how common each NAT behaviour is, for the weighted "
                            "shares (default lab/nat-weights.txt)")
    table.add_argument("--cells-from", metavar="FILE",
                       help="run nothing: the weighted shares from the matrix tables that an "
                            "earlier run printed, saved in FILE (docs/lab-matrix.md, say)")
    add_program_options(table)
    table.set_defaults(handler=command_matrix)

    release = commands.add_parser("release", help="how long TCP clients take to release the "
                                                  "server, in every setting of the matrix")
    add_matrix_options(release, runs=5)
    add_program_options(release)
    release.set_defaults(handler=command_release)

    listing = commands.add_parser("profiles", help="the aliases and what they stand for")
    listing.set_defaults(handler=command_profiles)

    router_list = commands.add_parser("routers", help="every router the lab has, one a line "
                                                      "(the test rows take them from here)")
    router_list.add_argument("--kernel", action="store_true",
                             help="only the kernel routers (profiles and aliases)")
    router_list.set_defaults(handler=command_routers)

    drawing = commands.add_parser("chart", help="draw a captured run as a message sequence chart")
    drawing.add_argument("directory", metavar="DIR", help="the folder that --capture filled")
    drawing.add_argument("--output", metavar="FILE", help="the SVG file (default: DIR/chart.svg)")
    drawing.set_defaults(handler=command_chart)
    return top


def add_capture_option(parser):
    parser.add_argument("--capture", metavar="DIR",
                        help="record the packets at every vantage point into DIR (one pcap each) "
                             "and draw DIR/chart.svg at the end; the logs go there too unless "
                             "--out says otherwise")


def raise_interrupted(signum, frame):
    raise Interrupted(signum)


def main(argv=None):
    args = parser().parse_args(argv)
    args.raw = list(sys.argv[2:] if argv is None else argv[1:])
    for signum in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(signum, raise_interrupted)
    try:
        return args.handler(args)
    except Interrupted as interrupted:
        print(f"natlab: interrupted (signal {interrupted.signum}); the lab is torn down",
              file=sys.stderr)
        return 128 + interrupted.signum
    except LabError as error:
        print(f"natlab: {error}", file=sys.stderr)
        return 2
