// The objective of the fit, the log-likelihood of the packed data under the
// current scores and probabilities, and the one-line report each update
// writes after a pass.
#include "fit/likelihood.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <vector>

#include "base/run_state.h"
#include "console/console.h"
#include "console/interact.h"
#include "fit/fit.h"
#include "fit/kernels.h"
#include "fit/thread_pool.h"
#include "fit/workspace.h"

namespace {

constexpr double UNIT = 0x1p-53;  // the unit roundoff of double

// The cells of a likelihood that may stop early are taken 64 at a time: the
// total is tested after every chunk, and the chunks other threads are still
// working on when it stops are work thrown away, so small chunks stop
// sooner and waste less. A chunk of 64 cells still takes far longer than
// taking it.
constexpr int STOP_CHUNK = 64;

// The cells' weighted sums under T probability tables at once (T = 1: the
// table load_levels took in, by cell_sum; T = 2: that one and the second,
// by cell_sums), formed in parallel in chunks of `chunk` cells taken in
// order, each exactly as one thread would, and added up here in cell order
// as the chunks come in, so the addition, which no thread can share,
// overlaps the work of the chunks still being formed. After each chunk,
// stop(t, total of table t so far, last cell) may end the work on table t:
// its total so far is left in totals[t] and stopped[t] set. Once the work on
// a table stops, the chunks still being formed leave it within 16 cells
// (its sums are never read), and once it stops on every table they give up.
template <int T, typename Stop>
void weighted_totals(const fit::Kernels& kernels, int chunk, Stop&& stop, double* totals, bool* stopped) {
  struct Work {
    const fit::Kernels* kernels;
    int chunk, C;
    double* sums;              // [c * T + t]
    std::atomic<int> wanted;   // bit t: the sums of table t are still read
  };
  const int C = run.cell_count;
  std::vector<double>& sums = fit::workspace().weighted_cell_sums;
  sums.resize((static_cast<size_t>(C) + 1) * T);
  Work work{&kernels, chunk, C, sums.data(), (1 << T) - 1};
  const int chunks = (C + chunk - 1) / chunk;
  fit::OrderedChunks cells(
      chunks,
      [](void* context, int ch) {
        Work& w = *static_cast<Work*>(context);
        int which = w.wanted.load(std::memory_order_relaxed);
        if (which == 0) return;
        for (int c = ch * w.chunk + 1; c <= std::min(w.C, (ch + 1) * w.chunk); ++c) {
          if (c % 16 == 0 && (which = w.wanted.load(std::memory_order_relaxed)) == 0) return;
          const double weight = static_cast<double>(run.cell_weights[c]);
          if constexpr (T == 1) {
            w.sums[c] = w.kernels->cell_sum(c, nullptr) * weight;
          } else {
            double s[T];
            w.kernels->cell_sums(c, which, s);
            for (int t = 0; t < T; ++t)
              if (which & (1 << t)) w.sums[static_cast<size_t>(c) * T + t] = s[t] * weight;
          }
        }
      },
      &work);
  int wanted = (1 << T) - 1;
  for (int t = 0; t < T; ++t) {
    totals[t] = 0.0;
    stopped[t] = false;
  }
  for (int ch = 0; ch < chunks && wanted != 0; ++ch) {
    cells.wait(ch);
    const int last = std::min(C, (ch + 1) * chunk);
    for (int t = 0; t < T; ++t) {
      if (!(wanted & (1 << t))) continue;
      for (int c = ch * chunk + 1; c <= last; ++c) totals[t] += sums[static_cast<size_t>(c) * T + t];
      if (last < C && stop(t, totals[t], last)) {
        stopped[t] = true;
        wanted &= ~(1 << t);
        work.wanted.store(wanted, std::memory_order_relaxed);
      }
    }
  }
  cells.finish();
}

}  // namespace

double cell_log_likelihood(int16_t c) { return fit::kernels().cell_sum(c, nullptr); }

// Only the total depends on order, and it is added up in cell order. The
// chunks are about a 32nd of a thread's share, and at least 64 cells: the
// pass ends with the last chunk, and the host may run some of this
// machine's CPUs at half speed (on a quiet machine, a third of them ran a
// one-thread pass in twice the time of the others), so a chunk that a slow
// CPU takes last holds up the others for up to twice its time.
double compute_log_likelihood() {
  const fit::Kernels& kernels = fit::kernels();
  kernels.load_levels();
  const int chunk = std::max(64, run.cell_count / (32 * fit::thread_count()) + 1);
  double total = 0.0;
  bool stopped = false;
  weighted_totals<1>(kernels, chunk, [](int, double, int) { return false; }, &total, &stopped);
  store_log_likelihood(total);
  return total;
}

void store_log_likelihood(double value) {
  run.log_likelihood = static_cast<float>(value);
  run.log_likelihood_exact = value;
}

