#!/usr/bin/python3
"""The weighted shares of `natlab matrix`, from cells made up here (no lab, no root).

Checks the arithmetic against shares worked out by hand, that both orders of
a pair and every delay are pooled, that a pair without cells gives no share;
that the range over the model's bands reaches the corners where every
parameter is at an end at once; that a faulty model is refused; that the
shipped model gives the documented behaviour shares and names only sides
that the matrix has; and that the cells read back from a printed matrix are
the ones it was printed from.
"""

import os
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from natlab_lib import matrix, weights  # noqa: E402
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


# A model with only a cellular carrier NAT in play: the symmetric share is
# cellular x cellular_symmetric, at most 80% x 100% and at least 20% x 0%.
CELLULAR_ONLY = """home_symmetric 0 0 0 made up
port_restricted 100 100 100 made up
fixed_cgn_symmetric 0 0 0 made up
cellular_symmetric 50 0 100 made up
fixed_cgn 0 0 0 made up
cellular 50 20 80 made up
user_space 0 0 0 made up
"""


def check_arithmetic(checks):
    delays = [0, 20]
    # full-cone 75%, symmetric 25%. full-cone/full-cone: 10/10 at each delay;
    # full-cone/symmetric 0/10 in one order, 2/10 at 0 ms in the other; symmetric/symmetric 0.
    table = [("full-cone", 0.75), ("symmetric", 0.25)]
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


def cone_cells(delays):
    """Cells in which a pair gets through unless a side is symmetric."""
    cells = {}
    for setting in SETTINGS:
        through = "symmetric" not in (setting.a_side, setting.b_side)
        for transport in ("udp", "tcp"):
            for delay in delays:
                cells[(setting.key, transport, delay)] = outcomes(10 if through else 0, 10)
    return cells


def check_range(checks):
    delays = [0]
    model = weights.load(table_file(CELLULAR_ONLY))
    cells = cone_cells(delays)
    shares, _missing = weights.weighted_shares(
        weights.behaviour_shares(weights.point_values(model)), cells, delays)
    checks.check(f"at the points, symmetric 25%: the share is 75% squared ({shares['udp'][0]:.4f})",
                 abs(shares["udp"][0] - 0.5625) < 1e-9)
    (low, high), _ours, _theory = weights.share_ranges(model, cells, delays)["udp"]
    # Both parameters at their high ends: symmetric 80%, 20% squared; either at its low end: 0%.
    checks.check(f"the range reaches 20% squared and 100% ({low:.4f} to {high:.4f})",
                 abs(low - 0.04) < 1e-9 and abs(high - 1.0) < 1e-9)
    point, low, high = weights.endpoint_independent_range(model)
    checks.check(f"hosts behind an endpoint-independent NAT: 75% [20% to 100%] "
                 f"({point:.2f} [{low:.2f} to {high:.2f}])",
                 abs(point - 0.75) < 1e-9 and abs(low - 0.2) < 1e-9 and abs(high - 1.0) < 1e-9)
    lines = weights.markdown(model, cells, delays, table_file(CELLULAR_ONLY))
    checks.check("the printed shares give the point figure with its range",
                 any(line.startswith("| UDP | 56.2% [4.0% to 100.0%]") for line in lines))


def check_refusals(checks):
    lines = CELLULAR_ONLY.splitlines()
    faults = [
        ("\n".join(lines[1:]), "a parameter missing"),
        (CELLULAR_ONLY.replace("cellular 50 20 80", "cellular 10 20 80"), "a point below its band"),
        (CELLULAR_ONLY.replace("cellular 50 20 80", "cellular lots 20 80"), "a value that is no number"),
        (CELLULAR_ONLY + "enterprise 5 0 10 made up\n", "an unknown parameter"),
        (CELLULAR_ONLY.replace("fixed_cgn 0 0 0", "fixed_cgn 30 30 30"),
         "carrier NATs that hold more than all hosts behind NAT"),
    ]
    for text, what in faults:
        try:
            weights.load(table_file(text))
            refused = False
        except weights.WeightError as error:
            refused = True
            print(f"refused: {error}")
        checks.check(f"a model with {what} is refused", refused)


def check_shipped(checks):
    model = weights.load()
    table = dict(weights.behaviour_shares(weights.point_values(model)))
    # The documented shares, worked out by hand from the model's formulas.
    by_hand = {"home": 60 * .98 * .70 + 15 * .89 * .98 + 23 * .60, "restricted": 60 * .98 * .15,
               "full-cone": 60 * .98 * .15,
               "symmetric": 60 * .02 + 15 * (.11 + .89 * .02) + 23 * .40,
               "slirp4netns": 1.0, "pasta": 1.0}
    checks.check("the shipped model's behaviour shares are the documented ones "
                 + ", ".join(f"{name} {100 * share:.2f}%" for name, share in table.items()),
                 all(abs(100 * table[name] - share) < 1e-9 for name, share in by_hand.items()))
    sides = {setting.a_side for setting in SETTINGS} | {setting.b_side for setting in SETTINGS}
    unknown = [name for name in table if name not in sides]
    checks.check(f"the shipped model names only the matrix's sides ({unknown})", not unknown)
    checks.check("every parameter of the shipped model says what it is a share of",
                 all(source for _, _, _, source in model.values()))


def check_saved_cells(checks):
    delays = [0, 20]
    settings = SETTINGS[:6]
    cells = {}
    for number, setting in enumerate(settings):
        for transport in ("udp", "tcp"):
            for delay in delays:
                successes = (number + delay + len(transport)) % 4
                cells[(setting.key, transport, delay)] = outcomes(successes, 3)
    printed = matrix.markdown(settings, cells, 3, delays, 8.0, "lab/natlab matrix --runs 3")
    read = weights.cells_from_markdown(table_file("\n".join(["# A saved matrix", ""] + printed)))

    def counts(found):
        return {key: sum(1 for outcome in runs if outcome.result == "success")
                for key, runs in found.items()}
    checks.check(f"the cells read back from a printed matrix are those it was printed from "
                 f"({len(read)} cells)", counts(read) == counts(cells))


def main():
    checks = Checks()
    check_arithmetic(checks)
    check_range(checks)
    check_refusals(checks)
    check_shipped(checks)
    check_saved_cells(checks)
    return checks.status()


if __name__ == "__main__":
    status = main()
    FOLDER.cleanup()
    sys.exit(status)
