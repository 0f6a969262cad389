// The fixed-point updates ("Morvath 1974"): multiplicative steps on the
// scores of one cell at a time, and on the fitted probability rows from
// ratios summed over all cells, each undone when it leaves the likelihood
// below its reference.
#include <algorithm>
#include <cmath>
#include <vector>

#include "console/console.h"
#include "console/interact.h"
#include "driver/alloc.h"
#include "driver/run_state.h"
#include "fit/fit.h"
#include "fit/kernels.h"
#include "fit/score_cells.h"
#include "fit/thread_pool.h"
#include "model/model.h"

namespace {

double* double_array(int count) {
  return static_cast<double*>(guarded_alloc(static_cast<size_t>(count) * sizeof(double)));
}

// One fixed-point step of the scores of cell c, from the row as it stands:
// the answer probabilities p(c, j) do not depend on the pure type, so each is
// formed once; num[k] then adds, over j in order, gamma[k] * lambda / p for
// every answer with p above EPSILON. Every internal variable adds 1 to every
// denominator, which therefore ends at J.
void fixed_point_score_step(const fit::LevelRows& rows, int c, fit::CellScratch& s) {
  const int K = rows.pure_types();
  const int J = rows.variables();
  float* g = run.gamma[c];
  const int8_t* codes = run.cell_codes[c];
  double* num = s.num.data();
  for (int k = 0; k < K; ++k) num[k] = 0.0;
  for (int j = 1; j <= J; ++j) {
    const float* v = rows.row_of_code(j, codes[j]);
    const double p = fit::dot(g + 1, v, K);
    if (!(p > EPSILON)) continue;
    for (int k = 0; k < K; ++k) num[k] += static_cast<double>(g[k + 1]) * static_cast<double>(v[k]) / p;
  }
  const double den = static_cast<double>(J);
  for (int k = 0; k < K; ++k) g[k + 1] = static_cast<float>(num[k] / den);
}

// The iterations of cell c from its current row; poll(i) answers the cell's
// i-th cancel poll (from 0). Returns the cell's final count; *polls is the
// number of polls made.
template <typename Poll>
int16_t fixed_point_cell(const fit::LevelRows& rows, int c, fit::CellScratch& s, Poll&& poll, int* polls) {
  const int K = rows.pure_types();
  float* g = run.gamma[c];
  for (int k = 1; k <= K; ++k) s.saved[k] = g[k];
  const double start = fit::cell_sum(rows, g, run.cell_codes[c]);
  bool done = false;
  int16_t count = 0;
  int asked = 0;
  while (count < MAX_INNER_ITERATIONS && !done && !poll(asked++)) {
    fixed_point_score_step(rows, c, s);
    normalize_gamma_row(static_cast<int16_t>(c));
    const double now = fit::cell_sum(rows, g, run.cell_codes[c]);
    if (now < start) {
      for (int k = 1; k <= K; ++k) g[k] = static_cast<float>(s.saved[k]);
      break;
    }
    if (std::fabs(start) > EPSILON && std::fabs(now - start) / std::fabs(start) < REL_TOLERANCE) {
      done = true;
      break;
    }
    ++count;
  }
  *polls = asked;
  return count;
}

}  // namespace

// ---- fit_G_0 ---------------------------------------------------------------

// Cells are independent here. Each cell iterates from its own start value L0;
// an iteration that ends below L0 puts back the row the cell started with.
// The cells are worked on in parallel as if no cancel came, and the console
// calls are then made in the order one thread makes them (see
// score_cells.h); a cancel puts back exactly the rows one thread leaves.
void fit_G_0() {
  const int K = run.settings.profiles;
  // The work rows live with each thread; these blocks are still taken so the
  // run's memory figures stay what they are.
  double* den = double_array(K + 1);
  double* num = double_array(K + 1);
  double* saved = double_array(K + 1);
  const double entry = run.log_likelihood;
  fit::LevelRows& rows = fit::score_level_rows();
  rows.load();

  fit::ScoreCellPass pass;
  pass.opening_poll = false;
  pass.work = [&](int c, fit::CellScratch& s, const fit::PollAnswer& poll, int* polls) {
    return fixed_point_cell(rows, c, s, poll, polls);
  };
  const fit::ScoreCellTotals totals = fit::run_score_cells(pass);

  compute_log_likelihood();
  report_iteration("fit_G_0", entry, totals.largest);
  log_line("");
  release_block(saved);
  release_block(num);
  release_block(den);
}

