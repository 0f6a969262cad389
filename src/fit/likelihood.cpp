// The objective of the fit, the log-likelihood of the packed data under the
// current scores and probabilities, and the one-line report each update
// writes after a pass.
#include <algorithm>
#include <cmath>
#include <vector>

#include "console/console.h"
#include "console/interact.h"
#include "driver/run_state.h"
#include "fit/fit.h"
#include "fit/kernels.h"
#include "fit/thread_pool.h"

namespace {

std::vector<double> weighted_cell_sums;

}  // namespace

double cell_log_likelihood(int16_t c) { return fit::kernels().cell_sum(c); }

// The cells' weighted sums are formed in parallel, each exactly as one
// thread would; only their total depends on order, and it is added up here
// in cell order.
double compute_log_likelihood() {
  const fit::Kernels& kernels = fit::kernels();
  const int C = run.cell_count;
  kernels.load_levels();
  weighted_cell_sums.resize(static_cast<size_t>(C) + 1);
  const int chunk = std::max(64, C / (8 * fit::thread_count()) + 1);
  fit::for_each_task((C + chunk - 1) / chunk, [&](int task) {
    const int first = task * chunk + 1;
    const int last = std::min(C, first + chunk - 1);
    for (int c = first; c <= last; ++c)
      weighted_cell_sums[c] = kernels.cell_sum(c) * static_cast<double>(run.cell_weights[c]);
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
