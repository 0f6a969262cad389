#!/usr/bin/env python3
"""Writes the inputs of the fit_* end-to-end cases: data drawn from a planted
model of pure types, a start probability file that treats the pure types
unevenly (equal or pure-type-I starts leave them alike, so they never part),
and the control file of each pairing of score and probability update.

Beside each case's input/ it writes `planted_types`: the planted
probabilities in the layout of a probability file (per item, per pure type,
one line of levels), which the property test compares with the fitted ones.

The generator is a small fixed linear congruential one, so the files are the
same on every machine and every Python. Run it from anywhere; it writes next
to itself. Placeholders under expected/ are created only when missing; fill
them with QUM_UPDATE_EXPECTED=1 and read them before committing.
"""
import os

HERE = os.path.dirname(os.path.abspath(__file__))
CASES = os.path.join(HERE, "cases")


class Generator:
    def __init__(self, seed):
        self.state = seed & 0xFFFFFFFF

    def next(self):
        self.state = (self.state * 1664525 + 1013904223) & 0xFFFFFFFF
        return (self.state >> 8) / 16777216.0

    def pick(self, weights):
        u = self.next()
        for i, w in enumerate(weights[:-1]):
            if u < w:
                return i
            u -= w
        return len(weights) - 1


def planted_types(K, levels):
    """Pure type k favours level (k + j) mod L of item j (0-based)."""
    lam = []
    for k in range(K):
        rows = []
        for j, L in enumerate(levels):
            high = 0.8 if L == 2 else 0.7
            row = [(1.0 - high) / (L - 1)] * L
            row[(k + j) % L] = high
            rows.append(row)
        lam.append(rows)
    return lam


def uneven_start(K, levels):
    """A start guess with no knowledge of the planted types, only uneven."""
    lam = []
    for k in range(1, K + 1):
        rows = []
        for j, L in enumerate(levels, start=1):
            row = [1.0 + 0.2 * ((k + j * l) % 3 + k * l) for l in range(1, L + 1)]
            s = sum(row)
            rows.append([x / s for x in row])
        lam.append(rows)
    return lam


def draw_records(K, levels, lam, records, seed, external_levels=0):
    rnd = Generator(seed)
    rows = []
    for _ in range(records):
        main = int(rnd.next() * K) % K
        scores = [0.2 / (K - 1)] * K
        scores[main] = 0.8
        answers = [rnd.pick(lam[rnd.pick(scores)][j]) + 1 for j in range(len(levels))]
        if external_levels:
            answers.append(rnd.pick([1.0 / external_levels] * external_levels) + 1)
        rows.append(answers)
    return rows


def lam_lines(lam, held=()):
    """Probability file layout: per item j, per pure type k, one line."""
    out = []
    for j in range(len(lam[0])):
        for k in range(len(lam)):
            values = list(lam[k][j])
            if (k, j) in held:
                values[0] = -values[0]
            out.append("".join("%10.4f" % v for v in values))
    return out


def write(path, lines):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", newline="\n") as f:
        for line in lines:
            f.write(line + "\n")


def placeholders(case, names):
    for name in names:
        path = os.path.join(case, "expected", name)
        if not os.path.exists(path):
            write(path, [])


def make_case(name, comment, K, levels, lam, rows, statements, extra_inputs=(), external=False, held=()):
    case = os.path.join(CASES, name)
    items = ["I%d" % (j + 1) for j in range(len(levels))]
    inputs = ["ID"] + items + (["REGION"] if external else [])
    ctl = ["/* %s */" % comment,
           "INFILE study.dat;",
           "INPUT %s;" % " ".join(inputs),
           "INTERNAL %s;" % " ".join(items)]
    if external:
        ctl.append("EXTERNAL REGION;")
    ctl += ["PROFILES %d;" % K] + statements
    write(os.path.join(case, "args"), ["study.ctl"])
    write(os.path.join(case, "input", "study.ctl"), ctl)
    write(os.path.join(case, "input", "study.dat"),
          ["R%04d %s" % (r + 1, " ".join(str(a) for a in row)) for r, row in enumerate(rows)])
    write(os.path.join(case, "input", "start.lam"), lam_lines(uneven_start(K, levels), held))
    for file_name, lines in extra_inputs:
        write(os.path.join(case, "input", file_name), lines)
    write(os.path.join(case, "planted_types"), lam_lines(lam))
    placeholders(case, ["status", "stdout", "study.log", "study.cel", "study.gam", "study.lam"])


