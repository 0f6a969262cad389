// The gradient updates ("Gradient"): steps along the gradient of the
// log-likelihood with a halving line search, for the scores of one cell at a
// time and for all fitted probability rows together. A line search always
// installs the best row or table it has seen, never merely the last tried.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

#include "base/alloc.h"
#include "base/run_state.h"
#include "console/console.h"
#include "console/interact.h"
#include "fit/fit.h"
#include "fit/kernels.h"
#include "fit/level_pieces.h"
#include "fit/likelihood.h"
#include "fit/score_cells.h"
#include "fit/thread_pool.h"
#include "fit/workspace.h"
#include "model/model.h"

namespace {

// A double table shaped like lambda: per pure type a spine of J + 1 rows,
// each of maxlevels + 1 entries. The spines are tables of row references and
// are charged as such.
double*** allocate_lambda_copy() {
  const size_t K = static_cast<size_t>(run.settings.profiles);
  const size_t J = static_cast<size_t>(run.settings.internal_count);
  double*** table = guarded_alloc_rows<double*>(K + 1);
  for (size_t k = 1; k <= K; ++k) {
    table[k] = guarded_alloc_rows<double>(J + 1);
    for (size_t j = 1; j <= J; ++j) table[k][j] = guarded_array<double>(static_cast<size_t>(run.maxlevels) + 1);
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

// Moves every fitted probability row to start + step * gradient and
// normalises it.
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

// Copies levels 1..L(j) of every probability row between a double table and
// the float table `lambda`.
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

// The iterations of cell c under the gradient update; poll(i) answers the
// cell's i-th cancel poll after the one before the cell. Returns the count
// of counted iterations; *polls is the number of polls made.
template <typename Poll>
int16_t gradient_cell(int c, fit::CellScratch& s, Poll&& poll, int* polls) {
  const int K = run.settings.profiles;
  const int16_t cell = static_cast<int16_t>(c);
  float* g = run.gamma[c];
  double* start = s.start;
  double* best_row = s.best;
  const double* grad = s.grad;
  bool done = false;
  int16_t count = 0;
  int asked = 0;
  // After the first iteration the row is the best of the last search, whose
  // value is known.
  bool known = false;
  double best = 0.0;
  while (!done && !poll(asked++)) {
    if (gradient_G(cell, s.grad, s.active) <= EPSILON) break;  // gradient vanished; not counted
    for (int k = 1; k <= K; ++k) start[k] = best_row[k] = g[k];
    const double before = known ? best : cell_log_likelihood(cell);
    known = true;
    double step = INITIAL_STEP;
    best = before;
    int16_t trials = 0;
    while (trials < MAX_HALVINGS && !poll(asked++) && step > MIN_STEP) {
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
      if (gain < fit_tolerance()) done = true;
      // A slow iteration after the count limit ends the cell uncounted.
      if (gain < SLOW_GAIN && count > MAX_INNER_ITERATIONS) break;
    } else {
      done = true;  // every answer certain: no step can gain
    }
    ++count;
  }
  *polls = asked;
  return count;
}

// The entries of a piece of a variable's levels over one link of its cells,
// going on from those the link before left in `entries` (the piece's own
// rows there), into the gradient table after the last link.
void gradient_link(const fit::Kernels& kernels, const fit::LevelPiece& piece, const fit::CellLinks& links, int link,
                   float* entries) {
  const int K = run.settings.profiles;
  const size_t n = static_cast<size_t>(piece.last - piece.first + 1) * K;
  std::vector<float>& own = fit::thread_rows().level_entries;
  own.resize(n);
  if (link == 0) std::fill_n(own.begin(), n, 0.0f);
  else std::copy_n(entries, n, own.begin());
  kernels.level_gradient(piece.j, piece.first, piece.last, links.from(link), links.to(link), own.data());
  if (link + 1 < links.links) {
    std::copy_n(own.begin(), n, entries);
    return;
  }
  for (int k = 1; k <= K; ++k)
    for (int l = piece.first; l <= piece.last; ++l)
      run.lambda_gradient[k][piece.j][l] = own[static_cast<size_t>(l - piece.first) * K + k - 1];
}

}  // namespace

// A component whose step would leave the bounds takes no part in the sum.
double gradient_G(int16_t c, double* grad, int16_t* active) {
  const int K = run.settings.profiles;
  const float* g = run.gamma[c];
  fit::kernels().score_gradient(c, grad);
  double sum = 0.0;
  for (int k = 1; k <= K; ++k) {
    active[k] = at_bound_pointing_out(g[k], grad[k]) ? 0 : 1;
    if (active[k]) sum += grad[k] * grad[k];
  }
  return sum;
}

namespace {

// The running entry is a stored float: it is rounded after every cell, so
// an entry's cells cannot be split, but the entries are independent of each
// other and are made in parallel, in pieces of the variables' levels (see
// level_pieces.h); the sum of squares is then added up in the order k, j, l.
// The scores must have been taken in (the kernels' load_scores).
double gradient_of_loaded_scores() {
  const int K = run.settings.profiles;
  const int J = run.settings.internal_count;
  const fit::Kernels& kernels = fit::kernels();
  kernels.load_levels();
  std::vector<int> variables;
  for (int j = 1; j <= J; ++j) variables.push_back(j);
  // A piece takes one pass over the cells: per cell its scores times the
  // frequency (about one and a half levels' work) and its levels' entries.
  const std::vector<fit::LevelPiece> pieces = fit::level_pieces(
      variables, [](const fit::LevelPiece& piece) { return 1.5 + (piece.last - piece.first + 1); });
  // The pieces' entries between links, each piece's rows side by side.
  const fit::CellLinks links(static_cast<int>(pieces.size()));
  std::vector<size_t> at(pieces.size() + 1, 0);
  for (size_t i = 0; i < pieces.size(); ++i)
    at[i + 1] = at[i] + static_cast<size_t>(pieces[i].last - pieces[i].first + 1) * K;
  std::vector<float>& between = fit::workspace().gradient_links;
  between.resize(links.links > 1 ? at.back() : 0);
  fit::for_each_link(static_cast<int>(pieces.size()), links.links, [&](int task, int link) {
    gradient_link(kernels, pieces[task], links, link, between.data() + (links.links > 1 ? at[task] : 0));
  });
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

}  // namespace

double gradient_P() {
  fit::kernels().load_scores();
  return gradient_of_loaded_scores();
}

// ---- fit_G_1 ---------------------------------------------------------------

// The cells are worked on in parallel and the console calls made afterwards
// in one thread's order (see score_cells.h).
void fit_G_1() {
  fit::run_score_update(
      {FIT_G_1_LABEL, true, {&fit::CellScratch::start, &fit::CellScratch::grad, &fit::CellScratch::best}, true,
       [](int c, fit::CellScratch& s, const fit::PollAnswer& poll, int* polls) { return gradient_cell(c, s, poll, polls); },
       [](const fit::ScoreCellTotals& totals) {
         return static_cast<int16_t>(run.cell_count > 0 ? totals.total / run.cell_count : 0);
       }});
}

// ---- fit_P_1 ---------------------------------------------------------------

void fit_P_1() {
  double*** start = allocate_lambda_copy();
  double*** best_table = allocate_lambda_copy();
  bool done = false;
  run.inner_iteration = 0;
  fit::LikelihoodBound& bound = fit::workspace().bound;
  bound.load();
  // After the first iteration the table is the best of the last search,
  // whose value is known.
  bool known = false;
  double best = 0.0;
  // Kernels with a second probability table take two trials a pass.
  const bool pairs = fit::two_trials_in_one_pass();
  // The scores stay as they are throughout.
  fit::kernels().load_scores();

  while (!done && !poll_cancel()) {
    if (gradient_of_loaded_scores() <= EPSILON) break;  // gradient vanished; no report line
    copy_lambda_to(start);
    copy_lambda_to(best_table);
    double step = INITIAL_STEP;
    const double before = known ? best : compute_log_likelihood();
    known = true;
    best = before;
    // What the value of the trial whose table lambda holds decides: false
    // ends the search. A trial that cannot beat the best is only known to
    // lose.
    auto goes_on = [&](double now) {
      if (now > best) {
        best = now;
        copy_lambda_to(best_table);
      } else if (best > before + EPSILON && best > now + EPSILON) {
        return false;
      }
      return true;
    };
    int16_t trials = 0;
    while (trials < MAX_HALVINGS && !poll_cancel()) {
      show_activity();
      // Once a gain has been found, the next trial ends the search if it
      // loses (on problem L three in five such trials did): it is tried
      // alone, so that no pass forms a second trial the search may not
      // reach.
      if (!pairs || trials + 1 >= MAX_HALVINGS || best > before + EPSILON) {
        step_lambda_rows(start, step);
        if (!goes_on(fit::log_likelihood_unless_below(best, bound))) break;
        step = step / STEP_DIVISOR;
        ++trials;
        continue;
      }
      // The next trial's step is known in advance: both are tried in one
      // pass, each stopping on its own against the best before this trial
      // (with no gain found yet, the first cannot end the search). That
      // makes the same decision as the best after it: a second trial that
      // stops against the lower best would stop against the higher one too,
      // and one that runs whole has its true value, which loses by more than
      // EPSILON wherever the higher best would have stopped it.
      double second_term;
      step_lambda_rows(start, step / STEP_DIVISOR);
      fit::take_second_trial(bound, &second_term);
      step_lambda_rows(start, step);
      const fit::TrialValues values = fit::two_log_likelihoods_unless_below(best, second_term, bound);
      if (!goes_on(values.first)) break;
      step = step / STEP_DIVISOR;
      ++trials;
      // The second trial's poll and activity mark come where the search
      // reaches it; a cancel there leaves its value unused.
      if (poll_cancel()) break;
      show_activity();
      if (values.second > best) step_lambda_rows(start, step);  // its table, to be kept
      if (!goes_on(values.second)) break;
      step = step / STEP_DIVISOR;
      ++trials;
    }
    store_log_likelihood(best);
    copy_lambda_from(best_table);
    if (std::fabs(before) > EPSILON) {
      const double gain = std::fabs((best - before) / before);
      if (gain < fit_tolerance()) done = true;
      // A slow iteration at the count limit ends the loop unreported.
      if (gain < SLOW_GAIN && run.inner_iteration >= MAX_INNER_ITERATIONS) break;
    } else {
      done = true;  // every answer certain: no step can gain
    }
    report_iteration(FIT_P_1_LABEL, before, run.inner_iteration);
    ++run.inner_iteration;
  }

  release_lambda_copy(best_table);
  release_lambda_copy(start);
  log_line("");
}
