// The gradient updates ("Gradient"): steps along the gradient of the
// log-likelihood with a halving line search, for the scores of one cell at a
// time and for all fitted probability rows together. A line search always
// installs the best row or table it has seen, never merely the last tried.
#include <cmath>
#include <cstddef>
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

template <typename T>
T* block_of(size_t count) {
  return static_cast<T*>(guarded_alloc(count * sizeof(T)));
}

// A double table shaped like lambda: per pure type a spine of J + 1 rows,
// each of maxlevels + 1 entries. The spines are tables of row references and
// are charged as such.
double*** allocate_lambda_copy() {
  const size_t K = static_cast<size_t>(run.settings.profiles);
  const size_t J = static_cast<size_t>(run.settings.internal_count);
  double*** table = guarded_alloc_rows<double*>(K + 1);
  for (size_t k = 1; k <= K; ++k) {
    table[k] = guarded_alloc_rows<double>(J + 1);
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
// logarithms of the answers whose probability exceeds EPSILON, minus J. The
// answer probabilities do not depend on k: each is formed once.
double gradient_G(int16_t c, double* grad, int16_t* active) {
  const int K = run.settings.profiles;
  const int J = run.settings.internal_count;
  thread_local std::vector<double> probability;
  probability.resize(static_cast<size_t>(J) + 1);
  for (int j = 1; j <= J; ++j) probability[j] = fit::answer_probability(c, j);
  double sum = 0.0;
  for (int k = 1; k <= K; ++k) {
    grad[k] = -static_cast<double>(J);
    for (int j = 1; j <= J; ++j) {
      const double p = probability[j];
      if (p > EPSILON) grad[k] += static_cast<double>(run.lambda[k][j][fit::cell_level(c, j)]) / p;
    }
    active[k] = at_bound_pointing_out(run.gamma[c][k], grad[k]) ? 0 : 1;
    if (active[k]) sum += grad[k] * grad[k];
  }
  return sum;
}

namespace {

// gradient_G from the laid-out table, the K sums side by side over j.
double score_gradient(const fit::LevelRows& rows, int c, fit::CellScratch& s) {
  const int K = rows.pure_types();
  const int J = rows.variables();
  const float* g = run.gamma[c];
  const int8_t* codes = run.cell_codes[c];
  double* grad = s.grad.data() + 1;
  for (int k = 0; k < K; ++k) grad[k] = -static_cast<double>(J);
  for (int j = 1; j <= J; ++j) {
    const float* v = rows.row_of_code(j, codes[j]);
    const double p = fit::dot(g + 1, v, K);
    if (!(p > EPSILON)) continue;
    for (int k = 0; k < K; ++k) grad[k] += static_cast<double>(v[k]) / p;
  }
  double sum = 0.0;
  for (int k = 0; k < K; ++k) {
    const bool active = !at_bound_pointing_out(g[k + 1], grad[k]);
    s.active[k + 1] = active ? 1 : 0;
    if (active) sum += grad[k] * grad[k];
  }
  return sum;
}

// The iterations of cell c under the gradient update; poll(i) answers the
// cell's i-th cancel poll after the one before the cell. Returns the count
// of counted iterations; *polls is the number of polls made.
template <typename Poll>
int16_t gradient_cell(const fit::LevelRows& rows, int c, fit::CellScratch& s, Poll&& poll, int* polls) {
  const int K = rows.pure_types();
  const int16_t cell = static_cast<int16_t>(c);
  float* g = run.gamma[c];
  const int8_t* codes = run.cell_codes[c];
  double* start = s.start.data();
  double* best_row = s.best.data();
  const double* grad = s.grad.data();
  bool done = false;
  int16_t count = 0;
  int asked = 0;
  while (!done && !poll(asked++)) {
    if (score_gradient(rows, c, s) <= EPSILON) break;  // gradient vanished; not counted
    for (int k = 1; k <= K; ++k) start[k] = best_row[k] = g[k];
    const double before = fit::cell_sum(rows, g, codes);
    double step = INITIAL_STEP;
    double best = before;
    int16_t trials = 0;
    while (trials < MAX_HALVINGS && !poll(asked++) && step > MIN_STEP) {
      for (int k = 1; k <= K; ++k) g[k] = static_cast<float>(start[k] + step * grad[k]);
      normalize_gamma_row(cell);
      const double now = fit::cell_sum(rows, g, codes);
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
      if (gain < REL_TOLERANCE_2 && count > MAX_INNER_ITERATIONS) break;
    } else {
      done = true;  // every answer certain: no step can gain
    }
    ++count;
  }
  *polls = asked;
  return count;
}

fit::ScoreRows gradient_scores;
fit::LevelRows gradient_rows;

// The entries of level l of variable j for every pure type k. The level
// probability q of a cell does not depend on k, nor does 1/q - 1, and
// gamma * freq does not depend on j or l: each is formed once and the K
// running entries, stored floats, are carried side by side over the cells
// in order.
void probability_gradient_level(int j, int l) {
  const int K = run.settings.profiles;
  const int C = run.cell_count;
  thread_local std::vector<float> entries;
  entries.assign(static_cast<size_t>(K), 0.0f);
  float* e = entries.data();
  const float* v = gradient_rows.row(j, l);
  const int own_code = l - 1 + run.level_min[j];
  for (int c = 1; c <= C; ++c) {
    const double* weighted = gradient_scores.weighted(c);
    if (run.cell_codes[c][j] == own_code) {
      const double q = fit::dot(gradient_scores.row(c), v, K);
      if (!(q > EPSILON)) continue;
      const double factor = 1.0 / q - 1.0;
      for (int k = 0; k < K; ++k) e[k] = static_cast<float>(static_cast<double>(e[k]) + weighted[k] * factor);
    } else {
      for (int k = 0; k < K; ++k) e[k] = static_cast<float>(static_cast<double>(e[k]) - weighted[k]);
    }
  }
  for (int k = 1; k <= K; ++k) run.lambda_gradient[k][j][l] = e[k - 1];
}

}  // namespace

// The running entry is a stored float: it is rounded after every cell. The
// entries are independent of each other and are made in parallel; the sum
// of squares is then added up in the order k, j, l.
double gradient_P() {
  const int K = run.settings.profiles;
  const int J = run.settings.internal_count;
  gradient_scores.load(true);
  gradient_rows.load();
  std::vector<std::pair<int, int>> levels;
  for (int j = 1; j <= J; ++j)
    for (int l = 1; l <= run.level_count[j]; ++l) levels.emplace_back(j, l);
  fit::for_each_task(static_cast<int>(levels.size()),
                     [&](int task) { probability_gradient_level(levels[task].first, levels[task].second); });
  double sum = 0.0;
  for (int k = 1; k <= K; ++k)
    for (int j = 1; j <= J; ++j)
      for (int l = 1; l <= run.level_count[j]; ++l) {
        const double G = run.lambda_gradient[k][j][l];
        const bool active = !at_bound_pointing_out(run.lambda[k][j][l], G);
        run.lambda_active[k][j][l] = active ? 1 : 0;
        if (active) sum += G * G;
      }
  return sum;
}

// ---- fit_G_1 ---------------------------------------------------------------

// The cells are worked on in parallel and the console calls made afterwards
// in one thread's order (see score_cells.h).
void fit_G_1() {
  const int K = run.settings.profiles;
  const int C = run.cell_count;
  // The work rows live with each thread; these blocks are still taken so the
  // run's memory figures stay what they are.
  double* start = block_of<double>(static_cast<size_t>(K) + 1);
  double* grad = block_of<double>(static_cast<size_t>(K) + 1);
  double* best_row = block_of<double>(static_cast<size_t>(K) + 1);
  int16_t* active = block_of<int16_t>(static_cast<size_t>(K) + 1);
  const double entry = run.log_likelihood;
  fit::LevelRows& rows = fit::score_level_rows();
  rows.load();

  fit::ScoreCellPass pass;
  pass.opening_poll = true;
  pass.work = [&](int c, fit::CellScratch& s, const fit::PollAnswer& poll, int* polls) {
    return gradient_cell(rows, c, s, poll, polls);
  };
  const fit::ScoreCellTotals totals = fit::run_score_cells(pass);

  compute_log_likelihood();
  report_iteration("fit_G_1", entry, static_cast<int16_t>(C > 0 ? totals.total / C : 0));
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
    } else {
      done = true;  // every answer certain: no step can gain
    }
    report_iteration("fit_P_1", before, run.inner_iteration);
    ++run.inner_iteration;
  }

  release_lambda_copy(best_table);
  release_lambda_copy(start);
  log_line("");
}