PAIRINGS = [
    ("fixed_fixed", "fixed-point scores, fixed-point probabilities", []),
    ("fixed_gradient", "fixed-point scores, gradient probabilities", ["LAMBDAFIT GRADIENT;"]),
    ("gradient_fixed", "gradient scores, fixed-point probabilities", ["GAMMAFIT GRADIENT;"]),
]


def main():
    # Two pure types over six items, no carried variable.
    levels2 = [2, 3, 4, 2, 3, 4]
    lam2 = planted_types(2, levels2)
    rows2 = draw_records(2, levels2, lam2, 300, 2024)
    both2 = ("gradient_gradient", "gradient scores, gradient probabilities",
             ["GAMMAFIT GRADIENT;", "LAMBDAFIT GRADIENT;"])
    for suffix, what, statements in PAIRINGS + [both2]:
        make_case("fit_k2_" + suffix, "Planted model, two pure types: %s." % what, 2, levels2, lam2, rows2,
                  ["INLAMBDA start.lam;"] + statements)

    # Three pure types over seven items and a carried region code; the start
    # file holds pure type 2's row of item 1 fixed (its first value negative).
    levels3 = [3, 2, 4, 3, 2, 3, 4]
    lam3 = planted_types(3, levels3)
    rows3 = draw_records(3, levels3, lam3, 400, 77, external_levels=3)
    both3 = ("gradient_gradient", "gradient scores, gradient probabilities", ["GRADIENT;"])
    for suffix, what, statements in PAIRINGS + [both3]:
        make_case("fit_k3_" + suffix, "Planted model, three pure types: %s; one row held." % what, 3, levels3,
                  lam3, rows3, ["INLAMBDA start.lam;"] + statements, external=True, held={(1, 0)})

    # The EM updates (named em_*, outside the property test of the fit_*
    # cases, which knows the other updates' tests): with a tight tolerance
    # tested on doubles and a raised limit, and chosen one by one with the
    # default tolerance and one row held.
    make_case("em_k2_tolerance", "Planted model, two pure types: EM updates to a tight tolerance.", 2, levels2,
              lam2, rows2, ["INLAMBDA start.lam;", "EM;", "TOLERANCE 1e-10;", "ITERATIONS 3000;"])
    make_case("em_k3_held", "Planted model, three pure types: EM updates chosen one by one; one row held.", 3,
              levels3, lam3, rows3, ["INLAMBDA start.lam;", "GAMMAFIT EM;", "LAMBDAFIT EM;"], external=True,
              held={(1, 0)})
    make_case("em_k3_accelerated", "Planted model, three pure types: EM with SQUAREM steps; one row held.", 3,
              levels3, lam3, rows3, ["INLAMBDA start.lam;", "EM;", "ACCELERATE;", "TOLERANCE 1e-10;",
                                     "ITERATIONS 3000;"], external=True, held={(1, 0)})

    # Both sets held: nothing is fitted.
    make_case("fit_nofit_both", "Planted model, two pure types, neither set fitted.", 2, levels2, lam2, rows2,
              ["INGAMMA DEFAULT NOFIT;", "INLAMBDA start.lam NOFIT;"])

    # Scores read from a file (one group of two per record, in the order of the
    # sorted records: every record of a pattern gets the same scores, the
    # pattern's posterior under the planted types taken as pure), then both
    # sets fitted: outer iteration 0 fits only the probabilities.
    def pattern_scores(row):
        w = []
        for k in range(2):
            p = 1.0
            for j, a in enumerate(row):
                p *= lam2[k][j][a - 1]
            w.append(p)
        s = sum(w)
        return [x / s for x in w]

    score_lines = ["%.4f %.4f" % tuple(pattern_scores(row)) for row in sorted(rows2)]
    make_case("fit_scores_from_file", "Planted model, two pure types, scores read from a file.", 2, levels2, lam2,
              rows2, ["INGAMMA start.gam;", "INLAMBDA start.lam;"], extra_inputs=[("start.gam", score_lines)])


if __name__ == "__main__":
    main()
