// The objective of the fit, the log-likelihood of the packed data under the
// current scores and probabilities, for one cell and for all cells, and the
// one-line report each update writes after a pass.
#include <cmath>

#include "console/console.h"
#include "console/interact.h"
#include "driver/run_state.h"
#include "fit/fit.h"
#include "fit/kernels.h"

namespace {

// Unweighted log-likelihood of cell c: one logarithm per internal variable.
// A probability below EPSILON counts as EPSILON, so an answer that no pure
// type allows costs ln(1e-20) and never minus infinity.
double cell_sum(int c) {
  const int J = run.settings.internal_count;
  double sum = 0.0;
  for (int j = 1; j <= J; ++j) {
    double p = fit::answer_probability(c, j);
    if (p < EPSILON) p = EPSILON;
    if (p < LOG_CEILING) sum += checked_log(p);
  }
  return sum;
}

}  // namespace

double cell_log_likelihood(int16_t c) { return cell_sum(c); }

double compute_log_likelihood() {
  const int C = run.cell_count;
  double total = 0.0;
  for (int c = 1; c <= C; ++c) total += cell_sum(c) * static_cast<double>(run.cell_weights[c]);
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
