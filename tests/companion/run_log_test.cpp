// Reading a run's log back: the fit's own lines, and how the fit ended.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "companion/run_log.h"

namespace {

// Ends its lines in CR LF. The number in an iteration line holds two counters: 0.003 is outer
// iteration 0, inner iteration 3. The tests below make variants by inserting or cutting at the
// first "Final", so that word must not occur earlier in the text.
const std::string kLog =
    "QUM 3.4 (Aug 92)\r\n\r\n"
    "300 records read from study.dat.\r\n\r\n"
    "174 unique data patterns.\r\n"
    "Algorithm for QUM scores is Gradient.\r\n"
    "Algorithm for pure type probabilities is Morvath 1974.\r\n\r\n"
    "Initial log-likelihood is -1530.2201.\r\n\r\n"
    "   fit_G_1    0.003     -1460.00000       0.0459000\r\n\r\n"
    "   fit_P_0    0.000     -1455.10000       0.0030000\r\n"
    "   fit_P_0    0.001     -1456.00000       0.0006000\r\n\r\n"
    "   fit_G_1    1.000     -1452.17798       0.0000018\r\n\r\n"
    "Final log-likelihood is -1452.1732.\r\n\r\n"
    "Qum3 consumed 0 minutes for this problem.\r\n";

TEST(RunLog, ReadsTheFitLinesOfACompleteRun) {
  companion::RunLog log = companion::parse_run_log(kLog);
  EXPECT_EQ(log.records, 300);
  EXPECT_EQ(log.cells, 174);
  EXPECT_EQ(log.score_algorithm, "Gradient");
  EXPECT_EQ(log.probability_algorithm, "Morvath 1974");
  ASSERT_TRUE(log.has_initial);
  EXPECT_DOUBLE_EQ(log.initial_log_likelihood, -1530.2201);
  ASSERT_TRUE(log.has_final);
  EXPECT_DOUBLE_EQ(log.final_log_likelihood, -1452.1732);
  ASSERT_EQ(log.iterations.size(), 4u);
  // Index 2 is the third iteration line, numbered 0.001: outer 0 before the point, inner 1 after
  // it.
  EXPECT_EQ(log.iterations[2].update, "fit_P_0");
  EXPECT_EQ(log.iterations[2].outer, 0);
  EXPECT_EQ(log.iterations[2].inner, 1);
  EXPECT_DOUBLE_EQ(log.iterations[2].log_likelihood, -1456.0);
  // The lines carry outer numbers 0 and 1, counted from zero, so two outer iterations ran.
  EXPECT_EQ(log.outer_iterations, 2);
  EXPECT_EQ(log.end, companion::FitEnd::Converged);
  EXPECT_EQ(log.last_line, "Qum3 consumed 0 minutes for this problem.");
}

TEST(RunLog, TellsHowTheFitEnded) {
  std::string cancelled = kLog;
  // The final log-likelihood still follows the marker, so a log with both must count as cancelled,
  // not converged.
  cancelled.insert(cancelled.find("Final"), "*cancelled*\r\n");
  EXPECT_EQ(companion::parse_run_log(cancelled).end, companion::FitEnd::Cancelled);

  // The last iteration left has a change of only 0.0000018, yet without the final line the fit
  // does not count as ended.
  std::string cut = kLog.substr(0, kLog.find("Final"));
  EXPECT_EQ(companion::parse_run_log(cut).end, companion::FitEnd::NotReached);

  std::string limit = kLog;
  // Outer numbers start at 0, so 499 is the 500th outer iteration. The final line is still present
  // here and must not turn the result into Converged.
  limit.insert(limit.find("Final"), "   fit_P_0  499.000     -1450.00000       0.0000100\r\n");
  EXPECT_EQ(companion::parse_run_log(limit).end, companion::FitEnd::Limit);

  companion::RunLog failed = companion::parse_run_log(
      "QUM 3.4 (Aug 92)\r\n\r\nError: INTERNAL variable PARTY not found.\r\n");
  // The error line is kept whole, with its "Error: " prefix and without the CR LF. A run that
  // failed before fitting has no end of its own: it reads as NotReached, and the errors list tells
  // it apart.
  ASSERT_EQ(failed.errors.size(), 1u);
  EXPECT_EQ(failed.errors[0], "Error: INTERNAL variable PARTY not found.");
  EXPECT_EQ(failed.end, companion::FitEnd::NotReached);
}

TEST(RunLog, ReadsTheDemoLikeLogOfARealRun) {
  namespace fs = std::filesystem;
  // The figures expected below belong to this stored log and have to change whenever it does.
  fs::path path = fs::path(QUM_SOURCE_DIR) / "tests/e2e/cases/fit_k2_gradient_gradient/expected/study.log";
  companion::RunLog log = companion::read_run_log(path.string());
  EXPECT_EQ(log.records, 300);
  EXPECT_EQ(log.cells, 174);
  EXPECT_DOUBLE_EQ(log.final_log_likelihood, -1452.1732);
  EXPECT_EQ(log.end, companion::FitEnd::Converged);
  EXPECT_EQ(log.outer_iterations, 11);
  // A file that cannot be read throws, so a caller can tell it from a log whose fit stopped early.
  EXPECT_THROW(companion::read_run_log("/nonexistent/study.log"), std::runtime_error);
}

}  // namespace
