#!/usr/bin/env python3
"""qum-report end to end: real runs of qum on the shipped survey, then
qum-report on them, and its CSV and JSON read back with the csv and json
modules against the run's own .cel, .gam and .lam; the same run with its
pure types renumbered by hand; a fit of 51 pure types, whose charts draw
50; runs it must refuse; a small sweep folder.

Usage: report_test.py --qum QUM --report QUM_REPORT --source SRC --work DIR
"""
import argparse
import csv
import hashlib
import io
import json
import math
import os
import random
import re
import shutil
import subprocess
import sys
import unittest

ARGS = None
SURVEY = ["survey.ctl", "survey.dat", "survey_start.lam"]
RUN_FILES = ["survey.ctl", "survey.dat", "survey_start.lam", "survey.cel", "survey.gam", "survey.lam",
             "survey.log", "scratch.tmp"]
OUTPUTS = ["survey.html", "survey.scores.csv", "survey.probabilities.csv", "survey.json"]


def fresh_dir(name):
    path = os.path.join(ARGS.work, name)
    shutil.rmtree(path, ignore_errors=True)
    os.makedirs(path)
    return path


def run_qum(folder, control="survey.ctl"):
    done = subprocess.run([ARGS.qum, control], cwd=folder, capture_output=True, timeout=60)
    assert done.returncode == 0, (folder, done.stdout, done.stderr)


def survey_run(name, change=lambda text: text):
    """A folder where qum has fitted the shipped survey, its control file's
    text changed by `change` first."""
    folder = fresh_dir(name)
    for f in SURVEY:
        shutil.copy(os.path.join(ARGS.source, "examples", f), folder)
    path = os.path.join(folder, "survey.ctl")
    text = read_text(path)
    with open(path, "w") as f:
        f.write(change(text))
    run_qum(folder)
    return folder


def survey_as_csv(name, lines, change=lambda text: text):
    """A folder with the shipped survey whose data are `lines` in survey.csv,
    its control file naming that, changed by `change`; the folder and the
    control file's text."""
    folder = fresh_dir(name)
    for f in SURVEY:
        shutil.copy(os.path.join(ARGS.source, "examples", f), folder)
    with open(os.path.join(folder, "survey.csv"), "w") as f:
        f.write("\n".join(lines) + "\n")
    path = os.path.join(folder, "survey.ctl")
    text = change(read_text(path).replace("INFILE survey.dat;", "INFILE survey.csv;"))
    with open(path, "w") as f:
        f.write(text)
    return folder, text


def report(folder, *arguments):
    return subprocess.run([ARGS.report, *arguments], cwd=folder, capture_output=True, text=True, timeout=60)


def snapshot(folder):
    """Content and modification time of every file in the folder."""
    state = {}
    for name in sorted(os.listdir(folder)):
        path = os.path.join(folder, name)
        if os.path.isfile(path):
            with open(path, "rb") as f:
                state[name] = (hashlib.sha256(f.read()).hexdigest(), os.stat(path).st_mtime_ns)
    return state


def read_text(path):
    with open(path, "rb") as f:
        return f.read().decode()


def gam_lines(folder, k, name="survey"):
    """Per cell: (number, frequency, the K scores as printed)."""
    cells = []
    for line in read_text(os.path.join(folder, name + ".gam")).split("\r\n"):
        if not line:
            continue
        scores = [line[len(line) - 10 * (k - t):len(line) - 10 * (k - t - 1)].strip() for t in range(k)]
        cells.append((int(line[0:5]), int(line[6:11]), scores))
    return cells


def lam_lines(folder, name="survey"):
    return [line.split() for line in read_text(os.path.join(folder, name + ".lam")).split("\r\n") if line]


def data_records(folder, name="survey.dat"):
    return [line.split() for line in read_text(os.path.join(folder, name)).splitlines() if line.strip()]


def csv_rows(path):
    text = read_text(path)
    assert "\r" not in text, path
    return list(csv.reader(io.StringIO(text)))


def page_charts(path):
    html = read_text(path)
    found = re.search(r'<script type="application/json" id="qum-charts">(.*?)</script>', html, re.S)
    return json.loads(found.group(1))


