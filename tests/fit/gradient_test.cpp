// The gradient updates of the scores (fit_G_1 with gradient_G) and of the
// probabilities (fit_P_1 with gradient_P).
#include <cmath>

#include "fit/fit.h"
#include "fit/fit_fixture.h"

namespace fit_testing {
namespace {

class GradientTest : public FitTest {};

TEST_F(GradientTest, ScoreGradientLeavesOutComponentsPushingPastABound) {
  struct Case {
    std::vector<float> gamma;
    double grad1, grad2;
    int16_t active1, active2;
  };
  // p = g1 * 0.5 + g2 * 0.25 on the cell's level of each of the two variables.
  const Case cases[] = {
      {{0.5f, 0.5f}, -2 + 2 * (0.5 / 0.375), -2 + 2 * (0.25 / 0.375), 1, 1},
      // A zero component pointing down is left out; pointing up it stays in,
      // and a zero gradient is always active.
      {{1.0f, 0.0f}, 0.0, -1.0, 1, 0},
      {{0.0f, 1.0f}, 2.0, 0.0, 1, 1},
  };
  for (const Case& c : cases) {
    restart();
    build(2, {2, 2}, {{{1, 1}, 1.0f}});
    set_lambda(1, 1, {0.5f, 0.5f});
    set_lambda(1, 2, {0.5f, 0.5f});
    set_lambda(2, 1, {0.25f, 0.75f});
    set_lambda(2, 2, {0.25f, 0.75f});
    set_gamma(1, c.gamma);
    with_each_kernels([&] {
      double grad[3] = {};
      int16_t active[3] = {};
      fit::kernels().load_levels();
      const double s = gradient_G(1, grad, active);
      EXPECT_DOUBLE_EQ(grad[1], c.grad1);
      EXPECT_DOUBLE_EQ(grad[2], c.grad2);
      EXPECT_EQ(active[1], c.active1);
      EXPECT_EQ(active[2], c.active2);
      EXPECT_DOUBLE_EQ(s, (c.active1 ? c.grad1 * c.grad1 : 0.0) + (c.active2 ? c.grad2 * c.grad2 : 0.0));
    });
  }
}

// With one pure type a cell whose answers are all possible has gradient 0 and
// is not counted; a cell with an impossible answer has a negative gradient,
// its 25 trials never beat the start, and it counts one iteration. The report
// count is the truncated mean over all cells.
TEST_F(GradientTest, ScoresWithOnePureTypeStayOneAndCountTheTruncatedMean) {
  struct Case {
    std::vector<Cell> cells;
    const char* count;
  };
  const Case cases[] = {
      {{{{2, 1}, 1.0f}, {{2, 2}, 3.0f}, {{1, 1}, 1.0f}}, "    0.000"},
      {{{{2, 1}, 1.0f}, {{2, 2}, 3.0f}}, "    0.001"},
  };
  for (const Case& c : cases) {
    restart();
    build(1, {2, 2}, c.cells);
    set_lambda(1, 1, {1.0f, 0.0f});
    set_lambda(1, 2, {0.25f, 0.75f});
    run.log_likelihood = static_cast<float>(compute_log_likelihood());
    const float before = run.log_likelihood;
    fit_G_1();
    for (int cell = 1; cell <= run.cell_count; ++cell) EXPECT_EQ(gamma_row(cell), std::vector<float>{1.0f});
    EXPECT_EQ(run.log_likelihood, before);
    ASSERT_EQ(report_lines().size(), 1u);
    EXPECT_EQ(report_lines()[0].substr(10, 9), c.count);
    EXPECT_EQ(log_lines().back(), "");
  }
}

TEST_F(GradientTest, ScoreLineSearchInstallsItsBestRow) {
  REQUIRE_MODEL_NORMALISATION();
  build(2, {2, 2}, {{{1, 2}, 1.0f}, {{1, 1}, 2.0f}, {{2, 2}, 1.0f}});
  set_lambda(1, 1, {0.8f, 0.2f});
  set_lambda(1, 2, {0.8f, 0.2f});
  set_lambda(2, 1, {0.3f, 0.7f});
  set_lambda(2, 2, {0.3f, 0.7f});
  std::vector<double> before;
  for (int c = 1; c <= 3; ++c) before.push_back(cell_sum(c));
  run.log_likelihood = static_cast<float>(compute_log_likelihood());
  fit_G_1();
  for (int c = 1; c <= 3; ++c) {
    EXPECT_GE(cell_sum(c), before[c - 1]);
    EXPECT_NEAR(run.gamma[c][1] + run.gamma[c][2], 1.0, 1e-6);
  }
  EXPECT_NEAR(run.gamma[1][1], 0.4, 1e-3);  // the cell's best mixture
  EXPECT_NEAR(run.gamma[2][1], 1.0, 1e-6);  // pushed onto the bound
}

TEST_F(GradientTest, ProbabilityGradientDoublesWithTheFrequencies) {
  build(2, {3, 2}, {{{1, 2}, 1.0f}, {{3, 1}, 2.0f}, {{2, 2}, 5.0f}, {{1, 1}, 1.0f}});
  set_gamma(1, {0.7f, 0.3f});
  set_gamma(2, {0.1f, 0.9f});
  set_gamma(3, {0.55f, 0.45f});
  set_lambda(1, 1, {0.6f, 0.3f, 0.1f});
  set_lambda(2, 2, {0.2f, 0.8f});
  const double s = gradient_P();
  std::vector<float> entries;
  for (int k = 1; k <= 2; ++k)
    for (int j = 1; j <= 2; ++j)
      for (int l = 1; l <= run.level_count[j]; ++l) entries.push_back(run.lambda_gradient[k][j][l]);
  for (int c = 1; c <= 4; ++c) run.cell_weights[c] *= 2.0f;
  EXPECT_EQ(gradient_P(), 4.0 * s);
  size_t i = 0;
  for (int k = 1; k <= 2; ++k)
    for (int j = 1; j <= 2; ++j)
      for (int l = 1; l <= run.level_count[j]; ++l) EXPECT_EQ(run.lambda_gradient[k][j][l], 2.0f * entries[i++]);
}

// The running entry is a float: a term of -1 on 2^25 is lost at every cell,
// where a double sum would keep both.
TEST_F(GradientTest, ProbabilityGradientRoundsItsEntryAfterEveryCell) {
  build(1, {3}, {{{1}, 33554432.0f}, {{2}, 1.0f}, {{2}, 1.0f}});
  set_lambda(1, 1, {0.5f, 0.5f, 0.0f});
  gradient_P();
  EXPECT_EQ(run.lambda_gradient[1][1][1], 33554432.0f);   // 2^25 * (1/0.5 - 1) - 1 - 1
  EXPECT_EQ(run.lambda_gradient[1][1][2], -33554432.0f);  // -2^25 + 1 + 1
  // A level no cell has, already at 0 and pointing down: inactive.
  EXPECT_EQ(run.lambda_gradient[1][1][3], -33554432.0f);  // -2^25 - 1 - 1
  EXPECT_EQ(run.lambda_active[1][1][1], 1);
  EXPECT_EQ(run.lambda_active[1][1][3], 0);
}

TEST_F(GradientTest, ProbabilitiesAtAVanishingGradientWriteNoReportLine) {
  build(1, {3}, {{{1}, 1.0f}, {{1}, 1.0f}, {{2}, 1.0f}, {{3}, 1.0f}});
  set_lambda(1, 1, {0.5f, 0.25f, 0.25f});
  run.log_likelihood = static_cast<float>(compute_log_likelihood());
  EXPECT_EQ(gradient_P(), 0.0);
  fit_P_1();
  EXPECT_TRUE(report_lines().empty());
  EXPECT_EQ(log_lines().back(), "");
  EXPECT_EQ(run.inner_iteration, 0);
}

// Nothing can move: all 25 trials run (one activity mark each), the table is
// put back unchanged and the loop ends after one line with count 0.
TEST_F(GradientTest, ProbabilitiesAllHeldGiveOneLineWithCountZero) {
  build(2, {2, 3}, {{{1, 2}, 2.0f}, {{2, 3}, 1.0f}});
  set_lambda(1, 1, {0.8f, 0.2f});
  for (int k = 1; k <= 2; ++k)
    for (int j = 1; j <= 2; ++j) run.lambda_fit[k][j] = 0;
  run.log_likelihood = static_cast<float>(compute_log_likelihood());
  const float before = run.log_likelihood;
  run.activity_phase = 0;
  fit_P_1();
  const std::vector<std::string> reports = report_lines();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].substr(0, 19), "   fit_P_1    0.000");
  EXPECT_EQ(reports[0].substr(reports[0].size() - 10), " 0.0000000");
  EXPECT_EQ(run.activity_phase, 1);  // flipped 25 times
  EXPECT_EQ(lambda_row(1, 1), (std::vector<float>{0.8f, 0.2f}));
  EXPECT_EQ(run.log_likelihood, before);
  EXPECT_EQ(run.inner_iteration, 1);
}

