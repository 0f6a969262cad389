// Fits of data drawn from a planted model with every pairing of score and
// probability update: what each update guarantees after every pass, and that
// the fit as a whole gains and finds the planted pure types again.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numeric>

#include "fit/fit.h"
#include "fit/fit_fixture.h"
#include "fit/planted_model.h"

namespace fit_testing {
namespace {

struct Pairing {
  int K;
  int16_t gamma_algorithm;
  int16_t lambda_algorithm;
};

class PlantedFitTest : public FitTest, public ::testing::WithParamInterface<Pairing> {
 protected:
  void load(const PlantedModel& planted) {
    std::vector<Cell> cells;
    for (const auto& [levels, weight] : planted.cells) cells.push_back({levels, weight});
    build(planted.K, std::vector<int>(planted.J, planted.levels), cells);
    // An uneven start, so that the pure types can part.
    for (int k = 1; k <= planted.K; ++k)
      for (int j = 1; j <= planted.J; ++j) {
        for (int l = 1; l <= planted.levels; ++l)
          run.lambda[k][j][l] = 1.0f + 0.2f * static_cast<float>((k + j * l) % 3 + k * l);
        normalize_lambda_row(static_cast<int16_t>(k), static_cast<int16_t>(j));
      }
    run.settings.gamma_algorithm = GetParam().gamma_algorithm;
    run.settings.lambda_algorithm = GetParam().lambda_algorithm;
  }

  void expect_rows_on_simplex() {
    for (int c = 1; c <= run.cell_count; ++c) {
      double sum = 0.0;
      for (int k = 1; k <= run.settings.profiles; ++k) {
        ASSERT_GE(run.gamma[c][k], 0.0f);
        sum += run.gamma[c][k];
      }
      ASSERT_NEAR(sum, 1.0, 1e-6) << "score row " << c;
    }
    for (int k = 1; k <= run.settings.profiles; ++k)
      for (int j = 1; j <= run.settings.internal_count; ++j) {
        double sum = 0.0;
        for (int l = 1; l <= run.level_count[j]; ++l) {
          ASSERT_GE(run.lambda[k][j][l], 0.0f);
          sum += run.lambda[k][j][l];
        }
        ASSERT_NEAR(sum, 1.0, 1e-6) << "probability row " << k << "," << j;
      }
  }
};

// Every pass leaves the model no worse: a score update never lowers a cell
// (a fixed-point step that would is undone, a line search installs its best
// row; the EM step cannot, but by the rounding of the row to floats), a
// probability update never ends below the value it started from.
TEST_P(PlantedFitTest, EveryPassKeepsTheGuaranteesOfItsUpdate) {
  REQUIRE_MODEL_NORMALISATION();
  load(PlantedModel(GetParam().K, 6, 400, 17));
  run.lambda_fit[1][2] = 0;  // one row held at its start values
  const std::vector<float> held = lambda_row(1, 2);
  void (*const gamma_updates[])() = {fit_G_0, fit_G_1, fit_G_2};
  void (*const lambda_updates[])() = {fit_P_0, fit_P_1, fit_P_2};
  void (*update_gamma)() = gamma_updates[GetParam().gamma_algorithm];
  void (*update_lambda)() = lambda_updates[GetParam().lambda_algorithm];
  compute_log_likelihood();
  for (run.outer_iteration = 0; run.outer_iteration < 8; ++run.outer_iteration) {
    std::vector<double> cell_before(run.cell_count + 1);
    for (int c = 1; c <= run.cell_count; ++c) cell_before[c] = cell_sum(c);
    update_gamma();
    const double rounding = GetParam().gamma_algorithm == 2 ? 1e-7 : 0.0;
    for (int c = 1; c <= run.cell_count; ++c)
      ASSERT_GE(cell_sum(c), cell_before[c] - rounding * std::fabs(cell_before[c])) << "cell " << c;
    const float before = run.log_likelihood;
    update_lambda();
    ASSERT_GE(run.log_likelihood, before);
    ASSERT_EQ(run.log_likelihood, static_cast<float>(compute_log_likelihood()));
    expect_rows_on_simplex();
    ASSERT_EQ(lambda_row(1, 2), held);
  }
}

TEST_P(PlantedFitTest, FitGainsAndFindsThePlantedPureTypes) {
  REQUIRE_MODEL_NORMALISATION();
  const PlantedModel planted(GetParam().K, 6, 600, 5);
  load(planted);
  fit_model();
  const std::vector<std::string> lines = log_lines();
  double initial = 0.0, final_value = 0.0;
  for (const std::string& line : lines) {
    std::sscanf(line.c_str(), "Initial log-likelihood is %lf", &initial);
    std::sscanf(line.c_str(), "Final log-likelihood is %lf", &final_value);
  }
  EXPECT_GT(final_value, initial);
  expect_rows_on_simplex();

  // Under some order of the fitted types, every type favours the planted
  // level of every variable. (The fixed-point probability update counts each
  // cell once, whatever its frequency, so its estimates lean towards equal
  // values and only the favoured levels are asked of it.)
  std::vector<int> order(planted.K);
  std::iota(order.begin(), order.end(), 1);
  bool found = false;
  do {
    bool all = true;
    for (int k = 0; k < planted.K; ++k)
      for (int j = 0; j < planted.J; ++j) {
        const float* row = run.lambda[order[k]][j + 1];
        const int favoured = static_cast<int>(std::max_element(row + 1, row + 1 + planted.levels) - (row + 1));
        all = all && favoured == (k + j) % planted.levels;
      }
    found = found || all;
  } while (std::next_permutation(order.begin(), order.end()));
  EXPECT_TRUE(found);

}

INSTANTIATE_TEST_SUITE_P(Pairings, PlantedFitTest,
                         ::testing::Values(Pairing{2, 0, 0}, Pairing{2, 0, 1}, Pairing{2, 1, 0}, Pairing{2, 1, 1},
                                           Pairing{3, 0, 0}, Pairing{3, 0, 1}, Pairing{3, 1, 0}, Pairing{3, 1, 1},
                                           Pairing{2, 2, 2}, Pairing{3, 2, 2}),
                         [](const ::testing::TestParamInfo<Pairing>& info) {
                           char name[32];
                           std::snprintf(name, sizeof name, "K%d_G%d_P%d", info.param.K, info.param.gamma_algorithm,
                                         info.param.lambda_algorithm);
                           return std::string(name);
                         });

}  // namespace
}  // namespace fit_testing
