// The finished-run reader on real runs of qum: the demo's study in a scratch
// folder, changed the ways a user changes it, run by the real program.
#include <algorithm>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "companion/finished_run.h"
#include "study/study.h"
#include "support/files.h"

namespace fs = std::filesystem;

namespace {

using testing_support::slurp;

using testing_support::spit;

class FinishedRun : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/qum-finished-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    const fs::path examples = fs::path(QUM_SOURCE_DIR) / "examples";
    for (const char* name : {"survey.ctl", "survey.dat", "survey_start.lam"})
      fs::copy_file(examples / name, dir_ / name);
    control_ = slurp(dir_ / "survey.ctl");
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The demo's control file with `from` replaced by `to`.
  void change(const std::string& from, const std::string& to) {
    const size_t at = control_.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    control_.replace(at, from.size(), to);
    spit(dir_ / "survey.ctl", control_);
  }

  // Runs qum on survey.ctl in the folder; returns its exit status.
  int run_qum() {
    const std::string command = "cd '" + dir_.string() + "' && '" + QUM_BINARY + "' survey.ctl >/dev/null 2>&1";
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  study::Study read() {
    study::Outcome<study::Study> got = study::read_study("survey.ctl", {.folder = dir_.string()});
    EXPECT_TRUE(got) << (got.faults.empty() ? "" : got.faults.front().text());
    return got ? *got.value : study::Study{};
  }

  fs::path dir_;
  std::string control_;
};

// A comment of the control file that looks like the run's own lines (a
// record count of an earlier run, an iteration line, a final log-likelihood)
// is part of the echo and never read as the run's.
TEST_F(FinishedRun, TheControlFilesEchoIsNeverTakenForTheRunsLines) {
  change("INFILE", "/* Notes from an earlier run of this study:\n12 records read from old.dat.\n"
                   "   fit_P_1    6.002     -1452.72058       0.0000033\n"
                   "Final log-likelihood is -1.0000 .\n*/\nINFILE");
  ASSERT_EQ(run_qum(), 0);
  const study::Study s = read();
  const companion::FinishedRun run = companion::read_finished_run(s);
  ASSERT_TRUE(run.finished) << run.fault->text();
  EXPECT_EQ(s.records.size(), 400u);
  EXPECT_EQ(s.cells.size(), 362u);
  for (const companion::IterationLine& line : run.log.iterations) EXPECT_NE(line.log_likelihood, -1452.72058);
  EXPECT_NE(run.log.final_log_likelihood_text, "-1.0000");
  EXPECT_EQ(run.end, companion::FitEnd::Converged);
  // The trace: one log-likelihood per outer iteration, the last the final one
  // to the digits both print.
  ASSERT_EQ(run.outer_log_likelihoods.size(), static_cast<size_t>(run.outer_iterations));
  EXPECT_NEAR(run.outer_log_likelihoods.back(), *run.log.final_log_likelihood, 1e-4);
  // The results as values, in the files' order.
  ASSERT_EQ(run.scores.size(), 362u);
  ASSERT_EQ(run.probabilities.size(), 3u);
  ASSERT_EQ(run.probabilities[0].size(), 8u);
  for (const std::vector<double>& row : run.scores) {
    double sum = 0.0;
    for (double score : row) sum += score;
    EXPECT_NEAR(sum, 1.0, 5e-4);
  }
}

// An accelerated EM fit: its extrapolation lines belong to the trace, and a
// line written for an iteration that was then undone does not set the
// value its outer iteration leaves, so the trace never falls and ends at
// the final value.
TEST_F(FinishedRun, TraceOfAnAcceleratedFitSkipsUndoneLines) {
  change("INLAMBDA survey_start.lam;", "INLAMBDA survey_start.lam;\nEM;\nACCELERATE;\nTOLERANCE 1e-10;");
  ASSERT_EQ(run_qum(), 0);
  const companion::FinishedRun run = companion::read_finished_run(read());
  ASSERT_TRUE(run.finished) << run.fault->text();
  EXPECT_TRUE(std::any_of(run.log.iterations.begin(), run.log.iterations.end(),
                          [](const companion::IterationLine& line) { return line.update == "SQUAREM"; }));
  ASSERT_EQ(run.outer_log_likelihoods.size(), static_cast<size_t>(run.outer_iterations));
  for (size_t i = 1; i < run.outer_log_likelihoods.size(); ++i)
    EXPECT_GE(run.outer_log_likelihoods[i], run.outer_log_likelihoods[i - 1]) << "outer iteration " << i;
  EXPECT_NEAR(run.outer_log_likelihoods.back(), *run.log.final_log_likelihood, 1e-4);
}

// The demo's fixed-point fit undoes probability iterations (qum writes the
// line, then puts the table back and ends the update): every line marked
// undone is one of fit_P_0, lies below the line before it and ends its
// update, and the value before it is what its outer iteration goes on from.
TEST_F(FinishedRun, UndoneLinesAreTheProbabilityIterationsPutBack) {
  ASSERT_EQ(run_qum(), 0);
  const companion::FinishedRun run = companion::read_finished_run(read());
  ASSERT_TRUE(run.finished) << run.fault->text();
  const std::vector<companion::IterationLine>& lines = run.log.iterations;
  int undone = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (!lines[i].undone) continue;
    SCOPED_TRACE(std::to_string(lines[i].outer) + "." + std::to_string(lines[i].inner));
    ++undone;
    EXPECT_EQ(lines[i].update, "fit_P_0");
    ASSERT_GT(i, 0u);
    EXPECT_LT(lines[i].log_likelihood, lines[i - 1].log_likelihood);
    EXPECT_EQ(lines[i].before, lines[i - 1].log_likelihood);
    if (i + 1 < lines.size()) {
      EXPECT_TRUE(lines[i + 1].update != lines[i].update || lines[i + 1].outer != lines[i].outer);
      // The next outer iteration starts from the value before the undone line.
      EXPECT_EQ(lines[i + 1].before, lines[i].before);
    }
    EXPECT_EQ(run.outer_log_likelihoods[static_cast<size_t>(lines[i].outer)], lines[i].before);
  }
  EXPECT_GE(undone, 5);  // the demo ends with one undone iteration in most outer iterations
}

