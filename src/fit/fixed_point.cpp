// The fixed-point updates ("Morvath 1974"): multiplicative steps on the
// scores of one cell at a time, and on the fitted probability rows from
// ratios summed over all cells, each undone when it leaves the likelihood
// below its reference.
#include <algorithm>
#include <cmath>

#include "console/console.h"
#include "console/interact.h"
#include "driver/alloc.h"
#include "driver/run_state.h"
#include "fit/fit.h"
#include "fit/kernels.h"
#include "model/model.h"

namespace {

double* double_array(int count) {
  return static_cast<double*>(guarded_alloc(static_cast<size_t>(count) * sizeof(double)));
}

}  // namespace

// ---- kernels ---------------------------------------------------------------

namespace fit {

// All K numerators come from the row as it stood before the step. Every
// internal variable adds 1 to every denominator, also one whose answer has a
// probability at or below EPSILON (which adds to no numerator).
void fixed_point_score_step(int c, double* num, double* den) {
  const int K = run.settings.profiles;
  const int J = run.settings.internal_count;
  float* g = run.gamma[c];
  for (int k = 1; k <= K; ++k) {
    den[k] = 0.0;
    num[k] = 0.0;
    for (int j = 1; j <= J; ++j) {
      den[k] += 1.0;
      double p = answer_probability(c, j);
      if (p > EPSILON)
        num[k] += static_cast<double>(g[k]) * static_cast<double>(run.lambda[k][j][cell_level(c, j)]) / p;
    }
  }
  for (int k = 1; k <= K; ++k) g[k] = static_cast<float>(num[k] / den[k]);
}

// Every cell counts once, whatever its frequency; the ratio for a cell is its
// posterior weight of pure type k at level l.
float fixed_point_level_value(int k, int j, int l) {
  const int C = run.cell_count;
  const double v = run.lambda[k][j][l];
  double num = 0.0;
  double den = 0.0;
  for (int c = 1; c <= C; ++c) {
    double q = level_probability(c, j, l);
    double t = q > EPSILON ? static_cast<double>(run.gamma[c][k]) * v / q : 0.0;
    den += t;
    if (cell_level(c, j) == l) num += t;
  }
  return den > EPSILON ? static_cast<float>(num / den) : 0.0f;
}

}  // namespace fit

// ---- fit_G_0 ---------------------------------------------------------------

// Cells are independent here. Each cell iterates from its own start value L0;
// an iteration that ends below L0 puts back the row the cell started with.
void fit_G_0() {
  const int K = run.settings.profiles;
  const int C = run.cell_count;
  double* den = double_array(K + 1);
  double* num = double_array(K + 1);
  double* saved = double_array(K + 1);
  const double entry = run.log_likelihood;
  int16_t largest = 0;

  for (int c = 1; c <= C; ++c) {
    show_activity();
    float* g = run.gamma[c];
    for (int k = 1; k <= K; ++k) saved[k] = g[k];
    const double start = cell_log_likelihood(static_cast<int16_t>(c));
    bool done = false;
    run.inner_iteration = 0;
    while (run.inner_iteration < MAX_INNER_ITERATIONS && !done && !poll_cancel()) {
      fit::fixed_point_score_step(c, num, den);
      normalize_gamma_row(static_cast<int16_t>(c));
      const double now = cell_log_likelihood(static_cast<int16_t>(c));
      if (now < start) {
        for (int k = 1; k <= K; ++k) g[k] = static_cast<float>(saved[k]);
        break;
      }
      if (std::fabs(start) > EPSILON && std::fabs(now - start) / std::fabs(start) < REL_TOLERANCE) {
        done = true;
        break;
      }
      ++run.inner_iteration;
    }
    largest = std::max(largest, run.inner_iteration);
  }

  compute_log_likelihood();
  report_iteration("fit_G_0", entry, largest);
  log_line("");
  release_block(saved);
  release_block(num);
  release_block(den);
}

// ---- fit_P_0 ---------------------------------------------------------------

// The reference moves: each iteration is compared with the one before, and an
// undo goes back one iteration, to the copy taken at its start.
void fit_P_0() {
  const int K = run.settings.profiles;
  const int J = run.settings.internal_count;
  double reference = run.log_likelihood;
  bool done = false;
  run.inner_iteration = 0;

  while (run.inner_iteration < MAX_INNER_ITERATIONS && !done && !poll_cancel()) {
    for (int k = 1; k <= K; ++k)
      for (int j = 1; j <= J; ++j)
        for (int l = 1; l <= run.level_count[j]; ++l) run.lambda_backup[k][j][l] = run.lambda[k][j][l];

    for (int k = 1; k <= K; ++k)
      for (int j = 1; j <= J; ++j) {
        if (!run.lambda_fit[k][j]) continue;
        for (int l = 1; l <= run.level_count[j]; ++l) {
          show_activity();
          run.lambda_accum[k][j][l] = fit::fixed_point_level_value(k, j, l);
        }
      }

    for (int k = 1; k <= K; ++k)
      for (int j = 1; j <= J; ++j) {
        if (!run.lambda_fit[k][j]) continue;
        for (int l = 1; l <= run.level_count[j]; ++l) run.lambda[k][j][l] = run.lambda_accum[k][j][l];
        normalize_lambda_row(static_cast<int16_t>(k), static_cast<int16_t>(j));
      }

    const double now = compute_log_likelihood();
    // The line comes first, so an iteration that is undone still shows.
    report_iteration("fit_P_0", reference, run.inner_iteration);
    if (now < reference) {
      for (int k = 1; k <= K; ++k)
        for (int j = 1; j <= J; ++j)
          for (int l = 1; l <= run.level_count[j]; ++l) run.lambda[k][j][l] = run.lambda_backup[k][j][l];
      run.log_likelihood = static_cast<float>(reference);
      break;
    }
    if (std::fabs(reference) > EPSILON && std::fabs(now - reference) / std::fabs(reference) < REL_TOLERANCE) {
      done = true;
      break;
    }
    reference = now;
    ++run.inner_iteration;
  }
  log_line("");
}
