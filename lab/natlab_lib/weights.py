"""The weighted share of random NAT pairs that get a direct path, from the matrix's cells.

The weight table (lab/nat-weights.txt) gives each NAT behaviour the share
of hosts behind NAT that sit behind it. Two hosts drawn at random, each
behind its own NAT, are a pair (X, Y) with weight share(X) * share(Y); the
pair's chance of a path is read from the matrix's cells for X/Y and Y/X
(each delay and both orders pooled): measured successes over runs for our
client as measured, the prediction for our client (a race counts half),
and theory's prediction for a client that also answers a peer's new port.
"""

import os

from .commands import LabError
from .matrix import NO_PATH, PATH, RACE, SETTINGS, predict_ours, predict_theory

DEFAULT_TABLE = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                             "nat-weights.txt")
VALUE = {PATH: 1.0, RACE: 0.5, NO_PATH: 0.0}


class WeightError(LabError):
    pass


def load(path=DEFAULT_TABLE):
    """[(behaviour, share as a fraction, source)] from the table; the shares sum to 1."""
    rows = []
    try:
        table = open(path, encoding="utf-8")
    except OSError as error:
        raise WeightError(f"the weight table: {error}")
    with table:
        for number, line in enumerate(table, 1):
            text = line.strip()
            if not text or text.startswith("#"):
                continue
            words = text.split(None, 2)
            try:
                share = float(words[1])
            except (IndexError, ValueError):
                raise WeightError(f"{path}:{number}: BEHAVIOUR SHARE SOURCE, not {text!r}")
            rows.append((words[0], share, words[2] if len(words) > 2 else ""))
    total = sum(share for _, share, _ in rows)
    if not rows or abs(total - 100.0) > 0.05:
        raise WeightError(f"{path}: the shares sum to {total:g}%, not 100%")
    return [(name, share / 100.0, source) for name, share, source in rows]


def settings_of(first, second):
    """The matrix's settings of a pair, in both orders where both are rows."""
    keys = {f"{first}/{second}", f"{second}/{first}"}
    return [setting for setting in SETTINGS if setting.key in keys]


def pair_values(first, second, cells, transport, delays):
    """(measured, ours predicted, theory predicted) for a pair, or None where no cell was run."""
    settings = settings_of(first, second)
    outcomes = [outcome for setting in settings for delay in delays
                for outcome in cells.get((setting.key, transport, delay), [])]
    if not outcomes:
        return None
    measured = sum(1 for outcome in outcomes if outcome.result == "success") / len(outcomes)
    ours = [VALUE[predict_ours(setting, transport, delay)] for setting in settings for delay in delays]
    theory = [VALUE[predict_theory(setting, transport)] for setting in settings]
    return measured, sum(ours) / len(ours), sum(theory) / len(theory)


def weighted_shares(table, cells, delays):
    """{transport: (measured, ours predicted, theory predicted)} and the pairs without cells."""
    shares, missing = {}, set()
    for transport in ("udp", "tcp"):
        totals = [0.0, 0.0, 0.0]
        for first, weight_first, _ in table:
            for second, weight_second, _ in table:
                values = pair_values(first, second, cells, transport, delays)
                if values is None:
                    missing.add(" / ".join(sorted((first, second))))
                    continue
                for index, value in enumerate(values):
                    totals[index] += weight_first * weight_second * value
        shares[transport] = tuple(totals)
    return shares, sorted(missing)


def markdown(table, cells, delays, table_path):
    """The weight table and the weighted shares, as Markdown lines."""
    lines = [f"Weights from `{os.path.relpath(table_path)}`: the share of hosts behind NAT that sit",
             "behind each behaviour (sources and assumptions in the file).", "",
             "| Behaviour | Share | Source |", "|---|---|---|"]
    for name, share, source in table:
        lines.append(f"| {name} | {100 * share:.2f}% | {source} |")
    shares, missing = weighted_shares(table, cells, delays)
    lines.append("")
    if missing:
        lines.append(f"No weighted shares: the matrix has no cells for {', '.join(missing)}.")
        return lines
    lines += ["The weighted share of random pairs (each host behind its own NAT) that get a direct"
              " path:", "",
              "| Transport | Our client, measured | Our client, predicted | Theory's client |",
              "|---|---|---|---|"]
    for transport in ("udp", "tcp"):
        measured, ours, theory = shares[transport]
        lines.append(f"| {transport.upper()} | {100 * measured:.1f}% | {100 * ours:.1f}% |"
                     f" {100 * theory:.1f}% |")
    return lines
