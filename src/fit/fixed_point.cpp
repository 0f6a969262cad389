// The fixed-point updates ("Morvath 1974"): multiplicative steps on the
// scores of one cell at a time, and on the fitted probability rows from
// ratios summed over all cells, each undone when it leaves the likelihood
// below its reference. The EM updates have the same shape: the score step
// is the same without its undo, the probability step weights every cell by
// its frequency and keeps small probabilities as computed.
#include <algorithm>
#include <cmath>
#include <vector>

#include "base/run_state.h"
#include "console/console.h"
#include "console/interact.h"
#include "fit/fit.h"
#include "fit/kernels.h"
#include "fit/level_pieces.h"
#include "fit/score_cells.h"
#include "fit/thread_pool.h"
#include "fit/unit_rows.h"
#include "fit/workspace.h"
#include "model/model.h"

namespace {

// The iterations of cell c from its current row; poll(i) answers the cell's
// i-th cancel poll (from 0). Returns the cell's final count; *polls is the
// number of polls made. Every answered variable adds 1 to every
// denominator, which therefore is their number (J without missing answers);
// a cell that answers no variable has nothing to fit and is left alone. With
// `undo`, an iteration that ends below the cell's start puts back the row
// the cell started with; without it (the EM step, which cannot lower the
// cell's log-likelihood but by float rounding) the cell keeps its last
// iteration, and no score falls below EPSILON: a score that shrinks by a
// factor at every step underflows to 0 within a few hundred steps, and a 0
// never grows again under a multiplicative step, however the probabilities
// change later. Its row is then settled to sum to 1 as closely as floats
// allow (see unit_rows.h).
template <bool undo, typename Poll>
int16_t fixed_point_cell(const fit::Kernels& kernels, int c, fit::CellScratch& s, Poll&& poll, int* polls) {
  const int K = run.settings.profiles;
  const int16_t cell = static_cast<int16_t>(c);
  float* g = run.gamma[c];
  const int answered = answered_variables(c);
  if (answered == 0) {
    *polls = 0;
    return 0;
  }
  for (int k = 1; k <= K; ++k) {
    s.saved[k] = g[k];
    s.den[k] = static_cast<double>(answered);
  }
  double* probabilities = s.probability;
  const double start = kernels.cell_sum(c, probabilities);
  bool done = false;
  int16_t count = 0;
  int asked = 0;
  while (count < MAX_INNER_ITERATIONS && !done && !poll(asked++)) {
    kernels.score_step(c, probabilities, s.num);
    for (int k = 1; k <= K; ++k) g[k] = static_cast<float>(s.num[k] / s.den[k]);
    normalize_gamma_row(cell);
    if (!undo) {
      for (int k = 1; k <= K; ++k) g[k] = std::max(g[k], static_cast<float>(EPSILON));
      fit::settle_unit_row(g + 1, K);
    }
    const double now = kernels.cell_sum(c, probabilities);
    if (undo && now < start) {
      for (int k = 1; k <= K; ++k) g[k] = static_cast<float>(s.saved[k]);
      break;
    }
    if (std::fabs(start) > EPSILON && std::fabs(now - start) / std::fabs(start) < fit_tolerance()) {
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
namespace {

template <bool undo>
void multiplicative_score_update(const char* label) {
  fit::run_score_update({label, false, {&fit::CellScratch::den, &fit::CellScratch::num, &fit::CellScratch::saved},
                         false,
                         [](int c, fit::CellScratch& s, const fit::PollAnswer& poll, int* polls) {
                           return fixed_point_cell<undo>(fit::kernels(), c, s, poll, polls);
                         },
                         [](const fit::ScoreCellTotals& totals) { return totals.largest; }});
}

}  // namespace

void fit_G_0() { multiplicative_score_update<true>(FIT_G_0_LABEL); }

// ---- fit_G_2 ---------------------------------------------------------------

namespace {

// The stored log-likelihood as the double it was rounded from (when the two
// agree), so a loss smaller than the float's rounding is seen.
double stored_log_likelihood() {
  return static_cast<float>(run.log_likelihood_exact) == run.log_likelihood ? run.log_likelihood_exact
                                                                            : static_cast<double>(run.log_likelihood);
}

}  // namespace

// fit_G_0 without its undo. The undo caught only float rounding, and once a
// cell's gains were down to that it froze the cell at a row short of its
// maximum.
// The pass as a whole is undone, after its line, when it ends below its
// start: once every cell's gain is down to the rounding of its row, the sum
// of those roundings can be a loss, and the fit's log-likelihood never falls
// from one outer iteration to the next.
void fit_G_2() {
  const int K = run.settings.profiles;
  const double entry = stored_log_likelihood();
  std::vector<float> rows;
  rows.reserve(static_cast<size_t>(run.cell_count) * K);
  for (int c = 1; c <= run.cell_count; ++c) rows.insert(rows.end(), run.gamma[c] + 1, run.gamma[c] + 1 + K);
  multiplicative_score_update<false>(FIT_G_2_LABEL);
  if (run.log_likelihood_exact < entry) {
    for (int c = 1; c <= run.cell_count; ++c)
      std::copy_n(rows.begin() + static_cast<ptrdiff_t>(c - 1) * K, K, run.gamma[c] + 1);
    store_log_likelihood(entry);
  }
}

// ---- fit_P_0 ---------------------------------------------------------------

namespace {

struct Level {
  int j, l;
};

// The new values of the fitted rows at level l of variable j: per pure type
// the share of the cells' posterior weight that falls on their own level.
void fixed_point_level(const fit::Kernels& kernels, Level at) {
  const int K = run.settings.profiles;
  std::vector<double>& sums = fit::thread_rows().level_sums;
  sums.resize(2 * static_cast<size_t>(K));
  double* num = sums.data();
  double* den = num + K;
  kernels.level_values(at.j, at.l, num, den);
  for (int k = 1; k <= K; ++k)
    if (run.lambda_fit[k][at.j])
      run.lambda_accum[k][at.j][at.l] = den[k - 1] > EPSILON ? static_cast<float>(num[k - 1] / den[k - 1]) : 0.0f;
}

// The levels of the variables with a fitted row, each one task (one pass
// over the cells); *marks is the number of levels of fitted rows.
std::vector<Level> fitted_levels(int* marks) {
  std::vector<Level> levels;
  for (int j = 1; j <= run.settings.internal_count; ++j) {
    bool fitted = false;
    for (int k = 1; k <= run.settings.profiles; ++k)
      if (run.lambda_fit[k][j]) {
        fitted = true;
        *marks += run.level_count[j];
      }
    if (fitted)
      for (int l = 1; l <= run.level_count[j]; ++l) levels.push_back({j, l});
  }
  return levels;
}


// The iterations fit_P_0 and fit_P_2 share. The reference moves: each
// iteration is compared with the one before, and an undo goes back one
// iteration, to the copy taken at its start. new_values(kernels, levels,
// meanwhile) fills lambda_accum for the fitted rows, calling meanwhile() on
// this thread while the workers make them; install() puts them into lambda.
template <typename NewValues, typename Install>
void probability_iterations(const char* label, double reference, NewValues&& new_values, Install&& install) {
  const int K = run.settings.profiles;
  const int J = run.settings.internal_count;
  bool done = false;
  run.inner_iteration = 0;
  const fit::Kernels& kernels = fit::kernels();
  kernels.load_scores();

  int marks = 0;
  const std::vector<Level> levels = fitted_levels(&marks);

  while (run.inner_iteration < MAX_INNER_ITERATIONS && !done && !poll_cancel()) {
    for (int k = 1; k <= K; ++k)
      for (int j = 1; j <= J; ++j)
        for (int l = 1; l <= run.level_count[j]; ++l) run.lambda_backup[k][j][l] = run.lambda[k][j][l];

    // One activity mark per level of a fitted row, as the values are made.
    kernels.load_levels();
    new_values(kernels, levels, [marks] {
      for (int n = 0; n < marks; ++n) show_activity();
    });

    for (int k = 1; k <= K; ++k)
      for (int j = 1; j <= J; ++j)
        if (run.lambda_fit[k][j]) install(k, j);

    const double now = compute_log_likelihood();
    // The line comes first, so an iteration that is undone still shows.
    report_iteration(label, reference, run.inner_iteration);
    if (now < reference) {
      for (int k = 1; k <= K; ++k)
        for (int j = 1; j <= J; ++j)
          for (int l = 1; l <= run.level_count[j]; ++l) run.lambda[k][j][l] = run.lambda_backup[k][j][l];
      store_log_likelihood(reference);
      break;
    }
    if (std::fabs(reference) > EPSILON && std::fabs(now - reference) / std::fabs(reference) < fit_tolerance()) {
      done = true;
      break;
    }
    reference = now;
    ++run.inner_iteration;
  }
  log_line("");
}

// The EM step's shares of every level of the variables with a fitted row,
// made in pieces of their levels (see level_pieces.h), into one table: the
// levels of variable j from offset[j], pure type k at k - 1.
struct LevelShares {
  std::vector<int> offset;
  std::vector<double> shares;
  const double* of(int j) const { return shares.data() + static_cast<size_t>(offset[j]) * run.settings.profiles; }
};

template <typename Meanwhile>
void em_shares(const fit::Kernels& kernels, const std::vector<int>& variables, LevelShares& table,
               const Meanwhile& meanwhile) {
  const int K = run.settings.profiles;
  table.offset.assign(static_cast<size_t>(run.settings.internal_count) + 1, 0);
  int levels = 0;
  for (int j : variables) {
    table.offset[j] = levels;
    levels += run.level_count[j];
  }
  table.shares.resize(static_cast<size_t>(levels) * K);
  // A cell adds to its own level only: a variable's pass costs the same
  // whatever its levels. A level alone finds its cells by a quick look at
  // every code, but takes them scattered over the scores: on problem L (15
  // CPUs, no other load) one task per level made the EM update 1.2 times
  // slower than one per variable, so a level alone is costed at one and a
  // half times its share of the cells (about 1/L), and a range between the
  // two looks at every code the slow way.
  const std::vector<fit::LevelPiece> pieces = fit::level_pieces(variables, [](const fit::LevelPiece& piece) {
    const int L = run.level_count[piece.j];
    const int n = piece.last - piece.first + 1;
    return n == L ? 1.0 : n == 1 ? 1.5 / L + 0.05 : static_cast<double>(n) / L + 0.3;
  });
  // Each link sums into its thread's own row, from the sums the link before
  // left in the table, and copies them back once: summed in the table
  // itself, pieces side by side there would share cache lines that their
  // threads write at every cell.
  const fit::CellLinks links(static_cast<int>(pieces.size()));
  fit::for_each_link(static_cast<int>(pieces.size()), links.links, [&](int task, int link) {
    const fit::LevelPiece& piece = pieces[task];
    const size_t n = static_cast<size_t>(piece.last - piece.first + 1) * K;
    const auto at = table.shares.begin() + static_cast<ptrdiff_t>((table.offset[piece.j] + piece.first - 1) * K);
    std::vector<double>& sums = fit::thread_rows().level_sums;
    sums.resize(n);
    if (link == 0) std::fill_n(sums.begin(), n, 0.0);
    else std::copy_n(at, n, sums.begin());
    kernels.level_shares(piece.j, piece.first, piece.last, links.from(link), links.to(link), sums.data());
    std::copy_n(sums.begin(), n, at);
  }, meanwhile);
}

// The new values of the EM step for variable j from its shares: per fitted
// row the frequency-weighted shares of its levels. A row whose shares add up
// to EPSILON or less stays as it is.
void em_variable(int j, const double* num) {
  const int K = run.settings.profiles;
  const int L = run.level_count[j];
  for (int k = 1; k <= K; ++k) {
    if (!run.lambda_fit[k][j]) continue;
    double den = 0.0;
    for (int l = 1; l <= L; ++l) den += num[(l - 1) * K + k - 1];
    for (int l = 1; l <= L; ++l)
      run.lambda_accum[k][j][l] =
          den > EPSILON ? static_cast<float>(num[(l - 1) * K + k - 1] / den) : run.lambda[k][j][l];
  }
}

}  // namespace

void fit_P_0() {
  probability_iterations(
      FIT_P_0_LABEL, run.log_likelihood,
      [](const fit::Kernels& kernels, const std::vector<Level>& levels, const auto& meanwhile) {
        fit::for_each_task(
            static_cast<int>(levels.size()), [&](int task) { fixed_point_level(kernels, levels[task]); }, meanwhile);
      },
      [](int k, int j) {
        for (int l = 1; l <= run.level_count[j]; ++l) run.lambda[k][j][l] = run.lambda_accum[k][j][l];
        normalize_lambda_row(static_cast<int16_t>(k), static_cast<int16_t>(j));
      });
}

// ---- fit_P_2 ---------------------------------------------------------------

// The maximisation step of the EM algorithm for the probabilities with the
// scores held: no iteration can lower the log-likelihood in exact
// arithmetic. The new rows are installed as computed, without the row
// normalisation, which would set a small probability to 0 for good (a zero
// never grows again under a multiplicative step); a value below EPSILON is
// raised to it, as the scores are (a float below about 1e-38 keeps too few
// digits to grow by a small factor), and the row is settled to sum to 1 as
// closely as floats allow (see unit_rows.h): the rounding of the rows' sums
// would otherwise cost more than an iteration gains near the maximum, and
// the iteration would be undone. The first reference is
// the double the stored log-likelihood was rounded from, so the undo test
// sees a loss smaller than the float's rounding.
void fit_P_2() {
  probability_iterations(
      FIT_P_2_LABEL, stored_log_likelihood(),
      [](const fit::Kernels& kernels, const std::vector<Level>& levels, const auto& meanwhile) {
        std::vector<int> variables;
        for (const Level& at : levels)
          if (variables.empty() || variables.back() != at.j) variables.push_back(at.j);
        LevelShares table;
        em_shares(kernels, variables, table, meanwhile);
        for (int j : variables) em_variable(j, table.of(j));
      },
      [](int k, int j) {
        for (int l = 1; l <= run.level_count[j]; ++l)
          run.lambda[k][j][l] = std::max(run.lambda_accum[k][j][l], static_cast<float>(EPSILON));
        fit::settle_unit_row(run.lambda[k][j] + 1, run.level_count[j]);
      });
}
