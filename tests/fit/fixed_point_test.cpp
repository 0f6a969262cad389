// The fixed-point updates of the scores (fit_G_0) and of the probabilities
// (fit_P_0).
#include <cmath>

#include "fit/fit.h"
#include "fit/fit_fixture.h"

namespace fit_testing {
namespace {

class FixedPointTest : public FitTest {
 protected:
  // One cell answering level 1 then level 2 under two pure types whose best
  // mixture for that cell is 0.4 / 0.6.
  void two_type_cell(float first_score) {
    build(2, {2, 2}, {{{1, 2}, 1.0f}});
    set_lambda(1, 1, {0.8f, 0.2f});
    set_lambda(1, 2, {0.8f, 0.2f});
    set_lambda(2, 1, {0.3f, 0.7f});
    set_lambda(2, 2, {0.3f, 0.7f});
    set_gamma(1, {first_score, 1.0f - first_score});
  }
};

TEST_F(FixedPointTest, ScoresWithOnePureTypeStayOneAndCountZero) {
  build(1, {2, 3}, {{{1, 1}, 2.0f}, {{2, 3}, 1.0f}, {{1, 3}, 1.0f}});
  set_lambda(1, 1, {0.25f, 0.75f});
  set_lambda(1, 2, {0.5f, 0.5f, 0.0f});  // level 3 impossible: floored, still stops
  run.log_likelihood = static_cast<float>(compute_log_likelihood());
  const float before = run.log_likelihood;
  fit_G_0();
  for (int c = 1; c <= 3; ++c) EXPECT_EQ(gamma_row(c), std::vector<float>{1.0f});
  EXPECT_EQ(run.log_likelihood, before);
  const std::vector<std::string> lines = log_lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2], "   fit_G_0    0.000       -97.93626       0.0000000");
  EXPECT_EQ(lines.back(), "");
}

// Measured from the cell's start: once the first step gains 1e-5 of it,
// every later step does too, so the cell runs all 25 iterations.
TEST_F(FixedPointTest, ScoreCellGainingFromItsStartRunsAllIterations) {
  two_type_cell(0.5f);
  run.log_likelihood = static_cast<float>(compute_log_likelihood());
  fit_G_0();
  EXPECT_EQ(run.inner_iteration, 25);
  EXPECT_EQ(report_lines().back().substr(10, 9), "    0.025");
  EXPECT_NEAR(run.gamma[1][1], 0.4f, 1e-3);
  EXPECT_GT(run.log_likelihood, static_cast<float>(std::log(0.55) + std::log(0.45)));
}

TEST_F(FixedPointTest, ScoreCellWhoseFirstStepLowersItKeepsItsRow) {
  REQUIRE_MODEL_NORMALISATION();
  // Just off the optimum, with a row whose float sum is not exactly 1: the
  // step normalises it and lands lower than the start.
  float start = 0.4f;
  for (int i = 0; i < 3; ++i) start = std::nextafter(start, 1.0f);
  two_type_cell(start);
  const std::vector<float> row = gamma_row(1);
  run.log_likelihood = static_cast<float>(compute_log_likelihood());
  fit_G_0();
  EXPECT_EQ(gamma_row(1), row);
  EXPECT_EQ(run.inner_iteration, 0);
  EXPECT_EQ(report_lines().back().substr(10, 9), "    0.000");
}

TEST_F(FixedPointTest, ScoreCellWithNoPossibleAnswerBecomesUniform) {
  REQUIRE_MODEL_NORMALISATION();
  build(2, {2}, {{{2}, 1.0f}});
  set_lambda(1, 1, {1.0f, 0.0f});
  set_lambda(2, 1, {1.0f, 0.0f});
  set_gamma(1, {0.9f, 0.1f});
  run.log_likelihood = static_cast<float>(compute_log_likelihood());
  fit_G_0();
  EXPECT_EQ(gamma_row(1), (std::vector<float>{0.5f, 0.5f}));
}

// With one pure type every cell has t = 1, so the new probabilities are the
// shares of cells (not of records) at each level; the second iteration gives
// the same values and stops.
TEST_F(FixedPointTest, ProbabilitiesWithOnePureTypeAreSharesOfCells) {
  build(1, {3}, {{{1}, 5.0f}, {{2}, 1.0f}, {{2}, 1.0f}});
  run.log_likelihood = static_cast<float>(compute_log_likelihood());
  fit_P_0();
  const std::vector<float> row = lambda_row(1, 1);
  EXPECT_NEAR(row[0], 1.0 / 3.0, 1e-7);
  EXPECT_NEAR(row[1], 2.0 / 3.0, 1e-7);
  EXPECT_EQ(row[2], 0.0f);  // a level no cell has
  const std::vector<std::string> reports = report_lines();
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].substr(0, 19), "   fit_P_0    0.000");
  EXPECT_EQ(reports[1].substr(0, 19), "   fit_P_0    0.001");
  EXPECT_EQ(run.inner_iteration, 1);
  EXPECT_EQ(log_lines().back(), "");
}

// Every row held fixed: the table cannot change, and the one iteration ends
// on the undo (the stored float on entry lies above the recomputed value, and
// its line is written before it is undone) or on the convergence test.
TEST_F(FixedPointTest, ProbabilitiesAllHeldEndAfterOneLineByUndoOrConvergence) {
  for (bool stale_above : {true, false}) {
    SCOPED_TRACE(stale_above ? "undo" : "convergence");
    restart();
    build(2, {2, 2}, {{{1, 2}, 2.0f}, {{2, 1}, 1.0f}});
    set_lambda(1, 1, {0.8f, 0.2f});
    run.lambda_fit[1][1] = run.lambda_fit[1][2] = run.lambda_fit[2][1] = run.lambda_fit[2][2] = 0;
    const double exact = compute_log_likelihood();
    const float entry = std::nextafter(static_cast<float>(exact), stale_above ? 0.0f : -1e9f);
    ASSERT_EQ(static_cast<double>(entry) > exact, stale_above);
    run.log_likelihood = entry;

    fit_P_0();
    const std::vector<std::string> reports = report_lines();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].substr(0, 19), "   fit_P_0    0.000");
    EXPECT_EQ(run.inner_iteration, 0);
    EXPECT_EQ(lambda_row(1, 1), (std::vector<float>{0.8f, 0.2f}));
    EXPECT_EQ(run.log_likelihood, stale_above ? entry : static_cast<float>(exact));
  }
}

TEST_F(FixedPointTest, ProbabilitiesHeldRowsAreNotRecomputed) {
  build(2, {2, 2}, {{{1, 1}, 1.0f}, {{2, 2}, 1.0f}, {{1, 2}, 1.0f}});
  set_gamma(1, {0.9f, 0.1f});
  set_gamma(2, {0.2f, 0.8f});
  set_lambda(1, 1, {0.6f, 0.4f});
  run.lambda_fit[1][1] = 0;
  run.log_likelihood = static_cast<float>(compute_log_likelihood());
  const float before = run.log_likelihood;
  fit_P_0();
  EXPECT_EQ(lambda_row(1, 1), (std::vector<float>{0.6f, 0.4f}));
  EXPECT_NE(lambda_row(2, 1), (std::vector<float>{0.5f, 0.5f}));
  EXPECT_GE(run.log_likelihood, before);
}

}  // namespace
}  // namespace fit_testing