// With nothing fitted the fit makes one outer iteration and writes no
// iteration line; qum's own summary says 1, and so does the reader.
TEST_F(FinishedRun, NothingFittedIsOneOuterIteration) {
  change("INLAMBDA survey_start.lam;", "INLAMBDA survey_start.lam NOFIT;\nINGAMMA DEFAULT NOFIT;");
  ASSERT_EQ(run_qum(), 0);
  const companion::FinishedRun run = companion::read_finished_run(read());
  ASSERT_TRUE(run.finished) << run.fault->text();
  EXPECT_TRUE(run.log.iterations.empty());
  EXPECT_EQ(run.outer_iterations, 1);
  EXPECT_EQ(run.end, companion::FitEnd::Converged);
  ASSERT_EQ(run.outer_log_likelihoods.size(), 1u);
  EXPECT_EQ(run.outer_log_likelihoods[0], *run.log.initial_log_likelihood);
}

// A second run that SIGTERM ends after its fit, before it renames its
// results: the log is the new run's (ending "Run ended by signal SIGTERM."),
// the result files the first run's. That run is not finished. The signal is
// sent by the run itself, from a library preloaded into it, right before it
// puts its first result file on the disk.
TEST_F(FinishedRun, ARunEndedBySignalAfterItsFitIsNotFinished) {
  ASSERT_EQ(run_qum(), 0);
  ASSERT_TRUE(companion::read_finished_run(read()).finished);
  const std::string first_lam = slurp(dir_ / "survey.lam"), first_gam = slurp(dir_ / "survey.gam");
  change("INLAMBDA survey_start.lam;", "INLAMBDA RANDOM;\nSEED 5;");
  const std::string command = "cd '" + dir_.string() + "' && LD_PRELOAD='" + QUM_SIGNAL_AT_COMMIT +
                              "' ASAN_OPTIONS=\"$ASAN_OPTIONS:verify_asan_link_order=0\" '" + QUM_BINARY +
                              "' survey.ctl >/dev/null 2>&1";
  const int status = std::system(command.c_str());
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
  const fs::path log = dir_ / "survey.log";
  const std::string text = slurp(log);
  ASSERT_GE(text.size(), 30u);
  ASSERT_EQ(text.substr(text.size() - 30), "Run ended by signal SIGTERM.\r\n");
  ASSERT_NE(text.find("Saved pure type probabilities to survey.lam"), std::string::npos);
  EXPECT_EQ(slurp(dir_ / "survey.lam"), first_lam);
  EXPECT_EQ(slurp(dir_ / "survey.gam"), first_gam);

  const companion::FinishedRun run = companion::read_finished_run(read());
  EXPECT_FALSE(run.finished);
  ASSERT_TRUE(run.fault);
  EXPECT_EQ(run.fault->file, log.string());
  EXPECT_NE(run.fault->message.find("the run did not finish"), std::string::npos) << run.fault->message;
  EXPECT_EQ(run.log.last_line, "Run ended by signal SIGTERM.");
  // qum-report refuses it.
  const fs::path report = fs::path(QUM_BINARY).parent_path() / "qum-report";
  if (fs::exists(report)) {
    const std::string command = "cd '" + dir_.string() + "' && '" + report.string() + "' survey.ctl >/dev/null 2>&1";
    const int status = std::system(command.c_str());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    EXPECT_FALSE(fs::exists(dir_ / "survey.html"));
  }
}

