"""The weighted share of random NAT pairs that get a direct path, from the matrix's cells.

The model (lab/nat-weights.txt) gives each of its parameters a point value
and a plausible band; from them follows the share of hosts behind NAT that
sit behind each NAT behaviour of the matrix (behaviour_shares). Two hosts
drawn at random, each behind its own NAT, are a pair (X, Y) with weight
share(X) * share(Y); the pair's chance of a path is read from the matrix's
cells for X/Y and Y/X (each delay and both orders pooled): measured
successes over runs for our client as measured, the prediction for our
client (a race counts half), and theory's prediction for a client that also
answers a peer's new port. The point figure takes every parameter at its
point value; the range is the lowest and highest figure over every
combination of the parameters' low, point and high values.
"""

import itertools
import os
import re

from .commands import LabError
from .matrix import NO_PATH, PATH, RACE, SETTINGS, Outcome, predict_ours, predict_theory

DEFAULT_TABLE = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                             "nat-weights.txt")
VALUE = {PATH: 1.0, RACE: 0.5, NO_PATH: 0.0}
PARAMETERS = ("home_symmetric", "port_restricted", "fixed_cgn_symmetric", "cellular_symmetric",
              "fixed_cgn", "cellular", "user_space")
TRANSPORTS = ("udp", "tcp")


class WeightError(LabError):
    pass


def load(path=DEFAULT_TABLE):
    """{parameter: (point, low, high, what it is a share of and its source)}, as fractions."""
    model = {}
    try:
        table = open(path, encoding="utf-8")
    except OSError as error:
        raise WeightError(f"the weight model: {error}")
    with table:
        for number, line in enumerate(table, 1):
            text = line.strip()
            if not text or text.startswith("#"):
                continue
            words = text.split(None, 4)
            try:
                point, low, high = (float(word) / 100.0 for word in words[1:4])
            except (IndexError, ValueError):
                raise WeightError(f"{path}:{number}: PARAMETER POINT LOW HIGH SOURCE, "
                                  f"not {text!r}")
            name = words[0]
            if name not in PARAMETERS or name in model:
                raise WeightError(f"{path}:{number}: {name!r} is not one of "
                                  f"{', '.join(PARAMETERS)}, or comes twice")
            if not 0.0 <= low <= point <= high <= 1.0:
                raise WeightError(f"{path}:{number}: {name} needs 0 <= low <= point <= high "
                                  "<= 100")
            model[name] = (point, low, high, words[4] if len(words) > 4 else "")
    missing = [name for name in PARAMETERS if name not in model]
    if missing:
        raise WeightError(f"{path}: no value for {', '.join(missing)}")
    for corner in itertools.product(*((low, high) for _, low, high, _ in model.values())):
        behaviour_shares(dict(zip(model, corner)))  # every combination is a model
    return model


def behaviour_shares(values):
    """[(behaviour, share of hosts behind NAT)] for one value of each parameter."""
    home_symmetric = values["home_symmetric"]
    port_restricted = values["port_restricted"]
    fixed, cellular, user_space = values["fixed_cgn"], values["cellular"], values["user_space"]
    alone = 1.0 - fixed - cellular - 2 * user_space
    if alone < 0:
        raise WeightError(f"the hosts behind carrier and user-space NATs come to "
                          f"{100 * (1 - alone):g}% of those behind NAT")
    other_cone = alone * (1 - home_symmetric) * (1 - port_restricted) / 2
    return [
        ("home", alone * (1 - home_symmetric) * port_restricted
         + fixed * (1 - values["fixed_cgn_symmetric"]) * (1 - home_symmetric)
         + cellular * (1 - values["cellular_symmetric"])),
        ("restricted", other_cone),
        ("full-cone", other_cone),
        ("symmetric", alone * home_symmetric
         + fixed * (values["fixed_cgn_symmetric"]
                    + (1 - values["fixed_cgn_symmetric"]) * home_symmetric)
         + cellular * values["cellular_symmetric"]),
        ("slirp4netns", user_space),
        ("pasta", user_space),
    ]


def point_values(model):
    return {name: point for name, (point, _low, _high, _source) in model.items()}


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