namespace fit {

// Every computed answer probability is a sum of K products of floats, each
// exact in double, rounded K - 1 times: at most (1 + K u) times the sum of
// the products' magnitudes, which is at most (the largest sum of score
// magnitudes of a cell) x (the largest probability magnitude).
void LikelihoodBound::load() {
  const int K = run.settings.profiles;
  largest_score_sum = 0.0;
  for (int c = 1; c <= run.cell_count; ++c) {
    double sum = 0.0;
    for (int k = 1; k <= K; ++k) sum += std::fabs(static_cast<double>(run.gamma[c][k]));
    largest_score_sum = std::max(largest_score_sum, sum * (1.0 + 2.0 * K * UNIT));
  }
  weight_after.assign(static_cast<size_t>(run.cell_count) + 1, 0.0);
  double after = 0.0;
  usable = true;
  for (int c = run.cell_count; c >= 1; --c) {
    weight_after[c] = after;
    // A negative (or NaN) frequency would turn a negative cell sum positive.
    if (!(run.cell_weights[c] >= 0.0f)) usable = false;
    after += static_cast<double>(run.cell_weights[c]);
  }
  // The weight sums are rounded once per cell.
  for (double& w : weight_after) w *= 1.0 + 2.0 * run.cell_count * UNIT;
}

// The largest a log-likelihood term can be under the current probabilities:
// 0 when no computed probability can exceed 1 (the logarithm of a value at
// most 1 is at most 0), else the logarithm of the bound, with a margin for
// its own rounding.
double LikelihoodBound::largest_term() const {
  const int K = run.settings.profiles;
  double largest = 0.0;
  for (int k = 1; k <= K; ++k)
    for (int j = 1; j <= run.settings.internal_count; ++j)
      for (int l = 1; l <= run.level_count[j]; ++l)
        largest = std::max(largest, std::fabs(static_cast<double>(run.lambda[k][j][l])));
  const double p = largest_score_sum * largest * (1.0 + 4.0 * K * UNIT);
  if (!(p > 1.0)) return 0.0;
  return std::log(p) * (1.0 + 1e-12) + 1e-300;
}

// The cells are taken in chunks, in order, by every thread; this thread
// adds the chunks' sums in cell order as they come. After each chunk the sum
// so far plus the most the remaining cells can add (J terms each of at most
// `term`, times the cell's weight, plus the rounding of every remaining
// addition) gives an upper bound U of the total. Once U + EPSILON falls
// below `must_beat`, the total can neither beat `must_beat` nor come within
// EPSILON of it: the work stops and U is returned in its place.
template <int T>
void trials_unless_below(double must_beat, const double* terms, const LikelihoodBound& bound, double* values) {
  const int C = run.cell_count;
  const int J = run.settings.internal_count;
  double upper[T] = {}, totals[T];
  bool stopped[T];
  weighted_totals<T>(
      fit::kernels(), STOP_CHUNK,
      [&](int t, double sum, int last) {
        if (!bound.usable) return false;
        const double rest = J * terms[t] * bound.weight_after[last] * (1.0 + (J + 4.0) * UNIT);
        const double drift = 2.0 * (C - last) * UNIT * (std::fabs(sum) + rest);
        upper[t] = sum + (rest + drift) * (1.0 + 1e-9) + std::fabs(sum) * 0x1p-50;
        return upper[t] + EPSILON < must_beat;
      },
      totals, stopped);
  for (int t = 0; t < T; ++t) values[t] = stopped[t] ? upper[t] : totals[t];
}

double log_likelihood_unless_below(double must_beat, const LikelihoodBound& bound) {
  fit::kernels().load_levels();
  const double term = bound.largest_term();
  double value;
  trials_unless_below<1>(must_beat, &term, bound, &value);
  store_log_likelihood(value);
  return value;
}

namespace {
bool trial_pairs = true;
}  // namespace

bool two_trials_in_one_pass() { return trial_pairs && fit::kernels().cell_sums != nullptr; }

void set_trial_pairs_for_testing(bool on) { trial_pairs = on; }

void take_second_trial(const LikelihoodBound& bound, double* second_term) {
  fit::kernels().load_second_levels();
  *second_term = bound.largest_term();
}

TrialValues two_log_likelihoods_unless_below(double must_beat, double second_term, const LikelihoodBound& bound) {
  fit::kernels().load_levels();
  const double terms[2] = {bound.largest_term(), second_term};
  double values[2];
  trials_unless_below<2>(must_beat, terms, bound, values);
  return {values[0], values[1]};
}

}  // namespace fit

// The line shows the stored (float) log-likelihood and its relative change
// against the reference; a reference of exactly 0 shows a change of 0.
void report_iteration(const char* label, double reference, int16_t count) {
  double current = run.log_likelihood;
  double change = reference == 0.0 ? 0.0 : std::fabs((current - reference) / reference);
  format_message("%10.10s  %3d.%03d %15.5lf %15.7lf", label, run.outer_iteration, count, current, change);
  log_line(run.message_buffer);
}
