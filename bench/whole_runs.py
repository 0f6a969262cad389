#!/usr/bin/env python3
"""Whole runs of the program on problem L (16,249 records, 40 items of 3 to 5
levels, K = 6) from a fixed start file, for two builds side by side.

  bench/whole_runs.py NEW_QUM BASE_QUM [--bench QUM_BENCH] [--repeat N] [--cpu C]

Writes the problem with `qum_bench --write-problem`, then for each build runs
the fixed-point and the gradient fit pinned to one CPU (taskset -c C), N times
in turn, and reports the minimum wall time; the result files of the two builds
must be the same byte for byte. Then it runs the gradient and the fixed-point
fit of the new build on one CPU and on all, watching the log, and reports
per update the median time from one report line to the next (one iteration
of a probability update, one pass of a score update)."""
import argparse, filecmp, os, shutil, statistics, subprocess, sys, tempfile, time

FILES = ("log", "gam", "lam", "cel")


def run(qum, folder, control, cpus):
    start = time.monotonic()
    subprocess.run(["taskset", "-c", cpus, qum, control], cwd=folder, stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)
    return time.monotonic() - start


def line_times(qum, folder, control, cpus):
    """Times (from the start) at which each report line appears in the log."""
    log = os.path.join(folder, control.replace(".ctl", ".log"))
    if os.path.exists(log):
        os.remove(log)
    proc = subprocess.Popen(["taskset", "-c", cpus, qum, control], cwd=folder, stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    start = time.monotonic()
    seen, stamps = 0, []
    while True:
        done = proc.poll() is not None
        try:
            with open(log, "rb") as f:
                lines = f.read().split(b"\r\n")[:-1]
        except FileNotFoundError:
            lines = []
        now = time.monotonic() - start
        for line in lines[seen:]:
            if line.lstrip().startswith(b"fit_"):
                stamps.append((line.split()[0].decode(), now))
        seen = len(lines)
        if done:
            return stamps
        time.sleep(0.0005)


def per_update(stamps):
    gaps = {}
    for (label, t), (_, before) in zip(stamps[1:], stamps[:-1]):
        gaps.setdefault(label, []).append(t - before)
    return {label: statistics.median(values) for label, values in gaps.items()}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("new")
    parser.add_argument("base")
    parser.add_argument("--bench", default="build-bench/bench/qum_bench")
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--cpu", default="0")
    args = parser.parse_args()
    top = tempfile.mkdtemp(prefix="qum-whole-runs-")
    problem = os.path.join(top, "problem")
    os.makedirs(problem)
    subprocess.run([args.bench, "--write-problem=" + problem], check=True)
    folders = {}
    for name in ("new", "base"):
        folders[name] = os.path.join(top, name)
        shutil.copytree(problem, folders[name])
    builds = {"new": os.path.abspath(args.new), "base": os.path.abspath(args.base)}
    print("| run | base (s) | new (s) | speed-up |\n|---|---:|---:|---:|")
    for control in ("fixed.ctl", "gradient.ctl"):
        best = {"new": float("inf"), "base": float("inf")}
        for _ in range(args.repeat):
            for name in ("base", "new"):
                best[name] = min(best[name], run(builds[name], folders[name], control, args.cpu))
        for ext in FILES:
            a, b = (os.path.join(folders[n], control.replace(".ctl", "." + ext)) for n in ("new", "base"))
            if not filecmp.cmp(a, b, shallow=False):
                sys.exit("the builds differ in " + os.path.basename(a))
        print("| %s, 1 CPU | %.2f | %.2f | %.2fx |" % (control[:-4], best["base"], best["new"],
                                                    best["base"] / best["new"]))
    all_cpus = "0-%d" % (os.cpu_count() - 1)
    print("\nOne iteration (median time between report lines) of the new build, 1 CPU and all %d:\n"
          % os.cpu_count())
    print("| update | 1 CPU (ms) | all CPUs (ms) | speed-up |\n|---|---:|---:|---:|")
    for control in ("fixed.ctl", "gradient.ctl"):
        one = per_update(line_times(builds["new"], folders["new"], control, args.cpu))
        every = per_update(line_times(builds["new"], folders["new"], control, all_cpus))
        for label in sorted(one):
            print("| %s | %.1f | %.1f | %.1fx |" % (label, one[label] * 1e3, every[label] * 1e3,
                                                   one[label] / every[label]))
    shutil.rmtree(top)


if __name__ == "__main__":
    main()
