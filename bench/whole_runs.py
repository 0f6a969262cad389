#!/usr/bin/env python3
"""Whole runs of the program on problem L (16,249 records, 40 items of 3 to 5
levels, K = 6) from a fixed start file, for two builds side by side.

  bench/whole_runs.py NEW_QUM (BASE_QUM | --base-rev REV)
                      [--bench QUM_BENCH] [--repeat N] [--rounds R] [--cpu C]

Writes the problem with `qum_bench --write-problem`, then runs the
fixed-point and the gradient fit of the two builds in alternating paired
rounds (base, new, base, new ...), N pairs pinned to one CPU (taskset -c C)
and N pairs on all CPUs, and reports the median wall time of each build and
the median and spread (lowest to highest) of the per-pair speed-ups, with
the machine's load average (1 minute) before and after. The result files of the two
builds must be the same byte for byte, and so must the logs, except for the
line of the least free memory, which a change in what the program allocates
moves (the lines that differ are printed). --base-rev builds the program at
that git revision in a temporary worktree.

Then it times one iteration of each update of the new build on one CPU and
on all: the log is a named pipe read here with blocking reads, so each report
line is seen the moment it is written and the watcher takes no CPU in
between. Per run, the median time from one report line to the next (one
iteration of a probability update, one pass of a score update); the one-CPU
and all-CPU runs alternate R times, and the table gives the median of each
side and the median and spread of the per-pair speed-ups, with the load
average beside them."""
import argparse, os, shutil, statistics, subprocess, sys, tempfile, time

RESULTS = ("gam", "lam", "cel")
FREE_MEMORY_LINE = b"Minimum amount of free RAM"
WALL_CLOCK_LINE = b"Qum3 consumed"  # the fit's minutes, which a busy machine can move


def run(qum, folder, control, cpus):
    start = time.monotonic()
    subprocess.run(["taskset", "-c", cpus, qum, control], cwd=folder, stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)
    return time.monotonic() - start


