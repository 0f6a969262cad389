// The objective of the fit, the log-likelihood of the packed data under the
// current scores and probabilities, for one cell and for all cells, and the
// one-line report each update writes after a pass.
#include <algorithm>
#include <cmath>
#include <vector>

#include "console/console.h"
#include "console/interact.h"
#include "driver/run_state.h"
#include "fit/fit.h"
#include "fit/kernels.h"
#include "fit/thread_pool.h"

namespace fit {

void LevelRows::load() {
  K_ = run.settings.profiles;
  J_ = run.settings.internal_count;
  first_.assign(static_cast<size_t>(J_) + 1, 0);
  code_base_.assign(static_cast<size_t>(J_) + 1, 0);
  int levels = 0;
  for (int j = 1; j <= J_; ++j) {
    first_[j] = levels;
    code_base_[j] = levels - run.level_min[j];
    levels += run.level_count[j];
  }
  values_.resize(static_cast<size_t>(levels) * K_);
  for (int j = 1; j <= J_; ++j)
    for (int l = 1; l <= run.level_count[j]; ++l) {
      float* out = values_.data() + (static_cast<size_t>(first_[j]) + l - 1) * K_;
      for (int k = 1; k <= K_; ++k) out[k - 1] = run.lambda[k][j][l];
    }
}

void ScoreRows::load(bool with_weights) {
  K_ = run.settings.profiles;
  const int C = run.cell_count;
  scores_.resize((static_cast<size_t>(C) + 1) * K_);
  if (with_weights) weighted_.resize((static_cast<size_t>(C) + 1) * K_);
  const int chunk = 512;
  fit::for_each_task((C + chunk - 1) / chunk, [&](int task) {
    for (int c = task * chunk + 1; c <= std::min(C, (task + 1) * chunk); ++c) {
      float* out = scores_.data() + static_cast<size_t>(c) * K_;
      for (int k = 1; k <= K_; ++k) out[k - 1] = run.gamma[c][k];
      if (!with_weights) continue;
      double* w = weighted_.data() + static_cast<size_t>(c) * K_;
      const double weight = run.cell_weights[c];
      for (int k = 0; k < K_; ++k) w[k] = static_cast<double>(out[k]) * weight;
    }
  });
}

}  // namespace fit

namespace {

fit::LevelRows likelihood_rows;
std::vector<double> weighted_cell_sums;

}  // namespace

// One cell: read straight from `lambda`, which is cheaper for a single cell
// than laying out the table first.
double cell_log_likelihood(int16_t c) {
  const int J = run.settings.internal_count;
  double sum = 0.0;
  for (int j = 1; j <= J; ++j) {
    double p = fit::answer_probability(c, j);
    if (p < EPSILON) p = EPSILON;
    if (p < LOG_CEILING) sum += checked_log(p);
  }
  return sum;
}

// The cells' weighted sums are formed in parallel, each exactly as one
// thread would; only their total depends on order, and it is added up here
// in cell order.
double compute_log_likelihood() {
  const int C = run.cell_count;
  likelihood_rows.load();
  weighted_cell_sums.resize(static_cast<size_t>(C) + 1);
  const int chunk = std::max(64, C / (8 * fit::thread_count()) + 1);
  fit::for_each_task((C + chunk - 1) / chunk, [&](int task) {
    const int first = task * chunk + 1;
    const int last = std::min(C, first + chunk - 1);
    for (int c = first; c <= last; ++c)
      weighted_cell_sums[c] = fit::cell_sum(likelihood_rows, run.gamma[c], run.cell_codes[c]) *
                              static_cast<double>(run.cell_weights[c]);
  });
  double total = 0.0;
  for (int c = 1; c <= C; ++c) total += weighted_cell_sums[c];
  run.log_likelihood = static_cast<float>(total);
  return total;
}

// The line shows the stored (float) log-likelihood and its relative change
// against the reference; a reference of exactly 0 shows a change of 0.
void report_iteration(const char* label, double reference, int16_t count) {
  double current = run.log_likelihood;
  double change = reference == 0.0 ? 0.0 : std::fabs((current - reference) / reference);
  format_message("%10.10s  %3d.%03d %15.5lf %15.7lf", label, run.outer_iteration, count, current, change);
  log_line(run.message_buffer);
}
