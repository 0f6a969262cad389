#!/usr/bin/env python3
"""Choosing K on planted studies (not a test: it takes minutes).

Each design draws records from the model the marginal likelihood assumes:
every record's scores from Dirichlet(alpha, ..., alpha), each answer from a
pure type drawn by those scores, every pure type favouring one level of each
item (half of its probability on a level drawn per type and item, the rest
spread at random). The study is fitted by qum-sweep with its own defaults
(`--fit em`: EM, ACCELERATE and its tolerance and iteration limit; 10 starts
per K) at K - 1, K and K + 1, and the chosen K (the lowest BIC on the marginal
likelihood) is compared with the planted one. Printed per design: the chosen
K, the marginal log-likelihood's standard error, the time of qum-sweep
--collect (the marginal likelihood of the three best starts with their
reading), the time of qum-report on each K's best start (one marginal
likelihood with its reading and page), and the time of one start at the
planted K: the median in the sweep (each start on one CPU) and its best
start run again by qum on the CPUs the marginal likelihoods had. Then the
election-study-like design swept with two seeds.

    bench/choosing_k.py BUILD_DIR WORK_DIR [-n STARTS] [-j JOBS] [--only NAME]
"""
import argparse
import csv
import os
import random
import shutil
import statistics
import subprocess
import sys
import time

DESIGNS = [
    # name, K, records, items, min levels, max levels, alpha, seed
    ("A", 2, 1000, 8, 2, 2, 0.5, 1),
    ("B", 3, 3000, 14, 3, 3, 0.3, 2),
    ("C", 3, 16000, 40, 2, 4, 1.0, 3),
    ("D", 4, 2000, 20, 4, 4, 0.5, 4),
    ("E", 4, 8000, 12, 5, 6, 0.2, 5),
    ("F", 5, 4000, 16, 3, 5, 0.7, 6),
    ("G", 6, 3000, 12, 4, 6, 0.4, 7),
    ("H", 2, 16000, 30, 2, 3, 0.2, 8),
]
# F and G with 16,000 records (--more-records): at 4,000 and 3,000 records
# a fifth or sixth type does not raise the marginal likelihood by the half of
# its BIC price, even at the planted parameters or at the marginal model's own
# maximum (README, "Choosing K on planted studies").
MORE_RECORDS = [
    ("F16", 5, 16000, 16, 3, 5, 0.7, 6),
    ("G16", 6, 16000, 12, 4, 6, 0.4, 7),
]
# Like an election study: 2,000 respondents, 12 items of 3 to 5 levels,
# three leanings that most respondents mix.
ELECTION = ("election", 3, 2000, 12, 3, 5, 0.8, 21)


def plant(name, K, records, items, lo, hi, alpha, seed, folder):
    rng = random.Random(seed)
    levels = [rng.randint(lo, hi) for _ in range(items)]
    lam = []
    for _ in range(K):
        rows = []
        for L in levels:
            row = [0.2 + rng.random() for _ in range(L)]
            s = sum(row)
            row = [0.5 * v / s for v in row]
            row[rng.randrange(L)] += 0.5
            rows.append(row)
        lam.append(rows)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "study.dat"), "w") as out:
        for r in range(records):
            g = [rng.gammavariate(alpha, 1.0) for _ in range(K)]
            s = sum(g)
            g = [v / s for v in g]
            answers = []
            for j in range(items):
                t = rng.choices(range(K), weights=g)[0]
                answers.append(rng.choices(range(1, levels[j] + 1), weights=lam[t][j])[0])
            out.write("R%06d %s\n" % (r + 1, " ".join(map(str, answers))))
    names = " ".join("Q%d" % (j + 1) for j in range(items))
    with open(os.path.join(folder, "study.ctl"), "w") as out:
        out.write("INFILE study.dat;\nINPUT ID %s;\nINTERNAL %s;\nPROFILES %d;\nRECORDS %d;\n"
                  % (names, names, K, records))


def sweep(build, folder, ks, starts, seed, out, jobs):
    command = [os.path.join(build, "qum-sweep"), "-k", ks, "-n", str(starts), "--seed", str(seed), "-o", out]
    if jobs:
        command += ["-j", str(jobs)]
    began = time.time()
    run = subprocess.run(command + ["study.ctl"], cwd=folder, capture_output=True, text=True)
    wall = time.time() - began
    began = time.time()
    subprocess.run(command + ["--collect", "study.ctl"], cwd=folder, capture_output=True, text=True)
    collect = time.time() - began
    with open(os.path.join(folder, out, "summary.csv")) as f:
        summary = list(csv.DictReader(f))
    with open(os.path.join(folder, out, "starts.csv")) as f:
        starts_rows = list(csv.DictReader(f))
    return run, wall, collect, summary, starts_rows


