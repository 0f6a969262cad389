// Missing answers on planted data: answers are removed unevenly over the
// records (each record's share from Beta(0.5, 2)) but unrelated to the
// answers and the types. Left out of the fit (MISSING), the fitted
// probabilities come back close to the planted ones; the same data with the
// missing code -1 taken as a level (and so the phantom level 0 with it) come
// back clearly further off, since a pure type forms around missingness.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numeric>

#include "fit/fit.h"
#include "fit/fit_fixture.h"
#include "fit/planted_model.h"

namespace fit_testing {
namespace {

struct Updates {
  int16_t gamma_algorithm, lambda_algorithm;
};

class PlantedMissingTest : public FitTest, public ::testing::WithParamInterface<Updates> {
 protected:
  // Fits the planted cells: with MISSING, or with -1 as a level (codes -1
  // and 0 before the planted levels 1..3). An uneven start, so that the
  // pure types can part.
  void fit(const PlantedModel& planted, bool missing) {
    restart();
    const int shift = missing ? 0 : 2;  // planted level l is level l + shift
    std::vector<Cell> cells;
    for (const auto& [levels, weight] : planted.cells) {
      Cell cell{{}, weight};
      for (int l : levels) cell.levels.push_back(l == 0 ? (missing ? 0 : 1) : l + shift);
      cells.push_back(cell);
    }
    build(planted.K, std::vector<int>(planted.J, planted.levels + shift), cells, missing ? 1 : -1);
    for (int k = 1; k <= planted.K; ++k)
      for (int j = 1; j <= planted.J; ++j) {
        for (int l = 1; l <= run.level_count[j]; ++l)
          run.lambda[k][j][l] = 1.0f + 0.2f * static_cast<float>((k + j * l) % 3 + k * l);
        normalize_lambda_row(static_cast<int16_t>(k), static_cast<int16_t>(j));
      }
    run.settings.gamma_algorithm = GetParam().gamma_algorithm;
    run.settings.lambda_algorithm = GetParam().lambda_algorithm;
    fit_model();
  }

  // The largest difference from the planted probabilities under the best
  // numbering of the fitted types; with -1 as a level the fitted
  // probabilities of the planted levels are taken among the answered ones.
  double largest_error(const PlantedModel& planted, int shift) {
    std::vector<int> order(planted.K);
    std::iota(order.begin(), order.end(), 1);
    double best = 1.0;
    do {
      double worst = 0.0;
      for (int k = 0; k < planted.K; ++k)
        for (int j = 0; j < planted.J; ++j) {
          const float* row = run.lambda[order[k]][j + 1];
          double answered = 0.0;
          for (int l = 1; l <= planted.levels; ++l) answered += row[l + shift];
          for (int l = 1; l <= planted.levels; ++l)
            worst = std::max(worst, std::fabs(row[l + shift] / answered - planted.lambda[k][j][l - 1]));
        }
      best = std::min(best, worst);
    } while (std::next_permutation(order.begin(), order.end()));
    return best;
  }
};

// Measured against the same records before the answers were removed: even
// from complete data the fitted pure types come back more extreme than the
// planted ones (a planted 0.8 as nearly 1), which sets the floor.
TEST_P(PlantedMissingTest, LeftOutOfTheFitTheProbabilitiesComeBack) {
  REQUIRE_MODEL_NORMALISATION();
  const PlantedModel complete(3, 8, 2000, 23);
  const PlantedModel planted(3, 8, 2000, 23, true);
  double removed = 0.0, answers = 0.0;
  for (const auto& [levels, weight] : planted.cells)
    for (int l : levels) {
      answers += weight;
      if (l == 0) removed += weight;
    }
  EXPECT_NEAR(removed / answers, 0.2, 0.03);

  fit(complete, true);
  const double floor = largest_error(complete, 0);
  fit(planted, true);
  const double with_missing = largest_error(planted, 0);
  fit(planted, false);
  const double as_level = largest_error(planted, 2);
  std::printf("largest error: %.3f with MISSING, %.3f with -1 as a level, %.3f from the complete data\n",
              with_missing, as_level, floor);
  EXPECT_LT(with_missing, 0.3);
  EXPECT_LT(with_missing, floor + 0.05);
  EXPECT_LT(with_missing, 0.6 * as_level);
}

std::string update_name(const Updates& updates) {
  const char* names[] = {"FixedPoint", "Gradient", "EM"};
  return names[updates.gamma_algorithm];
}

INSTANTIATE_TEST_SUITE_P(Updates, PlantedMissingTest,
                         ::testing::Values(Updates{0, 0}, Updates{1, 1}, Updates{2, 2}),
                         [](const ::testing::TestParamInfo<Updates>& info) { return update_name(info.param); });

}  // namespace
}  // namespace fit_testing
