// SQUAREM (Varadhan and Roland 2008, the step length they call S3) over the
// EM outer iterations, with the log-likelihood never lower than that of the
// plain steps: see acceleration.h and the README.
#include "fit/acceleration.h"

#include <algorithm>
#include <cmath>

#include "base/run_state.h"
#include "console/console.h"
#include "fit/fit.h"
#include "fit/unit_rows.h"

namespace fit {
namespace {

constexpr int MAX_TRIALS = 5;           // step lengths tried, each halfway back to 1
constexpr double STEP_GROWTH = 4.0;     // the step limit's factor up and down
constexpr double FLOOR_SHARE = 1e-3;    // no entry below this share of its value in x2

// row(first, n) for every fitted row, in a fixed order: the score rows of
// the cells c = 1..C when the scores are fitted, then the fitted
// probability rows, k = 1..K, j = 1..J, when the probabilities are.
template <typename Row>
void each_fitted_row(Row&& row) {
  const int K = run.settings.profiles;
  if (run.settings.fit_gamma)
    for (int c = 1; c <= run.cell_count; ++c) row(run.gamma[c] + 1, K);
  if (run.settings.fit_lambda)
    for (int k = 1; k <= K; ++k)
      for (int j = 1; j <= run.settings.internal_count; ++j)
        if (run.lambda_fit[k][j]) row(run.lambda[k][j] + 1, static_cast<int>(run.level_count[j]));
}

void copy_model_to(std::vector<float>& to) {
  to.clear();
  each_fitted_row([&](const float* row, int n) { to.insert(to.end(), row, row + n); });
}

void copy_model_from(const std::vector<float>& from) {
  size_t at = 0;
  each_fitted_row([&](float* row, int n) {
    std::copy_n(from.begin() + static_cast<ptrdiff_t>(at), n, row);
    at += static_cast<size_t>(n);
  });
}

}  // namespace

void Squarem::before_outer_iteration() {
  if (!second_) copy_model_to(x0_);
}

void Squarem::after_outer_iteration() {
  if (run.cancel_confirmed) return;
  if (!second_) {
    copy_model_to(x1_);
    first_value_ = run.log_likelihood_exact;
    second_ = true;
    return;
  }
  second_ = false;
  copy_model_to(x2_);
  extrapolate();
}

// With r = x1 - x0 and v = (x2 - x1) - r per entry, the step length is
// a = sqrt(sum r^2 / sum v^2), at least 1 and at most the step limit; the
// trial point is x0 + (2a) r + (a^2) v, each entry at least FLOOR_SHARE of
// its value in x2, each row divided by its sum and settled (unit_rows.h). A
// trial whose log-likelihood is below that of x1 (the outer iteration before)
// is followed by one with a = (1 + a) / 2; when none stands, x2 is put back.
//
// When both sets are fitted, the sums of r^2 and v^2 run over the
// probabilities only: the thousands of score entries would otherwise set
// the step length, and their changes die out within an outer iteration or
// two, while the fit's slow progress is along a ridge that the
// probabilities trace (the scores follow them).
void Squarem::extrapolate() {
  const size_t n = x0_.size();
  const size_t from = run.settings.fit_gamma && run.settings.fit_lambda
                          ? static_cast<size_t>(run.cell_count) * static_cast<size_t>(run.settings.profiles)
                          : 0;
  double rr = 0.0, vv = 0.0;
  for (size_t i = from; i < n; ++i) {
    const double r = static_cast<double>(x1_[i]) - static_cast<double>(x0_[i]);
    const double v = (static_cast<double>(x2_[i]) - static_cast<double>(x1_[i])) - r;
    rr += r * r;
    vv += v * v;
  }
  const double plain = run.log_likelihood_exact;
  int trials = 0;
  if (vv > 0.0) {
    double step = std::min(std::max(std::sqrt(rr / vv), 1.0), step_limit_);
    const bool at_limit = step == step_limit_;
    bool kept = step == 1.0;  // x2 itself: nothing to try
    while (!kept && trials < MAX_TRIALS) {
      size_t i = 0;
      each_fitted_row([&](float* row, int length) {
        double sum = 0.0;
        for (int m = 0; m < length; ++m, ++i) {
          const double a = x0_[i], b = x1_[i], c = x2_[i];
          const double r = b - a;
          const double v = (c - b) - r;
          double x = a + 2.0 * step * r + step * step * v;
          const double floor = c * FLOOR_SHARE;
          if (!(x >= floor)) x = floor;
          row[m] = static_cast<float>(x);
          sum += row[m];
        }
        if (sum > EPSILON) {
          for (int m = 0; m < length; ++m) row[m] = static_cast<float>(row[m] / sum);
          settle_unit_row(row, length);
        } else
          std::copy_n(x2_.begin() + static_cast<ptrdiff_t>(i) - length, length, row);
      });
      ++trials;
      kept = compute_log_likelihood() >= first_value_;
      if (!kept) step = (1.0 + step) / 2.0;
    }
    if (!kept) {
      copy_model_from(x2_);
      store_log_likelihood(plain);
    }
    // The limit grows while steps at the limit stand at once and shrinks
    // again when one at the limit and every shorter one lost.
    if (at_limit) {
      if (kept && trials <= 1)
        step_limit_ *= STEP_GROWTH;
      else if (!kept)
        step_limit_ = std::max(1.0, step_limit_ / STEP_GROWTH);
    }
  }
  report_iteration(SQUAREM_LABEL, plain, static_cast<int16_t>(trials));
  log_line("");
}

}  // namespace fit
