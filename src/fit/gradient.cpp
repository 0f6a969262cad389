// The gradient updates ("Gradient"): steps along the gradient of the
// log-likelihood with a halving line search, for the scores of one cell at a
// time and for all fitted probability rows together. A line search always
// installs the best row or table it has seen, never merely the last tried.
#include <cmath>
#include <cstddef>

#include "console/console.h"
#include "console/interact.h"
#include "driver/alloc.h"
#include "driver/run_state.h"
#include "fit/fit.h"
#include "fit/kernels.h"
#include "model/model.h"

namespace {

template <typename T>
T* block_of(size_t count) {
  return static_cast<T*>(guarded_alloc(count * sizeof(T)));
}

// A double table shaped like lambda: per pure type a spine of J + 1 rows,
// each of maxlevels + 1 entries.
double*** allocate_lambda_copy() {
  const size_t K = static_cast<size_t>(run.settings.profiles);
  const size_t J = static_cast<size_t>(run.settings.internal_count);
  double*** table = block_of<double**>(K + 1);
  for (size_t k = 1; k <= K; ++k) {
    table[k] = block_of<double*>(J + 1);
    for (size_t j = 1; j <= J; ++j) table[k][j] = block_of<double>(static_cast<size_t>(run.maxlevels) + 1);
  }
  return table;
}

void release_lambda_copy(double*** table) {
  const int K = run.settings.profiles;
  const int J = run.settings.internal_count;
  for (int k = 1; k <= K; ++k) {
    for (int j = 1; j <= J; ++j) release_block(table[k][j]);
    release_block(table[k]);
  }
  release_block(table);
}

// Would a step along `gradient` leave the bounds from `value`? Such a
// component takes no part in the stop test.
bool at_bound_pointing_out(double value, double gradient) {
  return (value <= EPSILON && gradient < 0.0) || (1.0 - value <= EPSILON && gradient > 0.0);
}

}  // namespace

// ---- kernels ---------------------------------------------------------------

namespace fit {

void step_lambda_rows(double*** start, double step) {
  const int K = run.settings.profiles;
  const int J = run.settings.internal_count;
  for (int k = 1; k <= K; ++k)
    for (int j = 1; j <= J; ++j) {
      if (!run.lambda_fit[k][j]) continue;
      for (int l = 1; l <= run.level_count[j]; ++l)
        run.lambda[k][j][l] =
            static_cast<float>(start[k][j][l] + step * static_cast<double>(run.lambda_gradient[k][j][l]));
      normalize_lambda_row(static_cast<int16_t>(k), static_cast<int16_t>(j));
    }
}

void copy_lambda_to(double*** table) {
  const int K = run.settings.profiles;
  const int J = run.settings.internal_count;
  for (int k = 1; k <= K; ++k)
    for (int j = 1; j <= J; ++j)
      for (int l = 1; l <= run.level_count[j]; ++l) table[k][j][l] = run.lambda[k][j][l];
}

void copy_lambda_from(double*** table) {
  const int K = run.settings.profiles;
  const int J = run.settings.internal_count;
  for (int k = 1; k <= K; ++k)
    for (int j = 1; j <= J; ++j)
      for (int l = 1; l <= run.level_count[j]; ++l) run.lambda[k][j][l] = static_cast<float>(table[k][j][l]);
}

}  // namespace fit

// grad[k] is the derivative, with respect to gamma[c][k], of the sum of the
// logarithms of the answers whose probability exceeds EPSILON, minus J.
double gradient_G(int16_t c, double* grad, int16_t* active) {
  const int K = run.settings.profiles;
  const int J = run.settings.internal_count;
  double sum = 0.0;
  for (int k = 1; k <= K; ++k) {
    grad[k] = -static_cast<double>(J);
    for (int j = 1; j <= J; ++j) {
      double p = fit::answer_probability(c, j);
      if (p > EPSILON) grad[k] += static_cast<double>(run.lambda[k][j][fit::cell_level(c, j)]) / p;
    }
    active[k] = at_bound_pointing_out(run.gamma[c][k], grad[k]) ? 0 : 1;
    if (active[k]) sum += grad[k] * grad[k];
  }
  return sum;
}

