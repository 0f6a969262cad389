// The EM updates of the scores (fit_G_2) and of the probabilities (fit_P_2).
#include <cmath>

#include "fit/fit.h"
#include "fit/fit_fixture.h"

namespace fit_testing {
namespace {

class EmTest : public FitTest {};

// A cell whose first fixed-point step lands below its start (the step
// normalises a row whose float sum is not exactly 1): fit_G_0 puts its row
// back. fit_G_2 settles the row's sum to 1, so its step does not land
// below the start; alone or beside a cell that gains, the pass never ends
// below its start.
TEST_F(EmTest, ScoreStepsStandUnlessThePassLoses) {
  REQUIRE_MODEL_NORMALISATION();
  float start = 0.4f;
  for (int i = 0; i < 3; ++i) start = std::nextafter(start, 1.0f);
  struct Case {
    void (*update)();
    bool second_cell;
    bool row_kept;
  };
  const Case cases[] = {{fit_G_0, true, true}, {fit_G_2, true, false}, {fit_G_2, false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.update == fit_G_0 ? "fit_G_0" : "fit_G_2") + (c.second_cell ? ", two cells" : ""));
    restart();
    std::vector<Cell> cells = {{{1, 2}, 1.0f}};
    if (c.second_cell) cells.push_back({{1, 1}, 1.0f});
    build(2, {2, 2}, cells);
    set_lambda(1, 1, {0.8f, 0.2f});
    set_lambda(1, 2, {0.8f, 0.2f});
    set_lambda(2, 1, {0.3f, 0.7f});
    set_lambda(2, 2, {0.3f, 0.7f});
    set_gamma(1, {start, 1.0f - start});
    const std::vector<float> row = gamma_row(1);
    const double entry = compute_log_likelihood();
    const double cell_entry = cell_log_likelihood(1);
    c.update();
    if (c.row_kept) {
      EXPECT_EQ(gamma_row(1), row);
    }
    if (c.update == fit_G_2) {
      EXPECT_GE(cell_log_likelihood(1), cell_entry);
      EXPECT_EQ(static_cast<double>(run.gamma[1][1]) + static_cast<double>(run.gamma[1][2]), 1.0);
    }
    EXPECT_NEAR(run.gamma[1][1], 0.4f, 1e-6);
    if (c.second_cell) {
      EXPECT_GT(run.log_likelihood_exact, entry);
    } else {
      EXPECT_GE(run.log_likelihood_exact, entry);
    }
  }
}

// A cell that every answer ties to pure type 1: the EM step shrinks its
// score for type 2 a hundredfold per iteration, which would underflow to 0
// within its 25 iterations, and a 0 never grows again. The score stops at
// EPSILON instead, and once the probabilities turn, it grows back (by a
// factor of about 99 per pass: the cell's own convergence test ends each
// pass after one step while the gain is that small).
TEST_F(EmTest, ScoresStopAtEpsilonAndGrowBack) {
  build(2, {2, 2, 2, 2}, {{{1, 1, 1, 1}, 1.0f}});
  for (int j = 1; j <= 4; ++j) {
    set_lambda(1, j, {0.99f, 0.01f});
    set_lambda(2, j, {0.01f, 0.99f});
  }
  compute_log_likelihood();
  fit_G_2();
  EXPECT_EQ(run.inner_iteration, 25);
  EXPECT_EQ(run.gamma[1][2], static_cast<float>(EPSILON));
  for (int j = 1; j <= 4; ++j) {
    set_lambda(1, j, {0.01f, 0.99f});
    set_lambda(2, j, {0.99f, 0.01f});
  }
  for (int pass = 0; pass < 12; ++pass) {
    compute_log_likelihood();
    fit_G_2();
  }
  EXPECT_GT(run.gamma[1][2], 0.99f);
}

// With one pure type the EM step gives each level its share of the records
// (the fixed-point step gives the share of cells), the row settled to sum
// to exactly 1; the second iteration finds the same values and stops. A
// level no record has gets EPSILON.
TEST_F(EmTest, ProbabilitiesWithOnePureTypeAreSharesOfRecords) {
  build(1, {3}, {{{1}, 5.0f}, {{2}, 1.0f}, {{2}, 1.0f}});
  compute_log_likelihood();
  fit_P_2();
  const std::vector<float> row = lambda_row(1, 1);
  EXPECT_NEAR(row[0], 5.0 / 7.0, 1e-7);
  EXPECT_NEAR(row[1], 2.0 / 7.0, 1e-7);
  EXPECT_EQ(static_cast<double>(row[0]) + static_cast<double>(row[1]), 1.0);
  EXPECT_EQ(row[2], static_cast<float>(EPSILON));
  const std::vector<std::string> reports = report_lines();
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].substr(0, 19), "   fit_P_2    0.000");
  EXPECT_EQ(reports[1].substr(0, 19), "   fit_P_2    0.001");
  EXPECT_EQ(log_lines().back(), "");
  EXPECT_EQ(run.log_likelihood, static_cast<float>(compute_log_likelihood()));
}

// The new rows are installed as computed: a probability below EPSILON that
// the data favour is raised to EPSILON and grows (the row normalisation of
// the fixed-point update would set it to 0 for good), and a row that no
// cell's scores reach (its sums are 0) stays as it was instead of becoming
// uniform.
TEST_F(EmTest, ProbabilitiesAreInstalledWithoutTheZeroingNormalisation) {
  build(2, {2}, {{{1}, 1.0f}, {{2}, 1.0f}});
  set_lambda(1, 1, {1.0f, 1e-25f});
  set_lambda(2, 1, {0.5f, 0.5f});
  set_gamma(1, {0.5f, 0.5f});
  set_gamma(2, {0.5f, 0.5f});
  compute_log_likelihood();
  fit_P_2();
  EXPECT_GT(run.lambda[1][1][2], static_cast<float>(EPSILON));
  EXPECT_LT(run.lambda[1][1][2], 1e-17f);

  restart();
  build(2, {2}, {{{1}, 1.0f}, {{2}, 3.0f}});
  set_lambda(1, 1, {0.3f, 0.7f});
  set_gamma(1, {0.0f, 1.0f});
  set_gamma(2, {0.0f, 1.0f});
  compute_log_likelihood();
  fit_P_2();
  EXPECT_EQ(lambda_row(1, 1), (std::vector<float>{0.3f, 0.7f}));
  EXPECT_EQ(lambda_row(2, 1), (std::vector<float>{0.25f, 0.75f}));
}

// Rows held fixed: the table cannot change; the reference on entry is the
// double the stored value was rounded from, so the one iteration ends on the
// convergence test, never on an undo of a loss that is only the float's
// rounding.
TEST_F(EmTest, ProbabilitiesAllHeldEndOnTheConvergenceTest) {
  build(2, {2, 2}, {{{1, 2}, 2.0f}, {{2, 1}, 1.0f}});
  set_lambda(1, 1, {0.8f, 0.2f});
  run.lambda_fit[1][1] = run.lambda_fit[1][2] = run.lambda_fit[2][1] = run.lambda_fit[2][2] = 0;
  const double exact = compute_log_likelihood();
  ASSERT_GT(static_cast<double>(run.log_likelihood), exact);  // a float reference would undo
  fit_P_2();
  const std::vector<std::string> reports = report_lines();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0], "   fit_P_2    0.000        -3.99083       0.0000000");
  EXPECT_EQ(run.log_likelihood_exact, exact);
}

}  // namespace
}  // namespace fit_testing