class RunReport(unittest.TestCase):
    """One run reported: every figure traced back to the run's files."""

    @classmethod
    def setUpClass(cls):
        cls.folder = survey_run("run")
        cls.before = snapshot(cls.folder)
        cls.done = report(cls.folder, "survey.ctl")
        cls.after = snapshot(cls.folder)

    def test_writes_the_four_files_and_touches_no_file_of_the_run(self):
        self.assertEqual(self.done.returncode, 0, self.done.stderr)
        self.assertEqual(self.done.stdout.split(), OUTPUTS)
        self.assertEqual(self.done.stderr, "")
        self.assertEqual(sorted(self.after), sorted(list(self.before) + OUTPUTS))
        for name, state in self.before.items():
            self.assertEqual(self.after[name], state, name)

    def test_scores_csv_has_one_row_per_record_in_data_order_agreeing_with_cel_and_gam(self):
        meta = json.loads(read_text(os.path.join(self.folder, "survey.json")))
        k = meta["settings"]["profiles"]
        file_type = [t["file_type"] for t in meta["pure_types"]]
        rows = csv_rows(os.path.join(self.folder, "survey.scores.csv"))
        names = ["Q1", "Q2", "Q3", "Q4", "Q5", "Q6", "Q7", "Q8", "REGION"]
        self.assertEqual(rows[0], ["key", "cell"] + names + ["score_%d" % (t + 1) for t in range(k)] + ["dominant"])
        records = data_records(self.folder)
        self.assertEqual(len(rows) - 1, len(records))
        cel = {line[:10].rstrip(): int(line[11:]) for line in read_text(os.path.join(self.folder, "survey.cel")).split("\r\n") if line}
        gam = {number: scores for number, _, scores in gam_lines(self.folder, k)}
        for row, record in zip(rows[1:], records):
            self.assertEqual(row[0], record[0])
            self.assertEqual(int(row[1]), cel[record[0]])
            self.assertEqual(row[2:2 + len(names)], record[1:])
            scores = row[2 + len(names):2 + len(names) + k]
            self.assertEqual(scores, [gam[int(row[1])][f - 1] for f in file_type])
            values = [float(s) for s in scores]
            self.assertEqual(int(row[-1]), values.index(max(values)) + 1)
        dominant = [row[-1] for row in rows[1:]]
        self.assertEqual([t["dominant_share"] for t in meta["pure_types"]],
                         [dominant.count(str(t + 1)) / len(records) for t in range(k)])

    def test_probabilities_csv_agrees_with_lam_and_the_data(self):
        meta = json.loads(read_text(os.path.join(self.folder, "survey.json")))
        k = meta["settings"]["profiles"]
        lam = lam_lines(self.folder)
        records = data_records(self.folder)
        rows = csv_rows(os.path.join(self.folder, "survey.probabilities.csv"))
        self.assertEqual(rows[0], ["type", "variable", "code", "probability", "marginal_share"])
        variables = ["Q%d" % (j + 1) for j in range(8)]
        seen = 0
        for row in rows[1:]:
            t, j = int(row[0]) - 1, variables.index(row[1])
            column = [int(r[1 + j]) for r in records]
            level = int(row[2]) - min(column)
            file_t = meta["pure_types"][t]["file_type"] - 1
            self.assertEqual(row[3], lam[j * k + file_t][level])
            self.assertAlmostEqual(float(row[4]), column.count(int(row[2])) / len(records), places=6)
            seen += 1
        self.assertEqual(seen, sum(len(line) for line in lam))

    def test_json_holds_the_fit_in_canonical_order(self):
        meta = json.loads(read_text(os.path.join(self.folder, "survey.json")))
        k = meta["settings"]["profiles"]
        log = read_text(os.path.join(self.folder, "survey.log"))
        final = re.search(r"Final log-likelihood is (\S+)\s*\.", log).group(1)
        self.assertEqual(meta["fit"]["final_log_likelihood"], float(final))
        self.assertEqual(len(meta["iterations"]), len(re.findall(r"^ +fit_[GP]_[01] ", log, re.M)))
        self.assertEqual(meta["fit"]["end"], "converged")
        self.assertEqual(len(meta["records"]), 400)
        # The marginal likelihood: exact here, one alpha per pure type, BIC
        # on K x sum(observed levels - 1) + K parameters and the 400 records,
        # and shown on the page.
        marginal = meta["marginal"]
        self.assertTrue(marginal["exact"])
        self.assertEqual(marginal["standard_error"], 0)
        self.assertEqual(len(marginal["alpha"]), k)
        self.assertTrue(all(a > 0 for a in marginal["alpha"]))
        free = sum(len([level for level in v["levels"] if level["records"] > 0]) - 1
                   for v in meta["variables"] if v["role"] == "internal")
        self.assertEqual(marginal["parameters"], k * free + k)
        self.assertAlmostEqual(marginal["bic"], -2 * marginal["log_likelihood"] + marginal["parameters"] * math.log(400),
                               places=6)
        page = read_text(os.path.join(self.folder, "survey.html"))
        self.assertIn("<th>marginal log-likelihood</th><td>%.4f (exact)</td>" % marginal["log_likelihood"], page)
        self.assertIn("<th>BIC on the marginal likelihood</th><td>%.4f " % marginal["bic"], page)
        gam = gam_lines(self.folder, k)
        means = [sum(freq * float(s[t]) for _, freq, s in gam) / 400 for t in range(k)]
        types = meta["pure_types"]
        self.assertEqual(sorted(t["file_type"] for t in types), list(range(1, k + 1)))
        for t in types:
            self.assertAlmostEqual(t["mean_score"], means[t["file_type"] - 1], places=12)
            # Records by score in bins of 0.05, each cell counted as often as it has records.
            bins = [0] * 20
            for _, freq, scores in gam:
                bins[min(int(round(float(scores[t["file_type"] - 1]) * 10000)) // 500, 19)] += freq
            self.assertEqual([b["records"] for b in t["histogram"]], bins)
        self.assertEqual([t["mean_score"] for t in types], sorted((t["mean_score"] for t in types), reverse=True))
        self.assertAlmostEqual(sum(t["dominant_share"] for t in types), 1.0)
        for name in ("survey.json", "survey.html"):
            self.assertNotIn("\r", read_text(os.path.join(self.folder, name)))


class Names(unittest.TestCase):
    """The files are found, and written, by qum's own naming rule: a control
    file in a folder with a dot, a long name part in capitals."""

    def test_a_control_file_in_another_folder(self):
        top = fresh_dir("names")
        folder = os.path.join(top, "runs.v1")
        os.makedirs(folder)
        for f in SURVEY:
            shutil.copy(os.path.join(ARGS.source, "examples", f), folder)
        with open(os.path.join(folder, "survey.ctl")) as f:
            text = f.read().replace("survey.dat", "runs.v1/survey.dat").replace("survey_start.lam", "runs.v1/survey_start.lam")
        with open(os.path.join(folder, "Survey_Study_K3.CTL"), "w") as f:
            f.write(text)
        run_qum(top, "runs.v1/Survey_Study_K3.CTL")
        self.assertTrue(os.path.exists(os.path.join(folder, "survey_study_k3.log")))
        done = report(top, "runs.v1/Survey_Study_K3.CTL")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stdout.split(), ["runs.v1/Survey_Study_K3" + name[len("survey"):] for name in OUTPUTS])
        meta = json.loads(read_text(os.path.join(folder, "Survey_Study_K3.json")))
        self.assertEqual(meta["files"]["log"], "runs.v1/survey_study_k3.log")
        self.assertEqual(meta["files"]["scores"], "runs.v1/Survey_Study_K3.gam")


class AwkwardStudy(unittest.TestCase):
    """Keys that CSV must quote, codes of two digits and -1 (which run into
    each other in the score file), an external variable with more levels
    than any internal one, records in an order the sort moves about, and a
    cancelled fit."""

    def test_every_record_reads_back_through_csv(self):
        folder = fresh_dir("awkward")
        generator = random.Random(7)
        keys, lines = [], []
        for r in range(60):
            key = ['A"%d' % r, "B'%d" % r, "k%d" % r][r % 3]
            x = generator.choice([1, 2, 10])
            y = generator.choice([-1, 1, 2])
            z = generator.randint(0, 12)
            keys.append(key)
            lines.append("%s %d %d %d" % (key, x, y, z))
        with open(os.path.join(folder, "odd.dat"), "w") as f:
            f.write("\n".join(lines) + "\n")
        with open(os.path.join(folder, "odd.ctl"), "w") as f:
            f.write("INFILE odd.dat; INPUT ID X Y Z; INTERNAL X Y; EXTERNAL Z; PROFILES 2; INLAMBDA start.lam;\n")
        with open(os.path.join(folder, "start.lam"), "w") as f:
            f.write("0.9 " * 10 + "\n" + "0.1 " * 10 + "\n" + "0.5 0.2 0.3\n0.1 0.3 0.6\n")
        run_qum(folder, "odd.ctl")
        self.assertIn("10-1", read_text(os.path.join(folder, "odd.gam")))
        done = report(folder, "odd.ctl")
        self.assertEqual(done.returncode, 0, done.stderr)
        rows = csv_rows(os.path.join(folder, "odd.scores.csv"))
        self.assertEqual(rows[0], ["key", "cell", "X", "Y", "Z", "score_1", "score_2", "dominant"])
        self.assertEqual([row[0] for row in rows[1:]], keys)
        self.assertEqual([" ".join(row[0:1] + row[2:5]) for row in rows[1:]], lines)
        cel = {line[:10].rstrip(): int(line[11:]) for line in read_text(os.path.join(folder, "odd.cel")).split("\r\n") if line}
        self.assertEqual([int(row[1]) for row in rows[1:]], [cel[k] for k in keys])
        meta = json.loads(read_text(os.path.join(folder, "odd.json")))
        self.assertEqual([v["levels"][0]["code"] for v in meta["variables"]], [1, -1, 0])
        self.assertEqual(len(meta["variables"][0]["levels"]), 10)
        # Levels no record has (codes 3 to 9 of X) are never marked; the others
        # are marked by the rule, checked here from the printed numbers.
        for t in meta["pure_types"]:
            for variable in t["profile"]:
                for level in variable["levels"]:
                    p, share = float(level["probability"]), level["marginal_share"]
                    self.assertEqual(level["marked"], p > 0 and p >= 1.2 * share, (variable["variable"], level))
            self.assertFalse(any(level["marked"] for level in t["profile"][0]["levels"][2:9]))

        # The same run, had it been cancelled: the log says so, the report too.
        log = os.path.join(folder, "odd.log")
        with open(log, "rb") as f:
            text = f.read()
        at = text.index(b"Final log-likelihood")
        with open(log, "wb") as f:
            f.write(text[:at] + b"*cancelled*\r\n\r\n" + text[at:])
        self.assertEqual(report(folder, "odd.ctl").returncode, 0)
        meta = json.loads(read_text(os.path.join(folder, "odd.json")))
        self.assertEqual(meta["fit"]["end"], "cancelled")
        self.assertIn("<th>fit</th><td>cancelled</td>", read_text(os.path.join(folder, "odd.html")))


class IdenticalTypes(unittest.TestCase):
    """Starts that leave pure types as they began: the report warns, in its
    own numbers and the files'."""

    CASES = [
        ("INLAMBDA DEFAULT;", "pure types 1, 2 and 3 (file types 1, 2 and 3) are identical"),
        # Pure type 1 of the files starts apart; types 2 and 3 stay equal,
        # with the higher mean score, so they come first.
        ("INLAMBDA PURE1;", "pure types 1 and 2 (file types 2 and 3) are identical"),
    ]

    def test_identical_types_are_warned_of_on_the_page_and_in_json(self):
        for start, warning in self.CASES:
            with self.subTest(start):
                folder = survey_run("identical", lambda text: text.replace("INLAMBDA survey_start.lam;", start))
                done = report(folder, "survey.ctl")
                self.assertEqual(done.returncode, 0, done.stderr)
                meta = json.loads(read_text(os.path.join(folder, "survey.json")))
                self.assertEqual(meta["warnings"], [warning + ": start from a file, RANDOM, or use several starts"])
                self.assertIn("Warning: " + warning, read_text(os.path.join(folder, "survey.html")))


def many_types(k):
    """The survey change that fits k pure types on two of its items (so the
    fit and its marginal likelihood stay quick at any k)."""
    return lambda text: (text.replace("INTERNAL Q1 Q2 Q3 Q4 Q5 Q6 Q7 Q8;", "INTERNAL Q1 Q2;")
                         .replace("PROFILES 3;", "PROFILES %d;" % k)
                         .replace("INLAMBDA survey_start.lam;", "INLAMBDA RANDOM;\nSEED 3;"))


class ManyPureTypes(unittest.TestCase):
    """Past 50 pure types the page's charts draw the first 50 in the report's
    order and the page says so; the CSV and JSON files keep every type. At
    K = 51 exactly one type is left out of the charts."""

    def test_the_charts_draw_the_first_50_pure_types_and_the_files_all(self):
        folder = survey_run("types51", many_types(51))
        done = report(folder, "survey.ctl")
        self.assertEqual(done.returncode, 0, done.stderr)
        meta = json.loads(read_text(os.path.join(folder, "survey.json")))
        self.assertEqual([t["type"] for t in meta["pure_types"]], list(range(1, 52)))
        labels = ["%d (file %d)" % (t["type"], t["file_type"]) for t in meta["pure_types"][:50]]
        note = ("K = 51: the charts below show pure types 1 to 50 (by mean score) only; every pure type is in "
                "the CSV and JSON files.")
        self.assertTrue(note in read_text(os.path.join(folder, "survey.html")), "the page does not say: " + note)
        charts = {chart["id"]: chart["view"] for chart in page_charts(os.path.join(folder, "survey.html"))}
        heat = charts["profiles"]["hconcat"][0]["data"]["values"]
        rows = [c["row"] for c in heat[::50]]
        self.assertEqual(len(rows), sum(len(v["levels"]) for v in meta["variables"] if v["role"] == "internal"))
        self.assertEqual([c["type"] for c in heat], labels * len(rows))
        self.assertEqual([b["type"] for b in charts["histograms"]["data"]["values"][::20]], labels)
        self.assertEqual([m["type"] for m in charts["membership"]["data"]["values"]], labels)
        # Every type in the files.
        probabilities = csv_rows(os.path.join(folder, "survey.probabilities.csv"))[1:]
        self.assertEqual(sorted({int(row[0]) for row in probabilities}), list(range(1, 52)))
        header = csv_rows(os.path.join(folder, "survey.scores.csv"))[0]
        self.assertEqual([h for h in header if h.startswith("score_")], ["score_%d" % t for t in range(1, 52)])


class MissingAnswers(unittest.TestCase):
    """The survey with answers removed (empty fields) and some turned into a
    "don't know" 9, fitted with MISSING -1 9: the report leaves the missing
    codes out of the levels, gives each level's share among the records that
    answer its variable, each variable's missing share, empty fields in the
    scores CSV, and names the codes on the page."""

    @classmethod
    def setUpClass(cls):
        rng = random.Random(5)
        lines = []
        for record in data_records(os.path.join(ARGS.source, "examples")):
            values = record[1:]
            share = rng.random() ** 2 * 0.5
            for j in range(8):  # the internal items; REGION stays
                u = rng.random()
                if u < share * 0.7:
                    values[j] = ""
                elif u < share:
                    values[j] = "9"
            lines.append(",".join([record[0]] + values))
        cls.records = [line.split(",") for line in lines]
        cls.folder, _ = survey_as_csv("missing", lines, lambda text: text.replace("INFILE survey.csv;",
                                                                                "INFILE survey.csv;\nMISSING -1 9;"))
        run_qum(cls.folder)
        cls.done = report(cls.folder, "survey.ctl")
        cls.meta = json.loads(read_text(os.path.join(cls.folder, "survey.json")))

    def answered(self, j):
        return [int(r[1 + j]) for r in self.records if r[1 + j] not in ("", "9")]

    def test_scores_csv_has_empty_fields_for_missing_answers(self):
        self.assertEqual(self.done.returncode, 0, self.done.stderr)
        rows = csv_rows(os.path.join(self.folder, "survey.scores.csv"))
        self.assertEqual(len(rows) - 1, len(self.records))
        for row, record in zip(rows[1:], self.records):
            self.assertEqual(row[2:11], ["" if v in ("", "9") else v for v in record[1:]])

    def test_levels_and_shares_are_those_of_the_answered_records(self):
        self.assertEqual(self.meta["settings"]["missing_codes"], [-1, 9])
        rows = csv_rows(os.path.join(self.folder, "survey.probabilities.csv"))
        variables = ["Q%d" % (j + 1) for j in range(8)]
        for row in rows[1:]:
            column = self.answered(variables.index(row[1]))
            self.assertIn(int(row[2]), range(min(column), max(column) + 1))
            self.assertAlmostEqual(float(row[4]), column.count(int(row[2])) / len(column), places=6)
        for j, v in enumerate(self.meta["variables"][:8]):
            missing = len(self.records) - len(self.answered(j))
            self.assertGreater(missing, 0)
            self.assertEqual((v["missing_records"], v["missing_share"]), (missing, missing / len(self.records)))
            self.assertEqual([level["code"] for level in v["levels"]][-1], max(self.answered(j)))
        self.assertEqual(self.meta["variables"][8]["missing_records"], 0)
        first = self.meta["records"][0]
        for j, name in enumerate(variables):
            value = self.records[0][1 + j]
            self.assertEqual(first["codes"][name], None if value in ("", "9") else int(value))

    def test_marginal_likelihood_leaves_the_missing_answers_out(self):
        # Recomputed here as a Polya urn over the answered items of every
        # record, from the probabilities CSV and the report's alpha.
        marginal = self.meta["marginal"]
        alpha = marginal["alpha"]
        k, a0 = len(alpha), sum(alpha)
        probability = {}
        for row in csv_rows(os.path.join(self.folder, "survey.probabilities.csv"))[1:]:
            probability[(int(row[0]) - 1, row[1], int(row[2]))] = float(row[3])
        total = 0.0
        for record in self.records:
            answers = [("Q%d" % (j + 1), int(v)) for j, v in enumerate(record[1:9]) if v not in ("", "9")]
            states = {(0,) * k: 1.0}
            for j, (name, code) in enumerate(answers):
                after = {}
                for n, value in states.items():
                    for t in range(k):
                        m = n[:t] + (n[t] + 1,) + n[t + 1:]
                        after[m] = after.get(m, 0.0) + value * probability[(t, name, code)] * (alpha[t] + n[t]) / (a0 + j)
                states = after
            total += math.log(sum(states.values()))
        self.assertTrue(marginal["exact"])
        self.assertAlmostEqual(marginal["log_likelihood"], total, places=2)

    def test_the_page_names_the_missing_codes(self):
        html = read_text(os.path.join(self.folder, "survey.html"))
        self.assertIn("Missing answers (MISSING codes -1, 9) are left out of the fit", html)
        share = 100.0 * self.meta["variables"][0]["missing_share"]
        self.assertIn("<tr><td>Q1</td><td>%.1f%% (%d records)</td></tr>" % (share, self.meta["variables"][0]["missing_records"]),
                      html)


class ExportWithLongKeys(unittest.TestCase):
    """The survey as R's write.csv writes it, with row names longer than the
    cell file's 10 characters, and a SEED: qum warns that cut keys collide;
    the scores CSV carries each whole key, unquoted, beside its cell, and the
    JSON settings carry the seed and the statements."""

    @classmethod
    def setUpClass(cls):
        records = data_records(os.path.join(ARGS.source, "examples"))
        names = ["Q%d" % (j + 1) for j in range(8)] + ["REGION"]
        lines = [",".join(['""'] + ['"%s"' % n for n in names])]
        for record in records:
            lines.append(",".join(['"respondent_%s"' % record[0]] + record[1:]))
        cls.keys = ["respondent_" + record[0] for record in records]
        cls.folder, cls.control = survey_as_csv("long-keys", lines,
                                                lambda text: text.replace("PROFILES 3;", "PROFILES 3;\nSEED 17;"))
        cls.qum = subprocess.run([ARGS.qum, "survey.ctl"], cwd=cls.folder, capture_output=True, text=True, timeout=60)
        cls.done = report(cls.folder, "survey.ctl")
        cls.meta = json.loads(read_text(os.path.join(cls.folder, "survey.json")))

    def test_qum_warns_that_cut_keys_collide(self):
        self.assertEqual(self.qum.returncode, 0, self.qum.stdout)
        self.assertEqual(self.qum.stderr, "Warning: 400 records of survey.csv share a case key cut to 10 characters; "
                                          "qum-report's CSV files carry the whole keys\n")

    def test_scores_csv_carries_whole_keys_beside_their_cells(self):
        self.assertEqual(self.done.returncode, 0, self.done.stderr)
        text = read_text(os.path.join(self.folder, "survey.scores.csv"))
        rows = csv_rows(os.path.join(self.folder, "survey.scores.csv"))
        self.assertEqual([row[0] for row in rows[1:]], self.keys)
        self.assertNotIn('"', text)
        cells = [int(line[11:]) for line in read_text(os.path.join(self.folder, "survey.cel")).split("\r\n") if line]
        self.assertEqual(sorted(int(row[1]) for row in rows[1:]), cells)

    def test_json_settings_carry_the_seed_and_the_statements(self):
        settings = self.meta["settings"]
        self.assertEqual(settings["seed"], 17)
        self.assertEqual(settings["inputs"], ["Q%d" % (j + 1) for j in range(8)] + ["REGION"])
        self.assertEqual(settings["internal"], ["Q%d" % (j + 1) for j in range(8)])
        self.assertEqual(settings["external"], ["REGION"])
        self.assertEqual((settings["tolerance"], settings["iterations"]), (None, None))
        self.assertEqual(settings["control_lines"], [line.rstrip() for line in self.control.splitlines()])
        self.assertEqual(self.meta["records"][0]["key"], self.keys[0])


class EchoIsNotTheRun(unittest.TestCase):
    """Lines of the control file that look like the run's own are its echo:
    the report reads only what the run logged after it."""

    def test_a_comment_that_looks_like_the_runs_lines(self):
        folder = survey_run("echo", lambda text: "/* Notes from an earlier run of this study:\n"
                            "12 records read from old.dat.\n"
                            "   fit_P_1    6.002     -1452.72058       0.0000033\n*/\n" + text)
        done = report(folder, "survey.ctl")
        self.assertEqual(done.returncode, 0, done.stderr)
        meta = json.loads(read_text(os.path.join(folder, "survey.json")))
        self.assertEqual((meta["fit"]["records"], meta["fit"]["cells"]), (400, 362))
        self.assertNotIn(-1452.72058, [line["log_likelihood"] for line in meta["iterations"]])

    def test_nothing_fitted_is_one_outer_iteration(self):
        folder = survey_run("nofit", lambda text: text.replace(
            "INLAMBDA survey_start.lam;", "INLAMBDA survey_start.lam NOFIT;\nINGAMMA DEFAULT NOFIT;"))
        done = report(folder, "survey.ctl")
        self.assertEqual(done.returncode, 0, done.stderr)
        meta = json.loads(read_text(os.path.join(folder, "survey.json")))
        self.assertEqual((meta["fit"]["outer_iterations"], meta["fit"]["end"]), (1, "converged"))


class CanonicalOrder(unittest.TestCase):
    """The same run with its pure types renumbered by hand reports the same."""

    def test_permuted_types_give_the_same_files_and_page_data(self):
        first = survey_run("canonical")
        self.assertEqual(report(first, "survey.ctl").returncode, 0)
        k = 3
        for permutation in ([2, 0, 1], [1, 0, 2]):
            second = fresh_dir("canonical-%d%d%d" % tuple(permutation))
            for name in os.listdir(first):
                if name not in OUTPUTS:
                    shutil.copy(os.path.join(first, name), second)
            # Scores: the last K fields of 10 columns, reordered.
            lines = []
            for line in read_text(os.path.join(first, "survey.gam")).split("\r\n")[:-1]:
                head, fields = line[:-10 * k], [line[len(line) - 10 * (k - t):][:10] for t in range(k)]
                lines.append(head + "".join(fields[p] for p in permutation))
            with open(os.path.join(second, "survey.gam"), "wb") as f:
                f.write(("\r\n".join(lines) + "\r\n").encode())
            lam = read_text(os.path.join(first, "survey.lam")).split("\r\n")[:-1]
            blocks = [lam[j:j + k] for j in range(0, len(lam), k)]
            with open(os.path.join(second, "survey.lam"), "wb") as f:
                f.write(("\r\n".join(line for block in blocks for line in (block[p] for p in permutation)) + "\r\n").encode())
            # The log's final probability table, whose columns the report
            # holds the probability file to: the same K fields, reordered.
            log = read_text(os.path.join(first, "survey.log")).split("\r\n")
            table = max(i for i, line in enumerate(log) if line == "Pure type probabilities") + 5
            for i in range(table, len(log)):
                if log[i].startswith("Minimum amount"):
                    break
                if log[i] and not log[i].startswith("*"):
                    head = log[i][:-10 * k]
                    fields = [log[i][len(log[i]) - 10 * (k - t):][:10] for t in range(k)]
                    log[i] = head + "".join(fields[p] for p in permutation)
            with open(os.path.join(second, "survey.log"), "wb") as f:
                f.write("\r\n".join(log).encode())
            done = report(second, "survey.ctl")
            self.assertEqual(done.returncode, 0, done.stderr)
            for name in ("survey.scores.csv", "survey.probabilities.csv"):
                self.assertEqual(read_text(os.path.join(first, name)), read_text(os.path.join(second, name)), name)
            a, b = (json.loads(read_text(os.path.join(d, "survey.json"))) for d in (first, second))
            self.assertNotEqual([t["file_type"] for t in a["pure_types"]], [t["file_type"] for t in b["pure_types"]])
            for meta in (a, b):
                for t in meta["pure_types"]:
                    del t["file_type"]
            self.assertEqual(a, b)
            unlabel = lambda charts: json.loads(re.sub(r" \(file \d+\)", "", json.dumps(charts)))
            self.assertEqual(unlabel(page_charts(os.path.join(first, "survey.html"))),
                             unlabel(page_charts(os.path.join(second, "survey.html"))))


ITERATION_LINE = re.compile(r"^ +(fit_[GP]_\d|SQUAREM) +(\d+)\.(\d{3}) +(-?\d+\.\d+) +(\d+\.\d+)\r?$", re.M)


def log_lines(folder, name="survey"):
    """The run's iteration lines as (label, outer, inner, value), from after
    the control file's echo."""
    log = read_text(os.path.join(folder, name + ".log"))
    log = log[log.index("End of control file."):]
    return [(m[1], int(m[2]), int(m[3]), float(m[4])) for m in ITERATION_LINE.finditer(log)]


class FitFacts(unittest.TestCase):
    """How the run fitted, on the page and in the JSON: the updates, the
    acceleration, the tolerance and the iteration limit with where they came
    from; and the convergence by outer iteration, checked against the log's
    own lines: a point per outer iteration, a mark per line whose step was
    undone (fit_G_2, fit_P_0 and fit_P_2 put back a step that ends below
    the value before it), SQUAREM steps at the end of every second one."""

    CASES = [
        ("qum's defaults", "",
         {"updates": "scores Morvath 1974, probabilities Morvath 1974 (lines fit_G_0, fit_P_0)",
          "acceleration": "none", "tolerance": "1e-05 (qum's default)", "iteration limit": "500 (qum's default)"},
         {"score_update": "Morvath 1974", "probability_update": "Morvath 1974", "acceleration": "none",
          "tolerance": 1e-05, "tolerance_from": "default", "iteration_limit": 500, "iteration_limit_from": "default"}),
        ("EM with SQUAREM and limits of its own", "EM;\nACCELERATE;\nTOLERANCE 1e-9;\nITERATIONS 400;\n",
         {"updates": "scores EM, probabilities EM (lines fit_G_2, fit_P_2, SQUAREM)",
          "acceleration": "SQUAREM (ACCELERATE)", "tolerance": "1e-09 (TOLERANCE)",
          "iteration limit": "400 (ITERATIONS)"},
         {"score_update": "EM", "probability_update": "EM", "acceleration": "SQUAREM (ACCELERATE)",
          "tolerance": 1e-09, "tolerance_from": "TOLERANCE", "iteration_limit": 400,
          "iteration_limit_from": "ITERATIONS"}),
        ("the scores held", "INGAMMA RANDOM NOFIT;\nSEED 3;\nLAMBDAFIT EM;\n",
         {"updates": "scores held (NOFIT), probabilities EM (lines fit_P_2)", "acceleration": "none"},
         {"score_update": "held (NOFIT)", "probability_update": "EM"}),
    ]

    def test_the_page_and_json_say_how_the_run_fitted(self):
        for title, statements, rows, facts in self.CASES:
            with self.subTest(title):
                folder = survey_run("facts", lambda t: t.replace("INLAMBDA survey_start.lam;",
                                                                 "INLAMBDA survey_start.lam;\n" + statements))
                done = report(folder, "survey.ctl")
                self.assertEqual(done.returncode, 0, done.stderr)
                page = read_text(os.path.join(folder, "survey.html"))
                for name, value in rows.items():
                    self.assertIn("<tr><th>%s</th><td>%s</td></tr>" % (name, value), page)
                fit = json.loads(read_text(os.path.join(folder, "survey.json")))["fit"]
                for name, value in facts.items():
                    self.assertEqual(fit[name], value, name)
                self.check_convergence(folder, bool(statements))

    def check_convergence(self, folder, monotone):
        meta = json.loads(read_text(os.path.join(folder, "survey.json")))
        fit, points = meta["fit"], meta["convergence"]
        lines = log_lines(folder)
        self.assertEqual(len(meta["iterations"]), len(lines))
        # The value each line leaves, by the rule the README gives.
        standing, undone, kept = fit["initial_log_likelihood"], [], {}
        for label, outer, inner, value in lines:
            if label in ("fit_G_2", "fit_P_0", "fit_P_2") and value < standing:
                undone.append(("%s %d.%03d" % (label, outer, inner), outer + 1, value))
                continue
            standing = value
            kept[outer + 1] = ("%s %d.%03d" % (label, outer, inner), value)
        standing_points = [p for p in points if p["kind"] != "undone (its step put back)"]
        self.assertEqual((standing_points[0]["kind"], standing_points[0]["outer_iterations_done"]), ("start", 0))
        self.assertEqual(standing_points[0]["log_likelihood"], fit["initial_log_likelihood"])
        self.assertEqual([p["outer_iterations_done"] for p in standing_points], list(range(fit["outer_iterations"] + 1)))
        for p in standing_points[1:]:
            self.assertEqual((p["line"], p["log_likelihood"]), kept[p["outer_iterations_done"]])
        self.assertAlmostEqual(standing_points[-1]["log_likelihood"], fit["final_log_likelihood"], places=4)
        if monotone:
            values = [p["log_likelihood"] for p in standing_points]
            self.assertEqual(values, sorted(values))
        self.assertEqual([(p["line"], p["outer_iterations_done"], p["log_likelihood"]) for p in points
                          if p["kind"] == "undone (its step put back)"], undone)
        self.assertEqual(fit["undone_lines"], len(undone))
        # SQUAREM ends every second outer iteration; its step gained when it
        # stands above the value before it.
        squarem = [p for p in standing_points if p["line"].startswith("SQUAREM")]
        self.assertEqual(len(squarem), fit["squarem_steps"])
        for p in squarem:
            self.assertEqual(p["outer_iterations_done"] % 2, 0, p)
        gained = sum(1 for i, (label, _, _, value) in enumerate(lines)
                     if label == "SQUAREM" and value > lines[i - 1][3])
        self.assertEqual(fit["squarem_steps_gained"], gained)
        self.assertEqual(sum(1 for p in squarem if p["kind"] == "SQUAREM step gained"), gained)
        # The page's chart draws these very points.
        chart = [c for c in page_charts(os.path.join(folder, "survey.html")) if c["id"] == "convergence"][0]
        self.assertEqual(len(chart["view"]["data"]["values"]), len(points))


class PlantedSweepReport(unittest.TestCase):
    """The real qum-sweep on the sweep tests' planted study, then qum-report
    on its folder: the replication by the same types and how the starts
    fitted come through to the page and the JSON."""

    def test_a_real_sweep(self):
        top = fresh_dir("planted-sweep")
        for f in ("planted.ctl", "planted.dat"):
            shutil.copy(os.path.join(ARGS.source, "tests", "sweep", f), top)
        sweep = os.path.join(os.path.dirname(ARGS.qum), "qum-sweep")
        done = subprocess.run([sweep, "-k", "2-3", "-n", "4", "-j", "4", "planted.ctl"], cwd=top, capture_output=True,
                              text=True, timeout=300)
        self.assertEqual(done.returncode, 0, done.stderr)
        done = report(top, "planted.sweep")
        self.assertEqual(done.returncode, 0, done.stderr)
        folder = os.path.join(top, "planted.sweep")
        with open(os.path.join(folder, "summary.csv")) as f:
            summary = list(csv.DictReader(f))
        meta = json.loads(read_text(os.path.join(folder, "planted.json")))
        for row, entry in zip(summary, meta["summary"]):
            self.assertEqual(entry["starts_replicating"], int(row["starts_replicating"]))
            self.assertEqual(entry["largest_type_difference"],
                             float(row["largest_type_difference"]) if row["largest_type_difference"] else None)
            self.assertLessEqual(int(row["starts_replicating"]), int(row["starts_within_0.01"]))
        k3 = [row for row in summary if row["k"] == "3"][0]
        self.assertGreaterEqual(int(k3["starts_replicating"]), 2)
        self.assertIn("best start replicated %s of 4" % k3["starts_replicating"], meta["choice"]["sentence"])
        page = read_text(os.path.join(folder, "planted.html"))
        self.assertIn("Every start fitted with scores EM, probabilities EM, acceleration SQUAREM, tolerance 1e-13, "
                      "iteration limit 20000.", page)
        self.assertIn("no probability differs by more than 0.02", page)
        for fit in meta["fits"]:
            facts = fit["fit"]["fit"]
            self.assertEqual((facts["score_update"], facts["acceleration"], facts["tolerance"], facts["iteration_limit"]),
                             ("EM", "SQUAREM (ACCELERATE)", 1e-13, 20000))
        self.assertEqual(page.count("<tr><th>tolerance</th><td>1e-13 (TOLERANCE)</td></tr>"), 2)


def edit_data(folder):
    lines = read_text(os.path.join(folder, "survey.dat")).splitlines(True)
    fields = lines[9].split(" ")
    fields[3] = "1" if fields[3] != "1" else "2"
    lines[9] = " ".join(fields)
    with open(os.path.join(folder, "survey.dat"), "w") as f:
        f.write("".join(lines))


def drop_last_record(folder):
    lines = read_text(os.path.join(folder, "survey.dat")).splitlines(True)
    with open(os.path.join(folder, "survey.dat"), "w") as f:
        f.write("".join(lines[:-1]))


def rewrite(name, change):
    def edit(folder):
        path = os.path.join(folder, name)
        with open(path, "rb") as f:
            text = f.read()
        with open(path, "wb") as f:
            f.write(change(text))
    return edit


def remove(name):
    return lambda folder: os.remove(os.path.join(folder, name))


class Refusals(unittest.TestCase):
    """Runs that cannot be reported: status 1, the reason naming its file on
    standard error, no file written and none of the run's changed."""

    CASES = [
        ("a changed code", edit_data, ["survey.dat: the data changed since the run", "survey.cel at line"]),
        ("a record fewer", drop_last_record, ["survey.dat: the data changed since the run"]),
        ("no score file", remove("survey.gam"), ["survey.gam: cannot be read"]),
        ("a probability line cut", rewrite("survey.lam", lambda t: t[:-12] + b"\r\n"),
         ["survey.lam: line 24 holds 1 numbers, not 2"]),
        ("a score that is no number", rewrite("survey.gam", lambda t: t.replace(b"    0.0000", b"      -nan", 1)),
         ['survey.gam: line', 'holds "-nan" where a number belongs']),
        ("an unfinished run's log", rewrite("survey.log", lambda t: t[:t.index(b"Final log-likelihood")]),
         ["survey.log: the run did not finish"]),
        ("a value that is no code", rewrite("survey.dat", lambda t: t.replace(b"R0010 1 1 2", b"R0010 1 1 x", 1)),
         ['qum-report: survey.dat: Value "x" of Q3 in line 10 of survey.dat is not a code from -128 to 127.\n',
          "qum-report: survey.dat: Fatal error(s) found in input data file.\n"]),
        ("no data file", remove("survey.dat"), ["qum-report: survey.dat: Error opening input data file."]),
        ("a control file fault", rewrite("survey.ctl", lambda t: t.replace(b"INTERNAL Q1", b"INTERNAL PARTY Q1")),
         ["qum-report: survey.ctl:7: INTERNAL variable PARTY not found.\n",
          "qum-report: survey.ctl: Fatal error(s) found in control file.\n"]),
    ]

    def test_each_fault_is_refused(self):
        pristine = survey_run("refusals")
        for title, make_fault, messages in self.CASES:
            with self.subTest(title):
                folder = fresh_dir("refusal")
                for name in os.listdir(pristine):
                    shutil.copy(os.path.join(pristine, name), folder)
                make_fault(folder)
                before = snapshot(folder)
                done = report(folder, "survey.ctl")
                self.assertEqual(done.returncode, 1, done.stderr)
                for message in messages:
                    self.assertIn(message, done.stderr)
                self.assertEqual(done.stdout, "")
                self.assertEqual(snapshot(folder), before)

    def test_output_folder(self):
        folder = survey_run("output")
        os.makedirs(os.path.join(folder, "out"))
        done = report(folder, "-o", "out", "survey.ctl")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stdout.split(), [os.path.join("out", name) for name in OUTPUTS])
        self.assertEqual(sorted(os.listdir(os.path.join(folder, "out"))), sorted(OUTPUTS))
        self.assertFalse(any(os.path.exists(os.path.join(folder, name)) for name in OUTPUTS))
        done = report(folder, "-o", "missing", "survey.ctl")
        self.assertEqual((done.returncode, done.stderr), (2, "qum-report: missing: no such folder\n"))

    def test_wrong_command_lines(self):
        folder = fresh_dir("usage")
        self.assertEqual(report(folder).returncode, 2)
        self.assertEqual(report(folder, "a.ctl", "--no-such-option").returncode, 2)
        done = report(folder, "--help")
        self.assertEqual(done.returncode, 0)
        for option in ("--output", "--version", "study", "Exit status"):
            self.assertIn(option, done.stdout)
        done = report(folder, "--version")
        self.assertEqual(done.returncode, 0)
        self.assertRegex(done.stdout, r"^qum-report [^\n]+\n$")


