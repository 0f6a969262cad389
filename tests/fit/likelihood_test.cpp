// The log-likelihood of the packed data and the iteration report line.
#include <cmath>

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

TEST_F(LikelihoodTest, ExternalVariablesTakeNoPart) {
  build(1, {2}, {{{1}, 1.0f}});
  set_lambda(1, 1, {0.25f, 0.75f});
  // A second model variable that is external: no probabilities, no term.
  run.settings.model_variable_count = 2;
  EXPECT_EQ(compute_log_likelihood(), std::log(0.25));
}

}  // namespace
}  // namespace fit_testing
