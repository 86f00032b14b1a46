#!/usr/bin/python3
"""Time to path through two home routers in the NAT lab, with the round trip beside it.

  bench/time_to_path.py [--runs N] [--delays MS,MS] [--server BIN] [--client BIN]

Defaults: 20 runs per transport and delay, delays 0,40. Needs root (the
lab); without it, says so and exits 0. Runs one after the other; about 2
minutes with the defaults.
"""

import argparse
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "lab"))

from natlab_lib.commands import missing_requirement  # noqa: E402
from natlab_lib.run import DEFAULT_CLIENT, DEFAULT_SERVER  # noqa: E402
from natlab_lib.time_to_path import time_to_path  # noqa: E402


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=20)
    parser.add_argument("--delays", default="0,40", metavar="MS,MS")
    parser.add_argument("--server", default=DEFAULT_SERVER)
    parser.add_argument("--client", default=DEFAULT_CLIENT)
    args = parser.parse_args()
    delays = [int(part) for part in args.delays.replace(" ", ",").split(",") if part]
    reason = missing_requirement(delay=any(delays))
    if reason:
        print(f"time to path: skipped (the NAT lab cannot run here: {reason})")
        return 0
    return time_to_path(args.runs, delays, args.server, args.client)


if __name__ == "__main__":
    sys.exit(main())