def pair_chances(behaviours, cells, delays):
    """{(first, second, transport): pair_values(...)} for every pair of BEHAVIOURS; the pairs'
    chances do not depend on the weights, so a range over many weights reads them once."""
    return {(first, second, transport): pair_values(first, second, cells, transport, delays)
            for first in behaviours for second in behaviours for transport in TRANSPORTS}


def weigh(table, chances):
    """{transport: (measured, ours predicted, theory predicted)} of TABLE's pairs, each pair at
    its weight; a pair without cells (None in CHANCES) adds nothing."""
    shares = {}
    for transport in TRANSPORTS:
        totals = [0.0, 0.0, 0.0]
        for first, weight_first in table:
            for second, weight_second in table:
                values = chances[(first, second, transport)]
                if values is None:
                    continue
                for index, value in enumerate(values):
                    totals[index] += weight_first * weight_second * value
        shares[transport] = tuple(totals)
    return shares


def weighted_shares(table, cells, delays):
    """{transport: (measured, ours predicted, theory predicted)} and the pairs without cells.

    table: [(behaviour, share of hosts behind NAT)].
    """
    chances = pair_chances([name for name, _ in table], cells, delays)
    missing = {" / ".join(sorted((first, second)))
               for (first, second, _), values in chances.items() if values is None}
    return weigh(table, chances), sorted(missing)


def share_ranges(model, cells, delays):
    """{transport: ((low, high) measured, ours, theory)} over the parameters' bands."""
    bands = [sorted({point, low, high}) for point, low, high, _source in model.values()]
    lowest = {transport: [1.0, 1.0, 1.0] for transport in TRANSPORTS}
    highest = {transport: [0.0, 0.0, 0.0] for transport in TRANSPORTS}
    chances = pair_chances([name for name, _ in behaviour_shares(point_values(model))], cells,
                           delays)
    for combination in itertools.product(*bands):
        shares = weigh(behaviour_shares(dict(zip(model, combination))), chances)
        for transport in TRANSPORTS:
            for index, total in enumerate(shares[transport]):
                lowest[transport][index] = min(lowest[transport][index], total)
                highest[transport][index] = max(highest[transport][index], total)
    return {transport: tuple(zip(lowest[transport], highest[transport]))
            for transport in TRANSPORTS}


def one_band_at_a_time(model, cells, delays):
    """[(parameter, {transport: (measured at low, measured at high)})], the others at their points."""
    rows = []
    for name, (_point, low, high, _source) in model.items():
        figures = {}
        for value in (low, high):
            values = {**point_values(model), name: value}
            shares, _missing = weighted_shares(behaviour_shares(values), cells, delays)
            for transport in TRANSPORTS:
                figures.setdefault(transport, []).append(shares[transport][0])
        rows.append((name, figures))
    return rows


def endpoint_independent_range(model):
    """(point, low, high): the share of hosts behind NAT whose NAT maps UDP endpoint-independently."""
    def share(values):
        return sum(weight for name, weight in behaviour_shares(values) if name != "symmetric")
    bands = [sorted({point, low, high}) for point, low, high, _source in model.values()]
    figures = [share(dict(zip(model, combination))) for combination in itertools.product(*bands)]
    return share(point_values(model)), min(figures), max(figures)


def percent(value):
    return f"{100 * value:.1f}%"