def line_times(qum, folder, control, cpus):
    """(label, seconds from the start) of each report line as it reaches the log."""
    log = os.path.join(folder, control.replace(".ctl", ".log"))
    if os.path.lexists(log):
        os.remove(log)
    os.mkfifo(log)
    proc = subprocess.Popen(["taskset", "-c", cpus, qum, control], cwd=folder, stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    start = time.monotonic()
    stamps, pending = [], b""
    with open(log, "rb", buffering=0) as pipe:
        while True:
            data = pipe.read(65536)
            if not data:
                break
            now = time.monotonic() - start
            pending += data
            *lines, pending = pending.split(b"\r\n")
            for line in lines:
                if line.lstrip().startswith(b"fit_"):
                    stamps.append((line.split()[0].decode(), now))
    proc.wait()
    os.remove(log)
    return stamps


def per_update(stamps):
    gaps = {}
    for (label, t), (_, before) in zip(stamps[1:], stamps[:-1]):
        gaps.setdefault(label, []).append(t - before)
    return {label: statistics.median(values) for label, values in gaps.items()}


def load_average():
    with open("/proc/loadavg") as f:
        return float(f.read().split()[0])


def paired(ratios):
    """The median of the per-pair ratios and their spread, as table cells."""
    return "%.2fx | %.2f-%.2f" % (statistics.median(ratios), min(ratios), max(ratios))


def read_lines(path):
    with open(path, "rb") as f:
        return f.read().split(b"\r\n")


def compare(folders, control):
    """Exits unless the builds' results agree; returns the log lines that differ."""
    for ext in RESULTS:
        a, b = (os.path.join(folders[n], control.replace(".ctl", "." + ext)) for n in ("new", "base"))
        with open(a, "rb") as fa, open(b, "rb") as fb:
            if fa.read() != fb.read():
                sys.exit("the builds differ in " + os.path.basename(a))
    new, base = (read_lines(os.path.join(folders[n], control.replace(".ctl", ".log"))) for n in ("new", "base"))
    if len(new) != len(base):
        sys.exit("the builds' logs of %s differ in length" % control)
    differing = [(b, a) for a, b in zip(new, base) if a != b]
    differing = [(b, a) for b, a in differing if not (a.startswith(WALL_CLOCK_LINE) and b.startswith(WALL_CLOCK_LINE))]
    for b, a in differing:
        if not (a.startswith(FREE_MEMORY_LINE) and b.startswith(FREE_MEMORY_LINE)):
            sys.exit("the builds' logs of %s differ:\n  base: %s\n  new:  %s" % (control, b.decode(), a.decode()))
    return differing


def build_revision(rev, top):
    """Builds qum at git revision `rev` in a worktree under `top`."""
    tree = os.path.join(top, "base-tree")
    repo = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    subprocess.run(["git", "-C", repo, "worktree", "add", "--detach", "-q", tree, rev], check=True)
    try:
        build = os.path.join(tree, "build")
        subprocess.run(["cmake", "-S", tree, "-B", build, "-DCMAKE_BUILD_TYPE=Release", "-DQUM_TESTS=OFF"],
                       check=True, stdout=subprocess.DEVNULL)
        subprocess.run(["cmake", "--build", build, "-j", str(os.cpu_count()), "--target", "qum"], check=True,
                       stdout=subprocess.DEVNULL)
        qum = os.path.join(top, "base-qum")
        shutil.copy(os.path.join(build, "qum"), qum)
        return qum
    finally:
        subprocess.run(["git", "-C", repo, "worktree", "remove", "--force", tree], check=False)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("new")
    parser.add_argument("base", nargs="?")
    parser.add_argument("--base-rev")
    parser.add_argument("--bench", default="build-bench/bench/qum_bench")
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--cpu", default="0")
    args = parser.parse_args()
    if (args.base is None) == (args.base_rev is None):
        parser.error("give either BASE_QUM or --base-rev")
    top = tempfile.mkdtemp(prefix="qum-whole-runs-")
    try:
        builds = {"new": os.path.abspath(args.new)}
        builds["base"] = build_revision(args.base_rev, top) if args.base_rev else os.path.abspath(args.base)
        problem = os.path.join(top, "problem")
        os.makedirs(problem)
        subprocess.run([args.bench, "--write-problem=" + problem], check=True)
        folders = {}
        for name in ("new", "base"):
            folders[name] = os.path.join(top, name)
            shutil.copytree(problem, folders[name])
        notes = []
        usable = sorted(os.sched_getaffinity(0))
        all_cpus = ",".join(map(str, usable))
        print("Whole runs, %d alternating pairs (base, new) per row; medians, and the per-pair speed-up:\n"
              % args.repeat)
        print("| run | CPUs | base (s) | new (s) | speed-up | spread | load average |\n"
              "|---|---|---:|---:|---:|---|---|")
        for control in ("fixed.ctl", "gradient.ctl"):
            for label, cpus in (("1", args.cpu), ("all %d" % len(usable), all_cpus)):
                times = {"new": [], "base": []}
                before = load_average()
                for _ in range(args.repeat):
                    for name in ("base", "new"):
                        times[name].append(run(builds[name], folders[name], control, cpus))
                    for b, a in compare(folders, control):
                        note = "%s: base `%s`, new `%s`" % (control, b.decode(), a.decode())
                        if note not in notes:
                            notes.append(note)
                ratios = [b / a for b, a in zip(times["base"], times["new"])]
                print("| %s | %s | %.3f | %.3f | %s | %.1f, %.1f |" % (
                    control[:-4], label, statistics.median(times["base"]), statistics.median(times["new"]),
                    paired(ratios), before, load_average()), flush=True)
        if notes:
            print("\nResults and logs the same byte for byte except the least free memory:")
            for note in notes:
                print("- " + note)
        print("\nOne iteration of the new build, %d alternating pairs of runs (1 CPU, all %d); per run the median"
              " time between report lines; medians of the runs, and the per-pair speed-up:\n"
              % (args.rounds, len(usable)))
        print("| update | 1 CPU (ms) | all CPUs (ms) | speed-up | spread | load average |\n"
              "|---|---:|---:|---:|---|---|")
        for control in ("fixed.ctl", "gradient.ctl"):
            one, every = {}, {}
            before = load_average()
            for _ in range(args.rounds):
                for cpus, side in ((args.cpu, one), (all_cpus, every)):
                    for label, value in per_update(line_times(builds["new"], folders["new"], control, cpus)).items():
                        side.setdefault(label, []).append(value)
            after = load_average()
            for label in sorted(one):
                ratios = [a / b for a, b in zip(one[label], every[label])]
                print("| %s | %.2f | %.2f | %s | %.1f, %.1f |" % (
                    label, statistics.median(one[label]) * 1e3, statistics.median(every[label]) * 1e3,
                    paired(ratios), before, after))
    finally:
        shutil.rmtree(top)


if __name__ == "__main__":
    main()
