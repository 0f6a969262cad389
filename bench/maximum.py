#!/usr/bin/env python3
"""Fits to the maximum on planted problems M (3,000 records, 14 items of 3
levels, K = 3 planted) and B (bfi-like: 2,800 records, 25 items of 6 levels,
K = 5 planted), written by `qum_bench --write-maximum-problems`.

  bench/maximum.py BUILD [--bench QUM_BENCH] [--folder DIR] [-j JOBS]
                   [--tolerance T] [--iterations N]

1. Updates over the same starts. qum-sweep (BUILD/qum-sweep, which runs
   BUILD/qum) fits M at K = 2 and 3 from 10 seeded starts (seed 1) with each
   pair of updates: the fixed-point ones, the gradient ones, EM, and EM with
   ACCELERATE; EM and ACCELERATE also from 20 starts. The EM fits carry
   TOLERANCE T and ITERATIONS N in the study's control file (by default
   1e-13 and 20000, as qum-sweep --fit em adds them). The sweeps run with
   --fit as-written, so each pair of updates is fitted as given. Per K and
   updates: the best log-likelihood, the starts within 0.01 of it, those
   among them whose pure types match the best start's (after the types are
   matched, no probability differs by more than 0.01; the probability files
   hold 4 decimals), the largest such difference, the starts stopped at the
   limit, and the median outer iterations.

2. Acceleration. The same 10 starts at K = 3 of M and of B, EM with and
   without ACCELERATE: per start the final log-likelihood and the outer
   iterations of each; how many starts end within 0.01 of each other; and
   the outer iterations the accelerated fit needed to come within 0.01 of
   the plain fit's final value, against the plain fit's own.

Not a test: it takes minutes, and iteration counts are exact while times
on a shared machine are not, so no time is reported."""
import argparse, csv, itertools, os, statistics, subprocess, sys, tempfile

PAIRS = [
    ("fixed point", ""),
    ("gradient", "GRADIENT;"),
    ("EM", "EM;"),
    ("EM + ACCELERATE", "EM; ACCELERATE;"),
]


def sweep(build, folder, problem, name, statements, ks, starts, jobs):
    study = os.path.join(folder, name)
    os.makedirs(study, exist_ok=True)
    data = os.path.join(folder, problem + ".dat")
    with open(os.path.join(folder, problem + ".ctl")) as f:
        base = f.read().replace("INFILE %s.dat;" % problem, "INFILE ../%s.dat;" % problem)
    ctl = os.path.join(study, problem + ".ctl")
    with open(ctl, "w") as f:
        f.write(base + statements + "\n")
    out = os.path.join(study, "sweep")
    subprocess.run([os.path.join(build, "qum-sweep"), "-k", ks, "-n", str(starts), "--seed", "1", "-j", str(jobs), "--fit", "as-written",
                    "-o", out, ctl], cwd=study, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)
    with open(os.path.join(out, "starts.csv")) as f:
        rows = list(csv.DictReader(f))
    for r in rows:
        r["dir"] = os.path.join(out, r["folder"])
    return rows


def read_lam(path, K):
    rows = [[float(x) for x in line.split()] for line in open(path) if line.strip()]
    J = len(rows) // K
    return [[rows[j * K + k] for j in range(J)] for k in range(K)]


def type_difference(a, b):
    """Largest probability difference under the best matching of the types."""
    K = len(a)
    best = float("inf")
    for perm in itertools.permutations(range(K)):
        d = max(abs(x - y) for k in range(K) for ra, rb in zip(a[k], b[perm[k]]) for x, y in zip(ra, rb))
        best = min(best, d)
    return best


def lam_of(row, problem):
    return os.path.join(row["dir"], problem + ".lam")


def outer_values(log):
    """The log-likelihood each outer iteration leaves (an undone
    probability line keeps the value before it)."""
    values, stored = {}, None
    for line in open(log, encoding="latin-1"):
        parts = line.split()
        if len(parts) != 4 or not (parts[0].startswith("fit_") or parts[0] == "SQUAREM"):
            continue
        outer = int(parts[1].split(".")[0])
        value = float(parts[2])
        if parts[0].startswith("fit_P") and stored is not None and value < stored:
            continue
        stored = value
        values[outer] = value
    return [values[o] for o in sorted(values)]