// Every answer certain at the start (L0 = 0, here from a held row above 1):
// the stop tests cannot measure a gain against 0, so the iteration ends the
// loop after its line search, reported and counted.
TEST_F(GradientTest, ProbabilitiesFromCertainAnswersEndAfterOneIteration) {
  REQUIRE_MODEL_NORMALISATION();
  build(2, {2}, {{{1}, 1.0f}, {{1}, 1.0f}});
  set_lambda(1, 1, {0.5f, 0.5f});
  set_lambda(2, 1, {1.5f, 0.0f});
  run.lambda_fit[2][1] = 0;
  run.log_likelihood = static_cast<float>(compute_log_likelihood());
  ASSERT_EQ(run.log_likelihood, 0.0f);
  fit_P_1();
  ASSERT_EQ(report_lines().size(), 1u);
  EXPECT_EQ(report_lines()[0].substr(0, 19), "   fit_P_1    0.000");
  EXPECT_EQ(run.inner_iteration, 1);
}

// With one pure type the gradient update weighs by frequency: it heads for
// the shares of records.
TEST_F(GradientTest, ProbabilitiesWithOnePureTypeApproachRecordShares) {
  REQUIRE_MODEL_NORMALISATION();
  build(1, {2}, {{{1}, 3.0f}, {{2}, 1.0f}});
  run.log_likelihood = static_cast<float>(compute_log_likelihood());
  const float before = run.log_likelihood;
  fit_P_1();
  EXPECT_NEAR(run.lambda[1][1][1], 0.75, 1e-3);
  EXPECT_NEAR(run.lambda[1][1][1] + run.lambda[1][1][2], 1.0, 1e-6);
  EXPECT_GT(run.log_likelihood, before);
  EXPECT_EQ(run.log_likelihood, static_cast<float>(compute_log_likelihood()));
}

}  // namespace
}  // namespace fit_testing
