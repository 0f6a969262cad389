// The log-likelihood of the packed data and the iteration report line.
#include <cmath>
#include <string>
#include <vector>

#include "fit/fit.h"
#include "fit/fit_fixture.h"

namespace fit_testing {
namespace {

class LikelihoodTest : public FitTest {};

TEST_F(LikelihoodTest, ReportLineFormatsStoredValueAndRelativeChange) {
  struct Case {
    const char* label;
    int16_t outer;
    int16_t count;
    float stored;
    double reference;
    const char* expected;
  };
  const Case cases[] = {
      {"fit_P_0", 3, 12, -2345.678f, -2350.0, "   fit_P_0    3.012     -2345.67798       0.0018392"},
      {"fit_G_1", 0, 0, -10.5f, -10.5, "   fit_G_1    0.000       -10.50000       0.0000000"},
      // A reference of exactly 0 shows no change rather than a division by zero.
      {"fit_G_0", 12, 7, -1.25f, 0.0, "   fit_G_0   12.007        -1.25000       0.0000000"},
      {"a_very_long_label", 1, 25, -3.0f, -4.0, "a_very_lon    1.025        -3.00000       0.2500000"},
  };
  for (const Case& c : cases) {
    run.outer_iteration = c.outer;
    run.log_likelihood = c.stored;
    report_iteration(c.label, c.reference, c.count);
    EXPECT_EQ(log_lines().back(), c.expected);
  }
}

TEST_F(LikelihoodTest, SumsLogarithmsWeightedByFrequencyWithZeroFloored) {
  build(2, {2, 3}, {{{1, 1}, 3.0f}, {{2, 3}, 1.0f}, {{1, 2}, 1.0f}});
  set_gamma(1, {1.0f, 0.0f});
  set_gamma(2, {0.25f, 0.75f});
  set_gamma(3, {0.0f, 1.0f});
  set_lambda(1, 1, {1.0f, 0.0f});
  set_lambda(1, 2, {0.5f, 0.25f, 0.25f});
  set_lambda(2, 1, {0.0f, 1.0f});
  set_lambda(2, 2, {0.0f, 0.0f, 1.0f});

  // Probability 1 adds nothing, probability 0 adds ln(1e-20), never -inf.
  with_each_kernels([&] {
    EXPECT_EQ(cell_sum(1), std::log(0.5));
    EXPECT_EQ(cell_sum(2), std::log(0.75) + std::log(0.8125));
    EXPECT_EQ(cell_sum(3), 2 * std::log(1e-20));
    EXPECT_NEAR(cell_sum(3), -92.1034, 1e-4);

    const double expected = (0.0 + std::log(0.5)) * 3.0 + (std::log(0.75) + std::log(0.8125)) + 2 * std::log(1e-20);
    const double total = compute_log_likelihood();
    EXPECT_EQ(total, expected);
    // The stored value is the float rounding; the result keeps full precision.
    EXPECT_EQ(run.log_likelihood, static_cast<float>(expected));
    EXPECT_NE(total, static_cast<double>(run.log_likelihood));
  });
}

// In a fit whose updates are all EM the likelihood is that of the rows
// divided by their sums: rows whose float sums are off 1 give the value of
// the same rows exactly normalised (computed here in long double), scaling
// a row changes nothing, and rows that sum to 1 give the bits the floats
// give as they stand. Read as they stand, the rows one unit of the last
// place high would raise the likelihood at first order.
TEST_F(LikelihoodTest, EmFitsTakeTheLikelihoodOfTheRowsDividedByTheirSums) {
  const std::vector<Cell> cells = {
      {{1, 1, 2}, 3.0f}, {{2, 3, 1}, 1.0f}, {{1, 2, 2}, 2.0f}, {{2, 1, 1}, 1.0f}, {{0, 3, 2}, 1.0f}};
  auto base = [&] {
    set_gamma(1, {0.25f, 0.75f});
    set_gamma(2, {0.5f, 0.5f});
    set_gamma(3, {1.0f, 0.0f});
    set_gamma(4, {0.125f, 0.875f});
    set_gamma(5, {0.375f, 0.625f});
    set_lambda(1, 1, {0.75f, 0.25f});
    set_lambda(1, 2, {0.5f, 0.25f, 0.25f});
    set_lambda(1, 3, {0.125f, 0.875f});
    set_lambda(2, 1, {0.0625f, 0.9375f});
    set_lambda(2, 2, {0.25f, 0.25f, 0.5f});
    set_lambda(2, 3, {0.5f, 0.5f});
  };
  // The rows divided by their sums in long double, the answers summed.
  auto exact = [&] {
    long double total = 0.0L;
    for (int c = 1; c <= run.cell_count; ++c) {
      const long double g = static_cast<long double>(run.gamma[c][1]) + run.gamma[c][2];
      for (int j = 1; j <= 3; ++j) {
        if (is_missing_code(run.cell_codes[c][j])) continue;
        const int l = run.cell_codes[c][j] - run.level_min[j] + 1;
        long double p = 0.0L;
        for (int k = 1; k <= 2; ++k) {
          long double sum = 0.0L;
          for (int m = 1; m <= run.level_count[j]; ++m) sum += run.lambda[k][j][m];
          p += run.gamma[c][k] / g * (run.lambda[k][j][l] / sum);
        }
        total += run.cell_weights[c] * std::log(p);
      }
    }
    return static_cast<double>(total);
  };
  using Change = float (*)(float);
  const Change same = [](float x) { return x; };
  struct Case {
    const char* what;
    Change score, probability;  // applied to every entry
    bool unit_shares;           // the shares are those of the rows before the change
  };
  const Case cases[] = {
      {"rows summing to 1", same, same, true},
      {"scores doubled, probabilities halved", [](float x) { return 2.0f * x; }, [](float x) { return 0.5f * x; },
       true},
      {"every probability a unit of the last place high", same, [](float x) { return std::nextafter(x, 2.0f); },
       false},
      {"every score three units of the last place low",
       [](float x) { return std::nextafter(std::nextafter(std::nextafter(x, 0.0f), 0.0f), 0.0f); }, same, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    restart();
    build(2, {2, 3, 2}, cells);
    base();
    run.settings.gamma_algorithm = run.settings.lambda_algorithm = 2;
    const double unit_rows = compute_log_likelihood();
    for (int cell = 1; cell <= run.cell_count; ++cell)
      for (int k = 1; k <= 2; ++k) run.gamma[cell][k] = c.score(run.gamma[cell][k]);
    for (int k = 1; k <= 2; ++k)
      for (int j = 1; j <= 3; ++j)
        for (int l = 1; l <= run.level_count[j]; ++l) run.lambda[k][j][l] = c.probability(run.lambda[k][j][l]);
    const double want = exact();
    with_each_kernels([&] {
      run.settings.gamma_algorithm = run.settings.lambda_algorithm = 2;
      const double shares = compute_log_likelihood();
      EXPECT_NEAR(shares, want, 1e-13 * std::fabs(want));
      if (c.unit_shares) {
        EXPECT_EQ(shares, unit_rows);
      }
      run.settings.gamma_algorithm = run.settings.lambda_algorithm = 0;
      const double as_stored = compute_log_likelihood();
      if (c.score == same && c.probability == same) {
        EXPECT_EQ(as_stored, shares);
      } else if (!c.unit_shares) {
        EXPECT_GT(std::fabs(as_stored - want), 1e-9 * std::fabs(want));
      }
    });
  }
}

TEST_F(LikelihoodTest, ExternalVariablesTakeNoPart) {
  build(1, {2}, {{{1}, 1.0f}});
  set_lambda(1, 1, {0.25f, 0.75f});
  // A second model variable that is external: no probabilities, no term.
  run.settings.model_variable_count = 2;
  EXPECT_EQ(compute_log_likelihood(), std::log(0.25));
}

}  // namespace
}  // namespace fit_testing