def summarise(rows, problem, limit):
    out = []
    for K in sorted({int(r["k"]) for r in rows}):
        mine = [r for r in rows if int(r["k"]) == K and r["status"] in ("converged", "limit")]
        if not mine:
            continue
        best = max(mine, key=lambda r: float(r["log_likelihood"]))
        top = float(best["log_likelihood"])
        near = [r for r in mine if top - float(r["log_likelihood"]) <= 0.01]
        best_lam = read_lam(lam_of(best, problem), K)
        diffs = [type_difference(read_lam(lam_of(r, problem), K), best_lam) for r in near if r is not best]
        same = 1 + sum(d <= 0.01 for d in diffs)
        at_limit = sum(int(r["outer_iterations"]) >= limit for r in mine)
        outer = statistics.median(int(r["outer_iterations"]) for r in mine)
        out.append((K, top, len(near), same, max(diffs) if diffs else 0.0, at_limit, outer, len(mine)))
    return out


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("build")
    ap.add_argument("--bench", default=None)
    ap.add_argument("--folder", default=None)
    ap.add_argument("-j", "--jobs", type=int, default=6)
    ap.add_argument("--tolerance", default="1e-13")
    ap.add_argument("--iterations", type=int, default=20000)
    a = ap.parse_args()
    bench = a.bench or os.path.join(a.build, "bench", "qum_bench")
    folder = a.folder or tempfile.mkdtemp(prefix="qum-maximum-")
    os.makedirs(folder, exist_ok=True)
    subprocess.run([bench, "--write-maximum-problems=" + folder], check=True)
    tight = " TOLERANCE %s; ITERATIONS %d;" % (a.tolerance, a.iterations)

    print("1. Problem M, K = 2 and 3, seeded starts (seed 1): the updates over the same starts")
    print("%-18s %2s %6s %12s %7s %10s %9s %8s %8s" % ("updates", "K", "starts", "best", "within", "same types",
                                                     "largest", "limit", "median"))
    runs = {}
    for label, statements in PAIRS:
        em = "EM" in statements
        for starts in ([10, 20] if "ACCELERATE" in statements else [10]):
            name = "%s-%d" % (label.replace(" ", "_").replace("+", "and"), starts)
            rows = sweep(a.build, folder, "m", name, statements + (tight if em else ""), "2-3", starts, a.jobs)
            runs[(label, starts)] = rows
            limit = a.iterations if em else 500
            for K, top, near, same, largest, at_limit, outer, n in summarise(rows, "m", limit):
                print("%-18s %2d %6d %12.4f %7d %10d %9.4f %8d %8.0f" % (label, K, n, top, near, same, largest,
                                                                       at_limit, outer))
    print()
    print("2. Acceleration at K = 3: the same 10 starts with EM and with EM + ACCELERATE (TOLERANCE %s)"
          % a.tolerance)
    for problem in ("m", "b"):
        plain = sweep(a.build, folder, problem, problem + "-accel-plain", "EM;" + tight, "3", 10, a.jobs)
        fast = sweep(a.build, folder, problem, problem + "-accel-fast", "EM; ACCELERATE;" + tight, "3", 10, a.jobs)
        print("problem %s" % problem.upper())
        print("%5s %12s %7s %12s %7s %9s %10s" % ("start", "plain", "outer", "accelerated", "outer", "reaches",
                                                  "difference"))
        same, ratios, reach_ratios = 0, [], []
        for p, f in zip(sorted(plain, key=lambda r: int(r["start"])), sorted(fast, key=lambda r: int(r["start"]))):
            lp, lf = float(p["log_likelihood"]), float(f["log_likelihood"])
            op, of = int(p["outer_iterations"]), int(f["outer_iterations"])
            trail = outer_values(os.path.join(f["dir"], problem + ".log"))
            reach = next((i + 1 for i, v in enumerate(trail) if v >= lp - 0.01), None)
            same += abs(lp - lf) <= 0.01
            ratios.append(of / op)
            if reach:
                reach_ratios.append(reach / op)
            print("%5s %12.4f %7d %12.4f %7d %9s %10.4f" % (p["start"], lp, op, lf, of, reach or "-", lf - lp))
        print("ends within 0.01: %d of 10; outer iterations accelerated / plain: median %.3f; "
              "to reach the plain fit's final value - 0.01: median %.3f of the plain fit's (%d of 10 reach it)"
              % (same, statistics.median(ratios), statistics.median(reach_ratios) if reach_ratios else float("nan"),
                 len(reach_ratios)))
    print("\nfolder: " + folder)


if __name__ == "__main__":
    main()
