#!/usr/bin/env python3
"""Writes survey.dat: 400 respondents to eight items, drawn from a planted
model of three pure types, plus a region code carried along.

Each respondent gets membership scores from a Dirichlet draw that leans
towards one pure type; each item's answer is drawn by first picking a pure
type by those scores, then a level by that type's answer probabilities.
Seeded, so the file is the same on every run.
"""
import random

random.seed(1992)

# Answer probabilities per item (levels coded 1..L) for pure types 1..3:
# type 1 answers low, type 2 high, type 3 in the middle or mixed.
ITEMS = [
    [[0.85, 0.15], [0.10, 0.90], [0.50, 0.50]],
    [[0.80, 0.20], [0.15, 0.85], [0.40, 0.60]],
    [[0.70, 0.20, 0.10], [0.05, 0.15, 0.80], [0.20, 0.60, 0.20]],
    [[0.75, 0.15, 0.10], [0.10, 0.20, 0.70], [0.15, 0.70, 0.15]],
    [[0.60, 0.25, 0.10, 0.05], [0.05, 0.10, 0.25, 0.60], [0.10, 0.40, 0.40, 0.10]],
    [[0.90, 0.10], [0.30, 0.70], [0.20, 0.80]],
    [[0.65, 0.25, 0.10], [0.10, 0.30, 0.60], [0.30, 0.40, 0.30]],
    [[0.80, 0.20], [0.20, 0.80], [0.75, 0.25]],
]
RECORDS = 400


def pick(weights):
    u = random.random()
    total = 0.0
    for i, w in enumerate(weights):
        total += w
        if u < total:
            return i
    return len(weights) - 1


def scores():
    lean = random.randrange(3)
    alpha = [0.3, 0.3, 0.3]
    alpha[lean] = 2.0
    g = [random.gammavariate(a, 1.0) for a in alpha]
    s = sum(g)
    return [x / s for x in g]


with open("survey.dat", "w", newline="\r\n") as out:
    for r in range(1, RECORDS + 1):
        g = scores()
        answers = [pick(item[pick(g)]) + 1 for item in ITEMS]
        region = 1 + pick([0.4, 0.35, 0.25])
        out.write("R%04d " % r + " ".join(str(a) for a in answers) + " %d\n" % region)
