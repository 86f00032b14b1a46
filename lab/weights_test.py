#!/usr/bin/python3
"""The weighted shares of `natlab matrix`, from cells made up here (no lab, no root).

Checks the arithmetic against shares worked out by hand, that both orders of
a pair and every delay are pooled, that a pair without cells gives no share,
that a table whose shares do not sum to 100% is refused, and that the
shipped table names only sides that the matrix has.
"""

import os
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from natlab_lib import weights  # noqa: E402
from natlab_lib.checks import Checks  # noqa: E402
from natlab_lib.matrix import SETTINGS, Outcome  # noqa: E402


def outcomes(successes, runs):
    return [Outcome("success" if index < successes else "no-path", 0.0) for index in range(runs)]


FOLDER = tempfile.TemporaryDirectory(prefix="natlab-weights.")


def table_file(text):
    path = os.path.join(FOLDER.name, f"table{len(os.listdir(FOLDER.name))}.txt")
    with open(path, "w", encoding="utf-8") as table:
        table.write(text)
    return path


def main():
    checks = Checks()
    delays = [0, 20]
    # full-cone 75%, symmetric 25%. full-cone/full-cone: 10/10 at each delay;
    # full-cone/symmetric 0/10 in one order, 2/10 at 0 ms in the other; symmetric/symmetric 0.
    path = table_file("# behaviour share source\nfull-cone 75 made up\nsymmetric 25 made up\n")
    table = weights.load(path)
    cells = {}
    for transport in ("udp", "tcp"):
        for delay in delays:
            cells[("full-cone/full-cone", transport, delay)] = outcomes(10, 10)
            cells[("full-cone/symmetric", transport, delay)] = outcomes(0, 10)
            cells[("symmetric/full-cone", transport, delay)] = outcomes(2 if delay == 0 else 0, 10)
            cells[("symmetric/symmetric", transport, delay)] = outcomes(0, 10)
    shares, missing = weights.weighted_shares(table, cells, delays)
    measured, ours, theory = shares["udp"]
    # full-cone/symmetric pools 2 successes of 40 runs: 0.05; both orders of the pair count.
    by_hand = 0.75 * 0.75 * 1.0 + 2 * 0.75 * 0.25 * 0.05
    checks.check(f"no pair lacks cells ({missing})", not missing)
    checks.check(f"measured UDP share {measured:.6f} = {by_hand:.6f}", abs(measured - by_hand) < 1e-9)
    checks.check(f"our client's predicted share {ours:.6f} = 0.5625 (two full cones only)",
                 abs(ours - 0.5625) < 1e-9)
    # Theory's client also answers the symmetric side's new port through a full cone.
    checks.check(f"theory's share {theory:.6f} = 0.9375", abs(theory - 0.9375) < 1e-9)

    del cells[("symmetric/symmetric", "udp", 0)], cells[("symmetric/symmetric", "udp", 20)]
    shares, missing = weights.weighted_shares(table, cells, delays)
    checks.check(f"a pair without cells is named ({missing})", missing == ["symmetric / symmetric"])
    lines = weights.markdown(table, cells, delays, path)
    checks.check("and no share is printed then",
                 any(line.startswith("No weighted shares") for line in lines)
                 and not any("Our client, measured" in line for line in lines))

    for text, what in (("home 75\nsymmetric 20\n", "shares that sum to 95%"),
                       ("home lots\n", "a share that is not a number")):
        try:
            weights.load(table_file(text))
            refused = False
        except weights.WeightError as error:
            refused = True
            print(f"refused: {error}")
        checks.check(f"a table with {what} is refused", refused)

    sides = {setting.a_side for setting in SETTINGS} | {setting.b_side for setting in SETTINGS}
    shipped = weights.load()
    unknown = [name for name, _, _ in shipped if name not in sides]
    checks.check(f"the shipped table names only the matrix's sides ({unknown})", not unknown)
    checks.check("every behaviour of the shipped table gives its source",
                 all(source for _, _, source in shipped))
    return checks.status()


if __name__ == "__main__":
    status = main()
    FOLDER.cleanup()
    sys.exit(status)