// Result files that are not the ones the run of the log committed: a
// temporary left by a run killed before its renames, a probability file of
// another run, a cell file the data no longer gives.
TEST_F(FinishedRun, ResultFilesOfAnotherRunAreRefused) {
  ASSERT_EQ(run_qum(), 0);
  const study::Study s = read();
  ASSERT_TRUE(companion::read_finished_run(s).finished);
  struct Case {
    const char* what;
    std::string file;        // changed, then put back
    std::string new_text;    // its new content; empty: the file is removed
    std::string fault_file;  // the file the fault names
    std::string message;     // part of the fault's message
  };
  const std::string lam = slurp(dir_ / "survey.lam");
  std::string other_lam = lam;
  other_lam.replace(other_lam.find("0."), 2, "1.");
  std::string other_cel = slurp(dir_ / "survey.cel");
  other_cel.replace(0, 5, "R9999");
  // The cell file of a run whose records all fell into one cell.
  std::string first_cell_only;
  std::istringstream cel_lines(slurp(dir_ / "survey.cel"));
  for (std::string line; std::getline(cel_lines, line);)
    first_cell_only += line.substr(0, line.size() - 6) + "00001\r\n";
  const Case cases[] = {
      {"a temporary left", "survey.gam.tmp", "partial", "survey.gam", "temporary"},
      {"another run's probabilities", "survey.lam", other_lam, "survey.lam", "differ from the log's"},
      {"another data's cell file", "survey.cel", other_cel, "survey.dat", "the data changed since the run"},
      {"another run's cell file beside this run's scores", "survey.cel", first_cell_only, "survey.cel",
       "does not belong with"},
      {"no score file", "survey.gam", "", "survey.gam", "cannot be read"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path path = dir_ / c.file;
    const bool existed = fs::exists(path);
    const std::string before = existed ? slurp(path) : "";
    if (c.new_text.empty()) fs::remove(path);
    else spit(path, c.new_text);
    const companion::FinishedRun run = companion::read_finished_run(s);
    EXPECT_FALSE(run.finished);
    ASSERT_TRUE(run.fault);
    EXPECT_EQ(run.fault->file, (dir_ / c.fault_file).string());
    EXPECT_NE(run.fault->message.find(c.message), std::string::npos) << run.fault->message;
    if (existed) spit(path, before);
    else fs::remove(path);
  }
  EXPECT_TRUE(companion::read_finished_run(s).finished);
}

}  // namespace
