#!/usr/bin/env python3
"""The README's "Bringing your own data" as written: its control file and
its commands run on the small study of examples/own_data/ as R's write.csv
and write.table wrote it (shipped files) and as pandas' to_csv writes it
(written here with the csv module, in pandas' default dialect, with a comma
and with a tab). Every export must give the same result files, and the same
report CSV files, as the same data written as plain codes.

Usage: own_data_test.py --qum QUM --report QUM_REPORT --source SRC --work DIR
"""
import argparse
import csv
import os
import re
import shutil
import subprocess
import sys
import unittest

ARGS = None
RESULTS = ["survey.cel", "survey.gam", "survey.lam", "survey.scores.csv", "survey.probabilities.csv"]


def section():
    with open(os.path.join(ARGS.source, "README.md")) as f:
        text = f.read()
    start = text.index("## Bringing your own data\n")
    end = text.index("\n## ", start + 1)
    return text[start:end]


def blocks(text):
    """The fenced code blocks of `text` as (info string, body)."""
    return re.findall(r"^```(\w*)\n(.*?)^```$", text, re.S | re.M)


def control_and_commands():
    found = blocks(section())
    control = next(body for info, body in found if body.startswith("INFILE "))
    commands = [line.split() for info, body in found if info == "sh" for line in body.splitlines() if line]
    return control, commands


def plain_rows():
    """The study as plain codes: key, four answers (None: missing), region, age."""
    rows = []
    with open(os.path.join(ARGS.source, "examples", "own_data", "survey.dat")) as f:
        for line in f:
            key, *answers, region, age = line.split()
            rows.append((key, [None if a == "-1" else int(a) for a in answers], int(region), float(age)))
    return rows


def write_pandas(path, separator):
    """survey.set_index("id").to_csv(path, sep=separator) with pandas'
    defaults: the index label in the header, the minimal quoting of the csv
    module, "\\n" line ends, an empty field for a missing value, and an
    integer column with a missing value written as floats (1.0)."""
    rows = plain_rows()
    floats = [any(r[1][j] is None for r in rows) for j in range(4)]
    with open(path, "w", newline="") as f:
        out = csv.writer(f, delimiter=separator, lineterminator="\n", quoting=csv.QUOTE_MINIMAL)
        out.writerow(["id", "q1", "q2", "q3", "q4", "region", "age"])
        for key, answers, region, age in rows:
            shown = ["" if a is None else (repr(float(a)) if floats[j] else str(a)) for j, a in enumerate(answers)]
            out.writerow([key, *shown, region, repr(age)])


def run_section(folder, data_name):
    """The section's control file, naming `data_name`, and its commands."""
    control, commands = control_and_commands()
    with open(os.path.join(folder, "survey.ctl"), "w") as f:
        f.write(control.replace("INFILE survey.csv;", "INFILE %s;" % data_name))
    binaries = {"qum": ARGS.qum, "qum-report": ARGS.report}
    for command in commands:
        done = subprocess.run([binaries[command[0]], *command[1:]], cwd=folder, capture_output=True, text=True,
                              timeout=60)
        assert done.returncode == 0 and done.stderr == "", (folder, command, done)
    results = {}
    for name in RESULTS:
        with open(os.path.join(folder, name), "rb") as f:
            results[name] = f.read()
    return results


def fresh_dir(name):
    path = os.path.join(ARGS.work, name)
    shutil.rmtree(path, ignore_errors=True)
    os.makedirs(path)
    return path


class BringingYourOwnData(unittest.TestCase):
    def test_every_export_gives_the_results_of_plain_codes(self):
        own = os.path.join(ARGS.source, "examples", "own_data")
        plain = fresh_dir("plain")
        shutil.copy(os.path.join(own, "survey.dat"), plain)
        want = run_section(plain, "survey.dat")
        exports = {
            "R write.csv": lambda d: shutil.copy(os.path.join(own, "survey_r.csv"), os.path.join(d, "survey.csv")),
            "R write.table": lambda d: shutil.copy(os.path.join(own, "survey_r.txt"), os.path.join(d, "survey.txt")),
            "pandas to_csv": lambda d: write_pandas(os.path.join(d, "survey.csv"), ","),
            "pandas to_csv tab": lambda d: write_pandas(os.path.join(d, "survey.tsv"), "\t"),
        }
        names = {"R write.csv": "survey.csv", "R write.table": "survey.txt", "pandas to_csv": "survey.csv",
                 "pandas to_csv tab": "survey.tsv"}
        for title, make in exports.items():
            with self.subTest(title):
                folder = fresh_dir(title.replace(" ", "_").replace(".", "_"))
                make(folder)
                got = run_section(folder, names[title])
                for name in RESULTS:
                    self.assertEqual(got[name], want[name], name)
                with open(os.path.join(folder, "survey.log")) as log:
                    self.assertIn("Line 1 of %s holds the variable names." % names[title], log.read())

    def test_write_table_default_header_is_refused_naming_both_lists(self):
        folder = fresh_dir("table_default")
        with open(os.path.join(ARGS.source, "examples", "own_data", "survey_r.txt")) as f:
            text = f.read()
        # write.table's default col.names = TRUE: no field over the row names.
        with open(os.path.join(folder, "survey.txt"), "w") as f:
            f.write(text.replace('""\t', "", 1))
        control, _ = control_and_commands()
        with open(os.path.join(folder, "survey.ctl"), "w") as f:
            f.write(control.replace("INFILE survey.csv;", "INFILE survey.txt;"))
        done = subprocess.run([ARGS.qum, "survey.ctl"], cwd=folder, capture_output=True, text=True, timeout=60)
        self.assertEqual(done.returncode, 1)
        self.assertIn("Line 1 of survey.txt names the variables q2 q3 q4 region age; "
                      "INPUT lists Q1 Q2 Q3 Q4 REGION AGE.", done.stdout)
        self.assertEqual(done.stderr, "Log file: survey.log\n")


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    for option in ("--qum", "--report", "--source", "--work"):
        parser.add_argument(option, required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)