class Outputs(unittest.TestCase):
    """The report's own files: written through temporaries created new, so a
    temporary left as a link never has its target written; and as one set,
    so that a full disk leaves the earlier four files, never a new page
    beside older CSV and JSON files, and says which file and why."""

    def test_a_temporary_that_is_a_link_is_replaced(self):
        folder = survey_run("links")
        precious = os.path.join(ARGS.work, "precious")
        with open(precious, "w") as f:
            f.write("the user's own file\n")
        for name in OUTPUTS:
            os.symlink(precious, os.path.join(folder, name + ".tmp"))
        done = report(folder, "survey.ctl")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(read_text(precious), "the user's own file\n")
        for name in OUTPUTS:
            self.assertFalse(os.path.islink(os.path.join(folder, name)))
            self.assertFalse(os.path.lexists(os.path.join(folder, name + ".tmp")))

    def test_a_full_disk_leaves_the_earlier_set(self):
        if os.geteuid() != 0:
            self.skipTest("mounting a tmpfs needs root")
        run = survey_run("full")
        done = report(run, "survey.ctl")
        self.assertEqual(done.returncode, 0, done.stderr)
        new = {name: read_text(os.path.join(run, name)) for name in OUTPUTS}
        size = sum(os.path.getsize(os.path.join(run, name)) for name in OUTPUTS)
        mount = fresh_dir("full-disk")
        total = size + len(RUN_FILES) * 65536 + 4 * 1048576
        if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%d" % total, "tmpfs", mount]).returncode != 0:
            self.skipTest("cannot mount a tmpfs here")
        try:
            for name in RUN_FILES:
                shutil.copy(os.path.join(run, name), mount)
            filler = os.path.join(mount, "filler")
            for step in range(14):
                with self.subTest(step=step):
                    for name in OUTPUTS:
                        with open(os.path.join(mount, name), "w") as f:
                            f.write("earlier " + name)
                    if os.path.exists(filler):
                        os.remove(filler)
                    free = os.statvfs(mount).f_bavail * os.statvfs(mount).f_frsize
                    leave = size * step // 12
                    with open(filler, "wb") as f:
                        f.write(b"\0" * max(0, free - leave))
                    done = report(mount, "survey.ctl")
                    found = {name: read_text(os.path.join(mount, name)) for name in OUTPUTS}
                    if done.returncode == 0:
                        self.assertEqual(found, new)
                    else:
                        self.assertEqual(found, {name: "earlier " + name for name in OUTPUTS})
                        self.assertRegex(done.stderr, r"cannot be written: No space left on device\n$")
                    self.assertEqual([n for n in os.listdir(mount) if n.endswith(".tmp") and n != "scratch.tmp"], [])
        finally:
            subprocess.run(["umount", mount])