def markdown(model, cells, delays, table_path):
    """The model, the behaviour shares and the weighted shares with their ranges, as Markdown."""
    lines = [f"Weights from `{os.path.relpath(table_path)}`: each parameter in percent, with what "
             "it is a share of", "(the model's formulas and sources are in the file).", "",
             "| Parameter | Point | Plausible band | A share of; source |", "|---|---|---|---|"]
    for name, (point, low, high, source) in model.items():
        lines.append(f"| {name} | {100 * point:g}% | {100 * low:g} to {100 * high:g}% | {source} |")
    table = behaviour_shares(point_values(model))
    lines += ["", "The share of hosts behind NAT that sit behind each behaviour, at the point values:",
              "", "| Behaviour | Share of hosts behind NAT |", "|---|---|"]
    for name, share in table:
        lines.append(f"| {name} | {100 * share:.2f}% |")
    shares, missing = weighted_shares(table, cells, delays)
    lines.append("")
    if missing:
        lines.append(f"No weighted shares: the matrix has no cells for {', '.join(missing)}.")
        return lines
    ranges = share_ranges(model, cells, delays)
    lines += ["The weighted share of random pairs (each host behind its own NAT) that get a direct"
              " path, at the point values [and its range: the lowest and highest share over every"
              " combination of the parameters' low, point and high values, the assumptions at the"
              " ends of their bands at once; the model's widest swing, not an error bar]. The TCP"
              " share assumes that every NAT treats TCP as it treats UDP, as"
              " the lab's routers do:", "",
              "| Transport | Our client, measured | Our client, predicted | Theory's client |",
              "|---|---|---|---|"]
    for transport in TRANSPORTS:
        cells_text = [f"{percent(point)} [{percent(low)} to {percent(high)}]"
                      for point, (low, high) in zip(shares[transport], ranges[transport])]
        lines.append(f"| {transport.upper()} | " + " | ".join(cells_text) + " |")
    lines += ["", "Each band alone, the other parameters at their points (our client, measured):",
              "", "| Parameter at its low .. high end | UDP | TCP |", "|---|---|---|"]
    for name, figures in one_band_at_a_time(model, cells, delays):
        low, high = model[name][1], model[name][2]
        lines.append(f"| {name} {100 * low:g} .. {100 * high:g}% | "
                     + " | ".join(f"{percent(figures[transport][0])} .. "
                                  f"{percent(figures[transport][1])}" for transport in TRANSPORTS)
                     + " |")
    point, low, high = endpoint_independent_range(model)
    lines += ["", f"Hosts behind NAT whose NAT maps UDP endpoint-independently: {percent(point)} "
              f"[{percent(low)} to {percent(high)}], a share of hosts, beside Ford, Srisuresh "
              "and Kegel's 82% of NATs that allowed UDP hole punching (2005, a share of NATs "
              "tested).",
              "", "Their 82% (UDP) of NATs as a share of pairs, were the two NATs of a pair "
              f"independent: {percent(0.82 ** 2)}, beside our client's measured UDP share of pairs "
              f"above. Their 64% for TCP ({percent(0.64 ** 2)} of pairs) is not like our TCP share:"
              " they measured TCP worse than UDP, where ours assumes that NATs treat both alike.",
              "", "The weakest inputs: the symmetric shares of carrier NATs, from a paper read only"
              " in its abstract and taken from shares of networks as shares of hosts; the shares of"
              " hosts behind carrier and user-space NATs and every band, which are plain"
              " assumptions."]
    return lines


CELL = re.compile(r"^(\d+)/(\d+)")


def cells_from_markdown(path):
    """The cells of the matrix tables that `natlab matrix` printed, saved in a Markdown file.

    {(setting, transport, delay): [Outcome]}, each run a success or not (its
    time is not kept): what the weighted shares need, without the runs again.
    """
    by_sides = {(setting.a_side, setting.b_side): setting.key for setting in SETTINGS}
    cells = {}
    columns = None
    try:
        lines = open(path, encoding="utf-8").read().splitlines()
    except OSError as error:
        raise WeightError(f"the saved matrix: {error}")
    for line in lines:
        parts = [part.strip() for part in line.strip().strip("|").split("|")]
        if parts[:2] == ["Client a behind", "Client b behind"] and "Our client" in parts:
            columns = {}
            for index, title in enumerate(parts):
                match = re.match(r"^(UDP|TCP) (\d+) ms$", title)
                if match:
                    columns[index] = (match.group(1).lower(), int(match.group(2)))
            continue
        if not line.startswith("|") or columns is None:
            columns = None if not line.startswith("|") else columns
            continue
        key = by_sides.get(tuple(parts[:2]))
        if key is None:
            continue
        for index, (transport, delay) in columns.items():
            match = CELL.match(parts[index]) if index < len(parts) else None
            if match:
                successes, runs = int(match.group(1)), int(match.group(2))
                cells[(key, transport, delay)] = [
                    Outcome("success" if number < successes else "no-path", 0.0)
                    for number in range(runs)]
    if not cells:
        raise WeightError(f"{path}: no matrix table found")
    return cells