// ---- fit_P_0 ---------------------------------------------------------------

namespace {

fit::LevelRows level_rows_before;
fit::ScoreRows score_rows;

// The new values of level l of variable j for every pure type k: the share
// of the cells' posterior weight for k that falls on their own level. The
// level probability q of a cell does not depend on k, so it is formed once
// per cell and the K sums run side by side, each over the cells in order.
void fixed_point_level_values(int j, int l) {
  const int K = run.settings.profiles;
  const int C = run.cell_count;
  thread_local std::vector<double> sums;
  sums.assign(2 * static_cast<size_t>(K), 0.0);
  double* num = sums.data();
  double* den = num + K;
  const float* v = level_rows_before.row(j, l);
  const int own_code = l - 1 + run.level_min[j];
  for (int c = 1; c <= C; ++c) {
    const float* g = score_rows.row(c);
    const double q = fit::dot(g, v, K);
    const bool own = run.cell_codes[c][j] == own_code;
    if (q > EPSILON) {
      if (own) {
        for (int k = 0; k < K; ++k) {
          const double t = static_cast<double>(g[k]) * static_cast<double>(v[k]) / q;
          den[k] += t;
          num[k] += t;
        }
      } else {
        for (int k = 0; k < K; ++k) den[k] += static_cast<double>(g[k]) * static_cast<double>(v[k]) / q;
      }
    } else {
      for (int k = 0; k < K; ++k) {
        den[k] += 0.0;
        if (own) num[k] += 0.0;
      }
    }
  }
  for (int k = 1; k <= K; ++k)
    if (run.lambda_fit[k][j])
      run.lambda_accum[k][j][l] = den[k - 1] > EPSILON ? static_cast<float>(num[k - 1] / den[k - 1]) : 0.0f;
}

}  // namespace

// The reference moves: each iteration is compared with the one before, and an
// undo goes back one iteration, to the copy taken at its start.
void fit_P_0() {
  const int K = run.settings.profiles;
  const int J = run.settings.internal_count;
  double reference = run.log_likelihood;
  bool done = false;
  run.inner_iteration = 0;
  score_rows.load(false);

  // The levels whose variable has a fitted row; each is one task.
  std::vector<std::pair<int, int>> levels;
  int fitted_levels = 0;
  for (int j = 1; j <= J; ++j) {
    bool fitted = false;
    for (int k = 1; k <= K; ++k)
      if (run.lambda_fit[k][j]) {
        fitted = true;
        fitted_levels += run.level_count[j];
      }
    if (fitted)
      for (int l = 1; l <= run.level_count[j]; ++l) levels.emplace_back(j, l);
  }

  while (run.inner_iteration < MAX_INNER_ITERATIONS && !done && !poll_cancel()) {
    for (int k = 1; k <= K; ++k)
      for (int j = 1; j <= J; ++j)
        for (int l = 1; l <= run.level_count[j]; ++l) run.lambda_backup[k][j][l] = run.lambda[k][j][l];

    // One activity mark per level of a fitted row, as the values are made.
    for (int n = 0; n < fitted_levels; ++n) show_activity();
    level_rows_before.load();
    fit::for_each_task(static_cast<int>(levels.size()),
                       [&](int task) { fixed_point_level_values(levels[task].first, levels[task].second); });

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
