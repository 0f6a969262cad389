// The fit's arithmetic written the straightforward way: one routine per
// update, every probability recomputed where it is used, one thread. The
// fast routines of the program must give exactly the same floats and
// doubles; these are the reference they are compared with.
// Only the equality test includes this file.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "console/console.h"
#include "console/interact.h"
#include "driver/alloc.h"
#include "driver/run_state.h"
#include "fit/fit.h"
#include "model/model.h"

namespace plain_fit {
namespace detail {

// Turns an answer code into a level counted from 1: with level_min 0, code 2 is level 3.
inline int cell_level(int c, int j) {
  return static_cast<int>(run.cell_codes[c][j]) - static_cast<int>(run.level_min[j]) + 1;
}

// The mixture of the K profiles' probabilities under the cell's scores. Both floats are widened
// before the product, which is then exact, so rounding comes from the additions alone and depends
// on their order, m = 1 to K.
inline double level_probability(int c, int j, int l) {
  const int K = run.settings.profiles;
  const float* g = run.gamma[c];
  double p = 0.0;
  for (int m = 1; m <= K; ++m) p += static_cast<double>(g[m]) * static_cast<double>(run.lambda[m][j][l]);
  return p;
}

inline double answer_probability(int c, int j) { return level_probability(c, j, cell_level(c, j)); }

// A probability below EPSILON is raised to it, which bounds what one answer can cost; one at or
// above LOG_CEILING adds nothing. The cell's weight is left out here.
inline double cell_sum(int c) {
  const int J = run.settings.internal_count;
  double sum = 0.0;
  for (int j = 1; j <= J; ++j) {
    double p = answer_probability(c, j);
    if (p < EPSILON) p = EPSILON;
    if (p < LOG_CEILING) sum += checked_log(p);
  }
  return sum;
}

// The count must include the unused slot 0, so callers pass K + 1 for indices 1..K. The caller
// owns the block and gives it back with release_block.
inline double* double_array(int count) {
  return static_cast<double*>(guarded_alloc(static_cast<size_t>(count) * sizeof(double)));
}

// No constructor runs on the block, so T has to be a plain type, and the code must write an entry
// before reading it.
template <typename T>
inline T* block_of(size_t count) {
  return static_cast<T*>(guarded_alloc(count * sizeof(T)));
}

// Builds the table as nested blocks indexed from 1, with slot 0 left unset at each depth. Rows are
// sized by maxlevels rather than by each variable's own level count. release_lambda_copy must free
// the result.
inline double*** allocate_lambda_copy() {
  const size_t K = static_cast<size_t>(run.settings.profiles);
  const size_t J = static_cast<size_t>(run.settings.internal_count);
  double*** table = block_of<double**>(K + 1);
  for (size_t k = 1; k <= K; ++k) {
    table[k] = block_of<double*>(J + 1);
    for (size_t j = 1; j <= J; ++j) table[k][j] = block_of<double>(static_cast<size_t>(run.maxlevels) + 1);
  }
  return table;
}

// Frees the rows before the pointers that lead to them. The profile and variable counts must still
// be those the table was allocated with.
inline void release_lambda_copy(double*** table) {
  const int K = run.settings.profiles;
  const int J = run.settings.internal_count;
  for (int k = 1; k <= K; ++k) {
    for (int j = 1; j <= J; ++j) release_block(table[k][j]);
    release_block(table[k]);
  }
  release_block(table);
}

// True where a step along the gradient would leave the range 0..1: a value of 0 with gradient -2
// is held, with +2 it is free. A gradient of exactly 0 counts as free.
inline bool at_bound_pointing_out(double value, double gradient) {
  return (value <= EPSILON && gradient < 0.0) || (1.0 - value <= EPSILON && gradient > 0.0);
}

inline void fixed_point_score_step(int c, double* num, double* den) {
  const int K = run.settings.profiles;
  const int J = run.settings.internal_count;
  float* g = run.gamma[c];
  for (int k = 1; k <= K; ++k) {
    den[k] = 0.0;
    num[k] = 0.0;
    for (int j = 1; j <= J; ++j) {
      // Counted before p is tested: an answer with p at or below EPSILON adds nothing to num but
      // still lowers the mean.
      den[k] += 1.0;
      double p = answer_probability(c, j);
      if (p > EPSILON)
        num[k] += static_cast<double>(g[k]) * static_cast<double>(run.lambda[k][j][cell_level(c, j)]) / p;
    }
  }
  // Written back after the whole loop, because answer_probability reads this same row; storing
  // g[1] earlier would change p for the later profiles.
  for (int k = 1; k <= K; ++k) g[k] = static_cast<float>(num[k] / den[k]);
}

// t is profile k's share of level l in a cell, taken for every cell whatever it answered. The
// result is the part of the shares that falls on cells which did answer l: shares 0.6 (answered l)
// and 0.3 (did not) give 0.6 / 0.9 = 0.667. It stores nothing, so the table stays fixed while
// other values are made.
inline float fixed_point_level_value(int k, int j, int l) {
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
  // When there is no share to divide by, the level gets 0.
  return den > EPSILON ? static_cast<float>(num / den) : 0.0f;
}

// Each trial steps from the saved start, not from the previous trial's table, so steps of
// different size don't add up. Held rows are skipped. The activity flags are not consulted: the
// whole gradient row is applied and normalize_lambda_row then deals with the result.
inline void step_lambda_rows(double*** start, double step) {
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

// Entries beyond a variable's level_count are not copied and stay unset in the table.
inline void copy_lambda_to(double*** table) {
  const int K = run.settings.profiles;
  const int J = run.settings.internal_count;
  for (int k = 1; k <= K; ++k)
    for (int j = 1; j <= J; ++j)
      for (int l = 1; l <= run.level_count[j]; ++l) table[k][j][l] = run.lambda[k][j][l];
}

// The table holds widened floats, so narrowing them gives back the exact values copy_lambda_to
// read.
inline void copy_lambda_from(double*** table) {
  const int K = run.settings.profiles;
  const int J = run.settings.internal_count;
  for (int k = 1; k <= K; ++k)
    for (int j = 1; j <= J; ++j)
      for (int l = 1; l <= run.level_count[j]; ++l) run.lambda[k][j][l] = static_cast<float>(table[k][j][l]);
}

}  // namespace detail

using namespace detail;

// Unweighted: a positive weight would not change which of two score rows suits one cell better.
inline double cell_log_likelihood(int16_t c) { return cell_sum(c); }

// Returns the double for comparisons and stores it rounded to float. Every call overwrites
// run.log_likelihood, so a caller that rejects a trial table has to put the stored value back
// itself.
inline double compute_log_likelihood() {
  const int C = run.cell_count;
  double total = 0.0;
  for (int c = 1; c <= C; ++c) total += cell_sum(c) * static_cast<double>(run.cell_weights[c]);
  run.log_likelihood = static_cast<float>(total);
  return total;
}

// Repeats the fixed-point step on one cell at a time. Both the undo test and the tolerance test
// compare with the cell's value on entry, not with the previous iteration's.
inline void fit_G_0() {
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
    // The poll stands last so that it is made just when another iteration would otherwise run; the
    // number of polls is part of the behaviour compared.
    while (run.inner_iteration < MAX_INNER_ITERATIONS && !done && !poll_cancel()) {
      fixed_point_score_step(c, num, den);
      normalize_gamma_row(static_cast<int16_t>(c));
      const double now = cell_log_likelihood(static_cast<int16_t>(c));
      // A drop below the entry value puts the entry scores back and leaves before the count goes
      // up, so the rejected step isn't counted.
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

  // The cell steps don't touch run.log_likelihood, so the total is made anew from the final rows
  // before it is reported, also after a cancel.
  plain_fit::compute_log_likelihood();
  report_iteration("fit_G_0", entry, largest);
  log_line("");
  release_block(saved);
  release_block(num);
  release_block(den);
}

// Each iteration works on the whole table: back it up, make all new values, install them, then
// keep or undo them by the new total.
inline void fit_P_0() {
  const int K = run.settings.profiles;
  const int J = run.settings.internal_count;
  double reference = run.log_likelihood;
  bool done = false;
  run.inner_iteration = 0;

  while (run.inner_iteration < MAX_INNER_ITERATIONS && !done && !poll_cancel()) {
    for (int k = 1; k <= K; ++k)
      for (int j = 1; j <= J; ++j)
        for (int l = 1; l <= run.level_count[j]; ++l) run.lambda_backup[k][j][l] = run.lambda[k][j][l];

    // New values go to lambda_accum first, since level_probability reads all profiles' rows;
    // installing one early would change the values made after it.
    for (int k = 1; k <= K; ++k)
      for (int j = 1; j <= J; ++j) {
        if (!run.lambda_fit[k][j]) continue;
        for (int l = 1; l <= run.level_count[j]; ++l) {
          show_activity();
          run.lambda_accum[k][j][l] = fixed_point_level_value(k, j, l);
        }
      }

    for (int k = 1; k <= K; ++k)
      for (int j = 1; j <= J; ++j) {
        if (!run.lambda_fit[k][j]) continue;
        for (int l = 1; l <= run.level_count[j]; ++l) run.lambda[k][j][l] = run.lambda_accum[k][j][l];
        normalize_lambda_row(static_cast<int16_t>(k), static_cast<int16_t>(j));
      }

    const double now = plain_fit::compute_log_likelihood();
    report_iteration("fit_P_0", reference, run.inner_iteration);
    // Undoing takes both the table and the stored value, which compute_log_likelihood has already
    // overwritten. The iteration's report line has been written by then.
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
    // The next iteration is judged against this one's total. The very first reference is the
    // stored float, later ones are full doubles.
    reference = now;
    ++run.inner_iteration;
  }
  log_line("");
}

// The slope of cell_sum for each score, less J, which makes it 0 for a positive score the
// fixed-point step would leave alone. With J = 2 and lambda / p of 1.6 and 0.8 it is 2.4 - 2 =
// 0.4. The returned sum of squares leaves out scores held at a bound, but their grad entry is
// still filled in.
inline double gradient_G(int16_t c, double* grad, int16_t* active) {
  const int K = run.settings.profiles;
  const int J = run.settings.internal_count;
  double sum = 0.0;
  for (int k = 1; k <= K; ++k) {
    grad[k] = -static_cast<double>(J);
    for (int j = 1; j <= J; ++j) {
      double p = answer_probability(c, j);
      if (p > EPSILON) grad[k] += static_cast<double>(run.lambda[k][j][cell_level(c, j)]) / p;
    }
    active[k] = at_bound_pointing_out(run.gamma[c][k], grad[k]) ? 0 : 1;
    if (active[k]) sum += grad[k] * grad[k];
  }
  return sum;
}

// Fills lambda_gradient and lambda_active and returns the sum of squares over the active entries.
// Rows held fixed get entries and count in the sum too; step_lambda_rows is what leaves them
// unmoved.
inline double gradient_P() {
  const int K = run.settings.profiles;
  const int J = run.settings.internal_count;
  const int C = run.cell_count;
  double sum = 0.0;
  for (int k = 1; k <= K; ++k)
    for (int j = 1; j <= J; ++j)
      for (int l = 1; l <= run.level_count[j]; ++l) {
        // The running sum is rounded to float after each cell, so the cells' order affects the
        // last bits. With score 0.5, weight 2 and q = 0.25, a cell that answered l adds 1 * (4 -
        // 1) = 3 and any other subtracts 1.
        float& entry = run.lambda_gradient[k][j][l];
        entry = 0.0f;
        for (int c = 1; c <= C; ++c) {
          const double q = level_probability(c, j, l);
          const double weighted = static_cast<double>(run.gamma[c][k]) * static_cast<double>(run.cell_weights[c]);
          if (cell_level(c, j) == l) {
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

// Climbs along the gradient cell by cell: each iteration tries shrinking steps from the same
// starting row and keeps the best row seen.
inline void fit_G_1() {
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
      if (plain_fit::gradient_G(cell, grad, active) <= EPSILON) break;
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
      // The row holds the last trial, not the best one. If no step gained, best_row is still the
      // starting row, so this undoes the trials, also when a cancel cut them short.
      for (int k = 1; k <= K; ++k) g[k] = static_cast<float>(best_row[k]);
      if (std::fabs(before) > EPSILON) {
        const double gain = std::fabs((best - before) / before);
        if (gain < REL_TOLERANCE) done = true;
        if (gain < REL_TOLERANCE_2 && run.inner_iteration > MAX_INNER_ITERATIONS) break;
      }
      ++total_iterations;
      ++run.inner_iteration;
    }
  }

  plain_fit::compute_log_likelihood();
  // Reports the mean iterations per cell in whole numbers: 250 over 100 cells gives 2. Cells a
  // cancel left out still count in C.
  report_iteration("fit_G_1", entry, static_cast<int16_t>(C > 0 ? total_iterations / C : 0));
  log_line("");
  release_block(active);
  release_block(best_row);
  release_block(grad);
  release_block(start);
}

// The same search as fit_G_1 over the whole probability table, with one gradient serving all
// trials of an iteration. Here the trials have no MIN_STEP limit.
inline void fit_P_1() {
  double*** start = allocate_lambda_copy();
  double*** best_table = allocate_lambda_copy();
  bool done = false;
  run.inner_iteration = 0;

  while (!done && !poll_cancel()) {
    if (plain_fit::gradient_P() <= EPSILON) break;
    copy_lambda_to(start);
    copy_lambda_to(best_table);
    double step = INITIAL_STEP;
    const double before = plain_fit::compute_log_likelihood();
    double best = before;
    int16_t trials = 0;
    while (trials < MAX_HALVINGS && !poll_cancel()) {
      show_activity();
      step_lambda_rows(start, step);
      const double now = plain_fit::compute_log_likelihood();
      if (now > best) {
        best = now;
        copy_lambda_to(best_table);
      } else if (best > before + EPSILON && best > now + EPSILON) {
        break;
      }
      step = step / STEP_DIVISOR;
      ++trials;
    }
    // Each trial stored its own total, so the best one is put back together with its table; the
    // two must stay in step.
    run.log_likelihood = static_cast<float>(best);
    copy_lambda_from(best_table);
    if (std::fabs(before) > EPSILON) {
      const double gain = std::fabs((best - before) / before);
      if (gain < REL_TOLERANCE) done = true;
      // This exit skips the iteration's report line, whereas done lets the iteration be reported
      // and counted before the loop ends.
      if (gain < REL_TOLERANCE_2 && run.inner_iteration >= MAX_INNER_ITERATIONS) break;
    }
    report_iteration("fit_P_1", before, run.inner_iteration);
    ++run.inner_iteration;
  }

  release_lambda_copy(best_table);
  release_lambda_copy(start);
  log_line("");
}

}  // namespace plain_fit