class SweepReport(unittest.TestCase):
    """A sweep folder as qum-sweep lays it out, made by hand: K = 2 and 3,
    two starts each, every start a real run of qum in its own folder."""

    def test_reports_the_k_comparison_and_the_best_start_of_each_k(self):
        top = fresh_dir("sweep")
        shutil.copy(os.path.join(ARGS.source, "examples", "survey.dat"), top)
        control = read_text(os.path.join(ARGS.source, "examples", "survey.ctl"))
        sweep = os.path.join(top, "study.sweep")
        generator = random.Random(15)
        starts = []
        for k in (2, 3):
            for s in (1, 2):
                folder = os.path.join(sweep, "k%d" % k, "s%02d" % s)
                os.makedirs(folder)
                text = control.replace("INFILE survey.dat", "INFILE ../../../survey.dat")
                text = text.replace("PROFILES 3", "PROFILES %d" % k).replace("survey_start.lam", "start.lam")
                with open(os.path.join(folder, "study.ctl"), "w") as f:
                    f.write(text)
                with open(os.path.join(folder, "start.lam"), "w") as f:
                    for levels in (2, 2, 3, 3, 4, 2, 3, 2):
                        for _ in range(k):
                            f.write("".join("%10.4f" % generator.uniform(0.1, 1) for _ in range(levels)) + "\n")
                run_qum(folder, "study.ctl")
                log = read_text(os.path.join(folder, "study.log"))
                ll = re.search(r"Final log-likelihood is (\S+)\s*\.", log).group(1)
                starts.append((k, s, ll, "k%d/s%02d" % (k, s)))
        with open(os.path.join(sweep, "starts.csv"), "w", newline="") as f:
            f.write("k,start,seed,log_likelihood,outer_iterations,status,reason,seconds,folder,"
                    "marginal_log_likelihood,marginal_standard_error,marginal_bic,type_difference,score_update,"
                    "probability_update,acceleration,tolerance,iteration_limit\n")
            fitted = "Morvath 1974,Morvath 1974,none,1e-05,500"
            for k, s, ll, folder in starts:
                f.write("%d,%d,15,%s,10,converged,,0.1,%s,,,,,%s\n" % (k, s, ll, folder, fitted))
            f.write('4,1,15,,,failed,"qum ended with status 1, saying ""Error opening input lambda file.""",0.0,k4/s01,'
                    ',,,,%s\n' % fitted)
        best = {}
        with open(os.path.join(sweep, "summary.csv"), "w", newline="") as f:
            f.write("k,records,cells,best_log_likelihood,best_start,starts_within_0.01,starts_finished,parameters,"
                    "marginal_log_likelihood,marginal_standard_error,alpha,marginal_aic,marginal_bic,replicated,"
                    "chosen,largest_type_difference,starts_replicating,score_update,probability_update,acceleration,"
                    "tolerance,iteration_limit\n")
            # Marginal values made up for the page: K = 3 has the lower BIC.
            marginal = {2: (-3000.0, 0.25, "0.5000 0.6000"), 3: (-2900.0, 0.5, "0.4000 0.3000 0.2000")}
            for k in (2, 3):
                mine = [(float(ll), s) for kk, s, ll, _ in starts if kk == k]
                ll, s = max(mine)
                best[k] = (ll, s)
                within = sum(1 for v, _ in mine if ll - v <= 0.01)
                p = k * 14 + k
                m, se, alpha = marginal[k]
                # Every start within 0.01 is taken to have found the same types.
                f.write("%d,400,362,%.4f,%d,%d,2,%d,%.4f,%.4f,%s,%.4f,%.4f,%s,%s,%s,%d,%s\n" % (
                    k, ll, s, within, p, m, se, alpha, -2 * m + 2 * p, -2 * m + p * 5.991464547107982,
                    "yes" if within >= 2 else "not replicated", "yes" if k == 3 else "",
                    "0.0000" if within >= 2 else "", within, fitted))
            # K = 4: its one start failed, so there is no fit to show.
            f.write("4,400,362,,,0,0,60,,,,,,not replicated,,,0,%s\n" % fitted)
        os.makedirs(os.path.join(sweep, "best"))
        for k, (_, s) in best.items():
            os.symlink("../k%d/s%02d" % (k, s), os.path.join(sweep, "best", "k%d" % k))
        before = snapshot(os.path.join(sweep, "k2", "s01"))

        done = report(top, "study.sweep")
        self.assertEqual(done.returncode, 0, done.stderr)
        names = ["study.html", "study.json", "study.k2.scores.csv", "study.k2.probabilities.csv",
                 "study.k3.scores.csv", "study.k3.probabilities.csv"]
        self.assertEqual(done.stdout.split(), [os.path.join("study.sweep", n) for n in names])
        self.assertEqual(snapshot(os.path.join(sweep, "k2", "s01")), before)
        meta = json.loads(read_text(os.path.join(sweep, "study.json")))
        with open(os.path.join(sweep, "summary.csv")) as f:
            written = list(csv.DictReader(f))
        self.assertEqual([(row["k"], row["best_log_likelihood"], row["starts_within_0.01"], row["replicated"])
                          for row in meta["summary"]],
                         [(int(row["k"]), float(row["best_log_likelihood"]) if row["best_log_likelihood"] else None,
                           int(row["starts_within_0.01"]), row["replicated"]) for row in written])
        self.assertEqual([fit["k"] for fit in meta["fits"]], [2, 3])
        for fit in meta["fits"]:
            k = fit["k"]
            self.assertEqual(fit["folder"], "k%d/s%02d" % (k, best[k][1]))
            self.assertEqual(fit["fit"]["fit"]["final_log_likelihood"], best[k][0])
            self.assertEqual(len(fit["fit"]["pure_types"]), k)
            rows = csv_rows(os.path.join(sweep, "study.k%d.scores.csv" % k))
            self.assertEqual(len(rows) - 1, 400)
            self.assertEqual(rows[0][-k - 1:], ["score_%d" % (t + 1) for t in range(k)] + ["dominant"])
        charts = page_charts(os.path.join(sweep, "study.html"))
        self.assertEqual(charts[0]["id"], "sweep")
        # A table without the replication columns (an older qum-sweep's) is
        # refused, saying how to write it anew.
        summary_text = read_text(os.path.join(sweep, "summary.csv"))
        with open(os.path.join(top, "old.csv"), "w") as f:
            f.write(summary_text)
        lines = summary_text.splitlines()
        with open(os.path.join(sweep, "summary.csv"), "w") as f:
            f.write("\n".join(",".join(line.split(",")[:15]) for line in lines) + "\n")
        old = report(top, "study.sweep")
        self.assertEqual(old.returncode, 1)
        self.assertIn("summary.csv: has no column largest_type_difference (a table of an older qum-sweep? "
                      "qum-sweep --collect with the sweep's options writes the tables anew", old.stderr)
        shutil.copy(os.path.join(top, "old.csv"), os.path.join(sweep, "summary.csv"))
        self.assertEqual([c["id"] for c in charts[1:]],
                         ["k%d-%s" % (k, part) for k in (2, 3)
                          for part in ("profiles", "histograms", "membership", "convergence")])
        points = charts[0]["view"]["hconcat"][0]["data"]["values"]
        self.assertEqual([(p["k"], p["best_log_likelihood"]) for p in points], [(2, best[2][0]), (3, best[3][0])])
        # The marginal BIC by K with its error bars (2 standard errors of a BIC
        # whose standard error is twice the marginal log-likelihood's), and
        # the choice in words.
        bics = charts[0]["view"]["hconcat"][1]["data"]["values"]
        self.assertEqual([(p["k"], p["chosen"]) for p in bics], [(2, False), (3, True)])
        for p in bics:
            self.assertAlmostEqual(p["high"] - p["marginal_bic"], 4 * marginal[p["k"]][1], places=6)
        sentence = "K = 3: lowest BIC on the marginal likelihood, best start replicated %d of 2" % (
            sum(1 for kk, _, ll, _ in starts if kk == 3 and best[3][0] - float(ll) <= 0.01))
        self.assertEqual(meta["choice"]["sentence"], sentence)
        self.assertEqual(meta["choice"]["k"], 3)
        self.assertIn(sentence, read_text(os.path.join(sweep, "study.html")))


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    for option in ("--qum", "--report", "--source", "--work"):
        parser.add_argument(option, required=True)
    ARGS, rest = parser.parse_known_args()
    ARGS.qum, ARGS.report, ARGS.work = (os.path.abspath(p) for p in (ARGS.qum, ARGS.report, ARGS.work))
    os.makedirs(ARGS.work, exist_ok=True)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
