// The log-likelihood with an early stop: whatever the state (score rows that
// sum above 1, held probability rows above 1, zeros, values below EPSILON),
// the value it returns either is the full log-likelihood, bit for bit, or
// lies more than EPSILON below the value to beat and at or above the full
// log-likelihood, so a line search decides exactly as it would on the full
// value.
#include <random>

#include "fit/fit.h"
#include "fit/fit_fixture.h"
#include "fit/likelihood.h"
#include "fit/thread_pool.h"

namespace fit_testing {
namespace {

class EarlyStopTest : public FitTest {
 protected:
  void TearDown() override {
    fit::set_thread_count_for_testing(0);
    FitTest::TearDown();
  }

  // C cells on J variables of 2..4 levels; `above_one` scales scores and
  // probabilities so that answer probabilities can pass 1.
  void random_state(std::mt19937& random, int K, int J, int C, double above_one) {
    auto uniform = [&] { return std::uniform_real_distribution<double>(0.0, 1.0)(random); };
    std::vector<int> levels(J);
    for (int& l : levels) l = 2 + static_cast<int>(random() % 3);
    std::vector<Cell> cells(C);
    for (Cell& cell : cells) {
      for (int j = 0; j < J; ++j) cell.levels.push_back(1 + static_cast<int>(random() % levels[j]));
      cell.weight = static_cast<float>(1 + random() % 3);
    }
    build(K, levels, cells);
    for (int c = 1; c <= C; ++c) {
      double sum = 0.0;
      for (int k = 1; k <= K; ++k) sum += run.gamma[c][k] = static_cast<float>(uniform());
      for (int k = 1; k <= K; ++k) run.gamma[c][k] = static_cast<float>(run.gamma[c][k] / sum * above_one);
    }
    for (int k = 1; k <= K; ++k)
      for (int j = 1; j <= J; ++j)
        for (int l = 1; l <= levels[j - 1]; ++l) {
          const double u = uniform();
          run.lambda[k][j][l] = u < 0.1 ? 0.0f : u < 0.15 ? 1e-30f : static_cast<float>(u * above_one);
        }
  }
};

TEST_F(EarlyStopTest, AStoppedSumCannotWinAndAFullOneIsExact) {
  std::mt19937 random(7);
  int stopped = 0, full = 0;
  for (int threads : {1, 4}) {
    fit::set_thread_count_for_testing(threads);
    for (double above_one : {1.0, 1.0000005, 1.3}) {
      for (int round = 0; round < 6; ++round) {
        restart();
        random_state(random, 1 + static_cast<int>(random() % 6), 3 + static_cast<int>(random() % 5), 700, above_one);
        fit::LikelihoodBound bound;
        bound.load();
        const double total = compute_log_likelihood();
        // Values to beat from far below to far above the total, and right at it.
        for (double offset : {-1e6, -1.0, -1e-9, 0.0, 1e-12, 1e-6, 1.0, 10.0, 1e6}) {
          const double must_beat = total + offset;
          const double got = fit::log_likelihood_unless_below(must_beat, bound);
          if (got == total) {
            ++full;
            continue;
          }
          ++stopped;
          EXPECT_GE(got, total) << "offset " << offset;
          EXPECT_LT(got + EPSILON, must_beat) << "offset " << offset;
          EXPECT_FALSE(total > must_beat);
        }
      }
    }
  }
  // Both outcomes were seen.
  EXPECT_GT(stopped, 10);
  EXPECT_GT(full, 10);
}

}  // namespace
}  // namespace fit_testing