def report_seconds(build, folder, out, K):
    """qum-report on the best start of K (its marginal likelihood, alpha and
    BIC with the page, read from the files), on every CPU of this process:
    seconds."""
    pages = os.path.join(folder, out, "pages")
    os.makedirs(pages, exist_ok=True)
    began = time.time()
    done = subprocess.run([os.path.join(build, "qum-report"), "-o", os.path.abspath(pages), "study.ctl"],
                          cwd=os.path.join(folder, out, "best", "k%d" % K), capture_output=True, text=True)
    seconds = time.time() - began
    if done.returncode != 0:
        sys.exit("qum-report failed on K = %d: %s" % (K, done.stderr))
    return seconds


def one_start(build, folder, out, K):
    """The best start at K run again by qum on the CPUs the marginal
    likelihoods had (every CPU of this process), in a copy of its folder at
    the same depth (its INFILE is relative): seconds."""
    source = os.path.join(folder, out, "best", "k%d" % K)
    copy = os.path.join(folder, out, "k%d" % K, "timing")
    shutil.rmtree(copy, ignore_errors=True)
    os.makedirs(copy)
    for name in ("study.ctl", "start.lam"):
        shutil.copy(os.path.join(source, name), copy)
    began = time.time()
    subprocess.run([os.path.join(build, "qum"), "study.ctl"], cwd=copy, capture_output=True,
                   stdin=subprocess.DEVNULL)
    seconds = time.time() - began
    shutil.rmtree(copy, ignore_errors=True)
    return seconds


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("work")
    parser.add_argument("-n", type=int, default=10, help="starts per K (the sweep's default: 10)")
    parser.add_argument("-j", type=int, default=0, help="starts at a time (default: the sweep's, every CPU)")
    parser.add_argument("--only")
    parser.add_argument("--more-records", action="store_true", help="only the designs F16 and G16")
    a = parser.parse_args()
    build = os.path.abspath(a.build)
    print("load average before: %.1f" % os.getloadavg()[0])
    hits = tried = 0
    for design in MORE_RECORDS if a.more_records else DESIGNS + [ELECTION]:
        name, K = design[0], design[1]
        if a.only and a.only != name:
            continue
        folder = os.path.join(a.work, name)
        plant(*design, folder)
        ks = "%d-%d" % (max(K - 1, 1), K + 1)
        for seed in ((1, 2) if design is ELECTION else (1,)):
            run, wall, collect, summary, starts = sweep(build, folder, ks, a.n, seed, "sweep%d" % seed, a.j)
            chosen = [row["k"] for row in summary if row["chosen"] == "yes"]
            se = max(float(row["marginal_standard_error"] or "nan") for row in summary)
            times = [float(r["seconds"]) for r in starts if r["k"] == str(K) and r["seconds"]]
            ks_done = [int(row["k"]) for row in summary if row["marginal_log_likelihood"]]
            pages = {k: report_seconds(build, folder, "sweep%d" % seed, k) for k in ks_done}
            again_k = {k: one_start(build, folder, "sweep%d" % seed, k) for k in ks_done}
            again = again_k.get(K, -1)
            line = [ln for ln in run.stdout.splitlines() if ln.startswith("K = ")]
            warnings = [ln for ln in run.stdout.splitlines() if ln.startswith("Warning")]
            print("%s (K=%d, %s records, %s items, levels %s-%s, alpha %s) seed %d: chosen %s; largest SE %.4f; "
                  "sweep %.1f s; collect (3 marginals) %.2f s; one start at K=%d: median %.2f s on one CPU "
                  "in the sweep, %.2f s again on the collect's CPUs; load %.1f" % (
                      name, K, design[2], design[3], design[4], design[5], design[6], seed,
                      ",".join(chosen) or "none", se, wall, collect, K, statistics.median(times) if times else -1,
                      again, os.getloadavg()[0]))
            print("    qum-report of the best start (its marginal likelihood with the page) against that start "
                  "run again by qum on the same CPUs: " +
                  ", ".join("K=%d %.2f s / %.2f s" % (k, pages[k], again_k[k]) for k in ks_done))
            for row in summary:
                print("    K=%s best LL %s, marginal %s (SE %s), alpha %s, BIC %s, replicated %s of %s" % (
                    row["k"], row["best_log_likelihood"], row["marginal_log_likelihood"],
                    row["marginal_standard_error"], row["alpha"], row["marginal_bic"], row["starts_within_0.01"],
                    row["starts_finished"]))
            for ln in line + warnings:
                print("    " + ln)
            if design is not ELECTION:
                tried += 1
                hits += chosen == [str(K)]
            sys.stdout.flush()
    print("planted K chosen in %d of %d designs" % (hits, tried))
    print("load average after: %.1f" % os.getloadavg()[0])


if __name__ == "__main__":
    main()