// The running entry is a stored float: it is rounded after every cell.
double gradient_P() {
  const int K = run.settings.profiles;
  const int J = run.settings.internal_count;
  const int C = run.cell_count;
  double sum = 0.0;
  for (int k = 1; k <= K; ++k)
    for (int j = 1; j <= J; ++j)
      for (int l = 1; l <= run.level_count[j]; ++l) {
        float& entry = run.lambda_gradient[k][j][l];
        entry = 0.0f;
        for (int c = 1; c <= C; ++c) {
          const double q = fit::level_probability(c, j, l);
          const double weighted = static_cast<double>(run.gamma[c][k]) * static_cast<double>(run.cell_weights[c]);
          if (fit::cell_level(c, j) == l) {
            if (q > EPSILON) entry = static_cast<float>(static_cast<double>(entry) + weighted * (1.0 / q - 1.0));
          } else {
            entry = static_cast<float>(static_cast<double>(entry) - weighted);
          }
        }
        const double G = entry;
        const bool active = !at_bound_pointing_out(run.lambda[k][j][l], G);
        run.lambda_active[k][j][l] = active ? 1 : 0;
        if (active) sum += G * G;
      }
  return sum;
}

// ---- fit_G_1 ---------------------------------------------------------------

void fit_G_1() {
  const int K = run.settings.profiles;
  const int C = run.cell_count;
  double* start = block_of<double>(static_cast<size_t>(K) + 1);
  double* grad = block_of<double>(static_cast<size_t>(K) + 1);
  double* best_row = block_of<double>(static_cast<size_t>(K) + 1);
  int16_t* active = block_of<int16_t>(static_cast<size_t>(K) + 1);
  const double entry = run.log_likelihood;
  int32_t total_iterations = 0;

  for (int c = 1; c <= C; ++c) {
    if (poll_cancel()) break;
    const int16_t cell = static_cast<int16_t>(c);
    float* g = run.gamma[c];
    bool done = false;
    show_activity();
    run.inner_iteration = 0;
    while (!done && !poll_cancel()) {
      if (gradient_G(cell, grad, active) <= EPSILON) break;  // gradient vanished; not counted
      for (int k = 1; k <= K; ++k) start[k] = best_row[k] = g[k];
      const double before = cell_log_likelihood(cell);
      double step = INITIAL_STEP;
      double best = before;
      int16_t trials = 0;
      while (trials < MAX_HALVINGS && !poll_cancel() && step > MIN_STEP) {
        for (int k = 1; k <= K; ++k) g[k] = static_cast<float>(start[k] + step * grad[k]);
        normalize_gamma_row(cell);
        const double now = cell_log_likelihood(cell);
        if (now > best) {
          best = now;
          for (int k = 1; k <= K; ++k) best_row[k] = g[k];
        } else if (best > before + EPSILON && best > now + EPSILON) {
          break;
        }
        step = step / STEP_DIVISOR;
        ++trials;
      }
      for (int k = 1; k <= K; ++k) g[k] = static_cast<float>(best_row[k]);
      if (std::fabs(before) > EPSILON) {
        const double gain = std::fabs((best - before) / before);
        if (gain < REL_TOLERANCE) done = true;
        // A slow iteration after the count limit ends the cell uncounted.
        if (gain < REL_TOLERANCE_2 && run.inner_iteration > MAX_INNER_ITERATIONS) break;
      }
      ++total_iterations;
      ++run.inner_iteration;
    }
  }

  compute_log_likelihood();
  report_iteration("fit_G_1", entry, static_cast<int16_t>(C > 0 ? total_iterations / C : 0));
  log_line("");
  release_block(active);
  release_block(best_row);
  release_block(grad);
  release_block(start);
}

// ---- fit_P_1 ---------------------------------------------------------------

void fit_P_1() {
  double*** start = allocate_lambda_copy();
  double*** best_table = allocate_lambda_copy();
  bool done = false;
  run.inner_iteration = 0;

  while (!done && !poll_cancel()) {
    if (gradient_P() <= EPSILON) break;  // gradient vanished; no report line
    fit::copy_lambda_to(start);
    fit::copy_lambda_to(best_table);
    double step = INITIAL_STEP;
    const double before = compute_log_likelihood();
    double best = before;
    int16_t trials = 0;
    while (trials < MAX_HALVINGS && !poll_cancel()) {
      show_activity();
      fit::step_lambda_rows(start, step);
      const double now = compute_log_likelihood();
      if (now > best) {
        best = now;
        fit::copy_lambda_to(best_table);
      } else if (best > before + EPSILON && best > now + EPSILON) {
        break;
      }
      step = step / STEP_DIVISOR;
      ++trials;
    }
    run.log_likelihood = static_cast<float>(best);
    fit::copy_lambda_from(best_table);
    if (std::fabs(before) > EPSILON) {
      const double gain = std::fabs((best - before) / before);
      if (gain < REL_TOLERANCE) done = true;
      // A slow iteration at the count limit ends the loop unreported.
      if (gain < REL_TOLERANCE_2 && run.inner_iteration >= MAX_INNER_ITERATIONS) break;
    }
    report_iteration("fit_P_1", before, run.inner_iteration);
    ++run.inner_iteration;
  }

  release_lambda_copy(best_table);
  release_lambda_copy(start);
  log_line("");
}
