#!/usr/bin/env python3
"""Whole runs of small studies on one CPU and on all, to place the size below
which a study runs on one thread.

  bench/small_studies.py QUM [--pairs N]

Each study has R records of J items with 3 levels drawn at random (so nearly
every record is a cell of its own), K pure types and a random start; the
fixed-point and the gradient fit of each run in alternating pairs (one CPU
with taskset -c 0, then all CPUs), and the table gives the median wall time
of each side and the median and spread of the per-pair speed-ups, with the
load average (1 minute) before and after, and the study's size in cells,
cell x variable x pure type terms and cells per CPU."""
import argparse, os, random, statistics, subprocess, tempfile, time

# (records, items, pure types): few cells with many types, then growing.
STUDIES = [
    (3, 3, 8000),
    (3, 3, 2000),
    (12, 8, 400),
    (40, 10, 100),
    (100, 10, 30),
    (200, 10, 10),
    (400, 12, 5),
    (1000, 12, 5),
    (3000, 14, 3),
]


def write_study(folder, records, items, types, update):
    rng = random.Random(records * 1000 + items)
    with open(os.path.join(folder, "s.dat"), "w") as out:
        for r in range(records):
            out.write(" ".join([str(r + 1)] + [str(rng.randint(1, 3)) for _ in range(items)]) + "\n")
    names = " ".join(f"I{j + 1}" for j in range(items))
    fit = "" if update == "fixed" else "GAMMAFIT GRADIENT;\nLAMBDAFIT GRADIENT;\n"
    with open(os.path.join(folder, "s.ctl"), "w") as out:
        out.write(f"INFILE s.dat;\nINPUT ID {names};\nINTERNAL {names};\nPROFILES {types};\n"
                  f"RECORDS {records};\nINLAMBDA RANDOM;\nSEED 7;\n{fit}")


def cells(folder):
    with open(os.path.join(folder, "s.cel"), "rb") as cel:
        return sum(1 for line in cel if line.strip())


def run(qum, folder, cpus):
    start = time.monotonic()
    subprocess.run(["taskset", "-c", cpus, qum, "s.ctl"], cwd=folder, stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)
    return time.monotonic() - start


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("qum")
    parser.add_argument("--pairs", type=int, default=5)
    args = parser.parse_args()
    qum = os.path.abspath(args.qum)
    all_cpus = f"0-{os.cpu_count() - 1}"
    print(f"Whole runs, {args.pairs} alternating pairs (1 CPU, all {os.cpu_count()}) per row; medians, "
          "and the per-pair speed-up (above 1: all CPUs faster):\n")
    print("| records | items | K | update | cells | terms | cells per CPU | 1 CPU (s) | all (s) | speed-up | spread | load average |")
    print("|---:|---:|---:|---|---:|---:|---:|---:|---:|---:|---|---|")
    for records, items, types in STUDIES:
        for update in ("fixed", "gradient"):
            with tempfile.TemporaryDirectory() as folder:
                write_study(folder, records, items, types, update)
                run(qum, folder, "0")
                count = cells(folder)
                load_before = os.getloadavg()[0]
                ones, alls = [], []
                for _ in range(args.pairs):
                    ones.append(run(qum, folder, "0"))
                    alls.append(run(qum, folder, all_cpus))
                load_after = os.getloadavg()[0]
                ratios = sorted(o / a for o, a in zip(ones, alls))
                print(f"| {records} | {items} | {types} | {update} | {count} | {count * items * types} | "
                      f"{count / os.cpu_count():.1f} | {statistics.median(ones):.3f} | {statistics.median(alls):.3f} | "
                      f"{statistics.median(ratios):.2f}x | {ratios[0]:.2f}-{ratios[-1]:.2f} | "
                      f"{load_before:.1f}, {load_after:.1f} |", flush=True)


if __name__ == "__main__":
    main()
