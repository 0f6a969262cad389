#!/usr/bin/env python3
"""Writes the planted study of the sweep tests: data drawn from three pure
types (each subject belongs wholly to one of them, chosen in turn), items of
three levels, fitted with the gradient updates, every pure type favouring its own level of every item. With
three types in the data, K = 3 should have the lowest BIC among K = 2..4, be
reached by more than one start, and give back the planted probabilities.

A small fixed linear congruential generator makes the files the same on
every machine. Usage: make_planted.py [records] [items] [high]; it writes
planted.ctl, planted.dat and planted_types next to itself.
"""
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
from make_fit_cases import Generator  # noqa: E402  the fit cases' generator

K = 3


def planted(items, high):
    """Pure type k favours level (k + j) mod 3 of item j (0-based)."""
    low = (1.0 - high) / 2
    return [[[high if l == (k + j) % 3 else low for l in range(3)] for j in range(items)] for k in range(K)]


def main():
    records = int(sys.argv[1]) if len(sys.argv) > 1 else 300
    items = int(sys.argv[2]) if len(sys.argv) > 2 else 12
    high = float(sys.argv[3]) if len(sys.argv) > 3 else 0.95
    lam = planted(items, high)
    g = Generator(20261224)
    lines = []
    for r in range(records):
        k = r % K
        codes = []
        for j in range(items):
            u = g.next()
            level = 0
            while level < 2 and u >= lam[k][j][level]:
                u -= lam[k][j][level]
                level += 1
            codes.append(str(level + 1))
        lines.append("R%05d %s\n" % (r + 1, " ".join(codes)))
    names = " ".join("Q%d" % (j + 1) for j in range(items))
    with open(os.path.join(HERE, "planted.dat"), "w") as f:
        f.writelines(lines)
    with open(os.path.join(HERE, "planted.ctl"), "w") as f:
        f.write("/* Three planted pure types; the sweep tests choose K. */\n")
        f.write("INFILE planted.dat;\nINPUT ID %s;\nINTERNAL %s;\nPROFILES 3;\nRECORDS %d;\nGRADIENT;\n" % (names, names, records))
    with open(os.path.join(HERE, "planted_types"), "w") as f:
        for j in range(items):
            for k in range(K):
                f.write(" ".join("%.2f" % p for p in lam[k][j]) + "\n")


main()
