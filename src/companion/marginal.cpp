// The marginal likelihood: the exact sum over every answer's pure type
// (below), or importance sampling cell by cell where asked for.
//
// Every cell draws its points from its own stream of a counter-keyed
// generator, so a cell's numbers never depend on which thread drew them or
// in what order; the cells' results are summed afterwards in cell order.
// That gives the same bits on one CPU and on all.
#include "companion/marginal.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <unordered_map>

#include "fit/thread_pool.h"

namespace companion {

namespace {

constexpr double NEGATIVE_INFINITY = -std::numeric_limits<double>::infinity();

// Share of every proposal drawn from Dirichlet(alpha) itself, which bounds
// a point's weight by f_c(g) / DEFENSIVE_SHARE.
constexpr double DEFENSIVE_SHARE = 0.1;
// Mean-field steps that place a cell's proposal.
constexpr int PROPOSAL_STEPS = 8;
// Points and rounds that adapt a cell's proposal to its posterior.
constexpr int ADAPT_POINTS = 64, ADAPT_ROUNDS = 1;
// No alpha_k goes below this: a pure type no record leans on drives its
// alpha_k towards 0, where the Dirichlet has no density left to sample.
constexpr double ALPHA_FLOOR = 1e-4;
// Cells handed to a thread at a time.
constexpr int CELLS_PER_TASK = 16;
// Stream keys of the point sets.
constexpr double STAGE_TOLERANCE = 0.002;
constexpr uint64_t FINAL_STAGE = 1000, PLAIN_STAGE = 2000;
// The exact sum is taken when the count vectors of the longest cell number
// at most EXACT_STATE_LIMIT and all cells visit at most EXACT_WORK_LIMIT
// (states x K) in one pass.
constexpr double EXACT_STATE_LIMIT = 4e6, EXACT_WORK_LIMIT = 2e10;
// At most this many pure types, and cells x K^2 (the cells' Hessians in
// alpha, kept to be summed in cell order) at most EXACT_HESSIAN_LIMIT.
constexpr int EXACT_K_LIMIT = 64;
constexpr double EXACT_HESSIAN_LIMIT = 1.25e7;

// ---------------------------------------------------------------------------
// Special functions, written out so that every thread computes them alike
// (std::lgamma writes a global sign).

double log_gamma(double x) {
  double shift = 0.0;
  while (x < 8.0) {
    shift -= std::log(x);
    x += 1.0;
  }
  const double r = 1.0 / x, r2 = r * r;
  const double series = r * (1.0 / 12.0 - r2 * (1.0 / 360.0 - r2 * (1.0 / 1260.0 - r2 / 1680.0)));
  return shift + (x - 0.5) * std::log(x) - x + 0.91893853320467274178 + series;
}

double digamma(double x) {
  double shift = 0.0;
  while (x < 8.0) {
    shift -= 1.0 / x;
    x += 1.0;
  }
  const double r = 1.0 / x, r2 = r * r;
  return shift + std::log(x) - 0.5 * r - r2 * (1.0 / 12.0 - r2 * (1.0 / 120.0 - r2 * (1.0 / 252.0 - r2 / 240.0)));
}

double trigamma(double x) {
  double shift = 0.0;
  while (x < 8.0) {
    shift += 1.0 / (x * x);
    x += 1.0;
  }
  const double r = 1.0 / x, r2 = r * r;
  return shift + r + 0.5 * r2 + r * r2 * (1.0 / 6.0 - r2 * (1.0 / 30.0 - r2 * (1.0 / 42.0 - r2 / 30.0)));
}

// x with digamma(x) = y: Newton from Minka's start.
double inverse_digamma(double y) {
  double x = y >= -2.22 ? std::exp(y) + 0.5 : -1.0 / (y + 0.57721566490153286061);
  for (int i = 0; i < 6; ++i) x -= (digamma(x) - y) / trigamma(x);
  return x;
}

// ---------------------------------------------------------------------------
// The generator: SplitMix64, one stream per (seed, stage, cell).

uint64_t finalise(uint64_t z) {
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}
uint64_t mix(uint64_t z) { return finalise(z + 0x9E3779B97F4A7C15ull); }

class Stream {
 public:
  Stream(uint64_t seed, uint64_t stage, uint64_t cell) : state_(mix(mix(mix(seed) + stage) + cell)) {}
  uint64_t next() { return finalise(state_ += 0x9E3779B97F4A7C15ull); }
  // Uniform in (0, 1): the top 53 bits, centred in their interval.
  double uniform() { return (static_cast<double>(next() >> 11) + 0.5) * 0x1p-53; }
  // Standard normal (Box-Muller, the cosine half).
  double normal() {
    const double u1 = uniform(), u2 = uniform();
    return std::sqrt(-2.0 * std::log(u1)) * std::cos(6.28318530717958647692 * u2);
  }

 private:
  uint64_t state_;
};

// ln of a Gamma(a, 1) variate: Marsaglia and Tsang's squeeze and rejection
// for a >= 1; below, Gamma(a + 1) x U^(1/a), kept in logs so that a tiny a
// gives a very negative number instead of 0.
double log_gamma_variate(Stream& stream, double a) {
  double boost = 0.0;
  if (a < 1.0) {
    boost = std::log(stream.uniform()) / a;
    a += 1.0;
  }
  const double d = a - 1.0 / 3.0, c = 1.0 / std::sqrt(9.0 * d);
  for (;;) {
    double x, v;
    do {
      x = stream.normal();
      v = 1.0 + c * x;
    } while (v <= 0.0);
    v = v * v * v;
    const double u = stream.uniform(), x2 = x * x;
    if (u < 1.0 - 0.0331 * x2 * x2 || std::log(u) < 0.5 * x2 + d * (1.0 - v + std::log(v)))
      return std::log(d * v) + boost;
  }
}

// ---------------------------------------------------------------------------
// The problem, flattened for the points: for every (j, l) the K
// probabilities in double, and for every cell the rows of its answers.

struct Problem {
  int K = 0, C = 0;
  std::vector<double> rows;           // row r at r*K
  std::vector<int> cell_first;        // the rows of cell c: cell_rows[cell_first[c] .. cell_first[c+1])
  std::vector<int> cell_rows;         // row offsets (r*K)
  std::vector<double> freq;           // [c]
  std::vector<double> start;          // a point near each cell's scores, c*K..; empty without scores
  double answered = 0.0;              // records in cells with an answer
  int answers(int c) const { return cell_first[c + 1] - cell_first[c]; }
};

// The texts are shown after the words that name the marginal likelihood
// ("not computed: ", "K = 3 has no marginal likelihood: "), so they do not
// name it again.
[[noreturn]] void refuse(const std::string& what) { throw MarginalInputError(what); }

Problem flatten(const MarginalInput& in) {
  Problem p;
  const int K = in.K, J = static_cast<int>(in.levels.size());
  const size_t C = in.frequencies.size();
  if (K < 1) refuse("K must be at least 1");
  if (C > static_cast<size_t>(std::numeric_limits<int>::max() / std::max(J, 1))) refuse("too many cells");
  if (in.answers.size() != C * J) refuse("the answers are not cells x variables");
  if (static_cast<int>(in.lambda.size()) != K) refuse("the probabilities are not K tables");
  if (!in.scores.empty() && in.scores.size() != C * K) refuse("the scores are not cells x K");
  if (!(in.records > 0.0)) refuse("the record count must be positive");
  p.K = K;
  p.C = static_cast<int>(C);
  std::vector<int> first(J + 1, 0);
  for (int j = 0; j < J; ++j) {
    if (in.levels[j] < 1) refuse("internal variable " + std::to_string(j + 1) + " has no level");
    first[j + 1] = first[j] + in.levels[j];
  }
  p.rows.assign(static_cast<size_t>(first[J]) * K, 0.0);
  for (int k = 0; k < K; ++k) {
    if (static_cast<int>(in.lambda[k].size()) != J) refuse("pure type " + std::to_string(k + 1) + " lacks variables");
    for (int j = 0; j < J; ++j) {
      if (static_cast<int>(in.lambda[k][j].size()) != in.levels[j])
        refuse("pure type " + std::to_string(k + 1) + ", internal variable " + std::to_string(j + 1) +
               ": the probabilities are not one per level");
      for (int l = 0; l < in.levels[j]; ++l) {
        const float v = in.lambda[k][j][l];
        if (!(v >= 0.0f && v <= 1.0f)) refuse("a probability outside [0, 1]");
        p.rows[static_cast<size_t>(first[j] + l) * K + k] = v;
      }
    }
  }
  p.cell_first.assign(C + 1, 0);
  p.freq.assign(C, 0.0);
  for (size_t c = 0; c < C; ++c) {
    const double f = in.frequencies[c];
    if (!(f >= 0.0) || !std::isfinite(f)) refuse("cell " + std::to_string(c + 1) + " has no valid frequency");
    p.freq[c] = f;
    for (int j = 0; j < J; ++j) {
      const int l = in.answers[c * J + j];
      if (l == MISSING_ANSWER) continue;
      if (l < 0 || l >= in.levels[j])
        refuse("cell " + std::to_string(c + 1) + ": a level outside internal variable " + std::to_string(j + 1));
      const int r = (first[j] + l) * K;
      bool possible = false;
      for (int k = 0; k < K; ++k) possible = possible || p.rows[r + k] > 0.0;
      if (!possible)
        refuse("cell " + std::to_string(c + 1) + ": no pure type gives level " + std::to_string(l + 1) +
               " of internal variable " + std::to_string(j + 1));
      p.cell_rows.push_back(r);
    }
    p.cell_first[c + 1] = static_cast<int>(p.cell_rows.size());
    if (p.answers(static_cast<int>(c)) > 0) p.answered += f;
  }
  if (!in.scores.empty()) {
    // A score of 0 would leave its type no weight in the first mean-field
    // step; a floor of 1e-3 keeps every type in play.
    p.start.assign(C * K, 0.0);
    for (size_t c = 0; c < C; ++c) {
      double sum = 0.0;
      for (int k = 0; k < K; ++k) {
        const double s = std::max(static_cast<double>(in.scores[c * K + k]), 0.0);
        p.start[c * K + k] = (std::isfinite(s) ? s : 0.0) + 1e-3;
        sum += p.start[c * K + k];
      }
      for (int k = 0; k < K; ++k) p.start[c * K + k] /= sum;
    }
  }
  return p;
}

struct Dirichlet {
  std::vector<double> a;
  double log_norm = 0.0;  // ln Gamma(a0) - sum ln Gamma(a_k)
  explicit Dirichlet(std::vector<double> values) : a(std::move(values)) {
    double a0 = 0.0;
    for (double v : a) {
      a0 += v;
      log_norm -= log_gamma(v);
    }
    log_norm += log_gamma(a0);
  }
  // Density at the point whose logs are lng (w.r.t. the first K - 1 coordinates).
  double log_density(const double* lng) const {
    double s = log_norm;
    for (size_t k = 0; k < a.size(); ++k) s += (a[k] - 1.0) * lng[k];
    return s;
  }
};

double log_add(double x, double y) {
  if (x < y) std::swap(x, y);
  if (y == NEGATIVE_INFINITY) return x;
  return x + std::log1p(std::exp(y - x));
}

// ln f_c(g): the products taken in double as long as they stay far from
// underflow, their logs added when they do not.
double log_f(const Problem& p, int c, const double* g) {
  const int K = p.K;
  double total = 0.0, block = 1.0;
  for (int i = p.cell_first[c]; i < p.cell_first[c + 1]; ++i) {
    const double* row = &p.rows[p.cell_rows[i]];
    double s = 0.0;
    for (int k = 0; k < K; ++k) s += g[k] * row[k];
    if (s < 1e-150) {
      total += std::log(s);
      continue;
    }
    block *= s;
    if (block < 1e-150) {
      total += std::log(block);
      block = 1.0;
    }
  }
  return total + std::log(block);
}

// The proposal of cell c at alpha: the mean-field (variational) posterior
// Dirichlet(alpha + expected counts), its counts the responsibilities of the
// types for the cell's answers, placed by PROPOSAL_STEPS steps from the
// cell's fitted scores (or from alpha's mean without scores).
std::vector<double> proposal(const Problem& p, int c, const std::vector<double>& alpha) {
  const int K = p.K;
  std::vector<double> e(K), counts(K), beta(K);
  double a0 = 0.0;
  for (double v : alpha) a0 += v;
  for (int k = 0; k < K; ++k) e[k] = p.start.empty() ? alpha[k] / a0 : p.start[static_cast<size_t>(c) * K + k];
  for (int step = 0; step < PROPOSAL_STEPS; ++step) {
    std::fill(counts.begin(), counts.end(), 0.0);
    for (int i = p.cell_first[c]; i < p.cell_first[c + 1]; ++i) {
      const double* row = &p.rows[p.cell_rows[i]];
      double s = 0.0;
      for (int k = 0; k < K; ++k) s += e[k] * row[k];
      if (!(s > 0.0)) continue;
      for (int k = 0; k < K; ++k) counts[k] += e[k] * row[k] / s;
    }
    double b0 = 0.0;
    for (int k = 0; k < K; ++k) {
      beta[k] = alpha[k] + counts[k];
      b0 += beta[k];
    }
    const double psi0 = digamma(b0);
    for (int k = 0; k < K; ++k) e[k] = std::exp(digamma(beta[k]) - psi0);
  }
  return beta;
}

// One point of cell c from the mixture of its proposal and the prior: its
// logs in lng[0..K-1], and ln f_c(g) - ln q(g) returned.
double draw_point(const Problem& p, int c, Stream& stream, const Dirichlet& prior, const Dirichlet& near,
                  double* lng, double* g) {
  const int K = p.K;
  const Dirichlet& from = stream.uniform() < DEFENSIVE_SHARE ? prior : near;
  double top = NEGATIVE_INFINITY;
  for (int k = 0; k < K; ++k) {
    lng[k] = log_gamma_variate(stream, from.a[k]);
    top = std::max(top, lng[k]);
  }
  double sum = 0.0;
  for (int k = 0; k < K; ++k) sum += std::exp(lng[k] - top);
  const double log_sum = top + std::log(sum);
  for (int k = 0; k < K; ++k) {
    lng[k] -= log_sum;
    g[k] = std::exp(lng[k]);
  }
  const double log_q = log_add(std::log1p(-DEFENSIVE_SHARE) + near.log_density(lng),
                               std::log(DEFENSIVE_SHARE) + prior.log_density(lng));
  return log_f(p, c, g) - log_q;
}

// Dirichlet maximum likelihood from the mean logs t_k: the fixed point
// digamma(a_k) = digamma(a0) + t_k, iterated from `alpha`.
std::vector<double> dirichlet_from_mean_logs(const std::vector<double>& t, std::vector<double> alpha) {
  const size_t K = alpha.size();
  for (int iteration = 0; iteration < 10000; ++iteration) {
    double a0 = 0.0;
    for (double v : alpha) a0 += v;
    const double psi0 = digamma(a0);
    double moved = 0.0;
    for (size_t k = 0; k < K; ++k) {
      const double next = std::max(inverse_digamma(psi0 + t[k]), ALPHA_FLOOR);
      moved = std::max(moved, std::fabs(next - alpha[k]) / alpha[k]);
      alpha[k] = next;
    }
    if (moved < 1e-13) break;
  }
  return alpha;
}

// The proposal of cell c, adapted: ADAPT_POINTS points from the mean-field
// proposal (mixed with the prior) give the posterior means of ln g_k by
// their weights, and the Dirichlet with those mean logs (the one closest to
// the posterior in the direction that covers it) is the proposal. The
// mean-field Dirichlet alone is narrower than the posterior, which keeps the
// prior's mass near the simplex's edges.
Dirichlet adapted_proposal(const Problem& p, int c, const Dirichlet& prior, Stream& stream) {
  const int K = p.K;
  std::vector<double> beta = proposal(p, c, prior.a);
  for (int round = 0; round < ADAPT_ROUNDS; ++round) {
    const Dirichlet near(beta);
    std::vector<double> lng(static_cast<size_t>(ADAPT_POINTS) * K), lw(ADAPT_POINTS), g(K);
    double top = NEGATIVE_INFINITY;
    for (int i = 0; i < ADAPT_POINTS; ++i) {
      double* point = &lng[static_cast<size_t>(i) * K];
      lw[i] = draw_point(p, c, stream, prior, near, point, g.data());
      lw[i] += prior.log_density(point);
      top = std::max(top, lw[i]);
    }
    std::vector<double> t(K, 0.0);
    double sum = 0.0;
    for (int i = 0; i < ADAPT_POINTS; ++i) {
      const double w = std::exp(lw[i] - top);
      sum += w;
      for (int k = 0; k < K; ++k) t[k] += w * lng[static_cast<size_t>(i) * K + k];
    }
    for (double& v : t) v /= sum;
    beta = dirichlet_from_mean_logs(t, beta);
  }
  return Dirichlet(beta);
}

// A cell's weights summed: ln of their mean and the variance of that log.
struct CellValue {
  double log_mean = 0.0;
  double log_variance = 0.0;
};

CellValue summarise(const std::vector<double>& log_weights) {
  const size_t n = log_weights.size();
  double top = NEGATIVE_INFINITY;
  for (double v : log_weights) top = std::max(top, v);
  if (top == NEGATIVE_INFINITY) return {NEGATIVE_INFINITY, 0.0};
  double s1 = 0.0, s2 = 0.0;
  for (double v : log_weights) {
    const double w = std::exp(v - top);
    s1 += w;
    s2 += w * w;
  }
  const double mean = s1 / n;
  const double variance = n > 1 ? std::max(s2 / n - mean * mean, 0.0) * n / (n - 1) : 0.0;
  return {top + std::log(mean), variance / (n * mean * mean)};
}

template <typename Body>
void for_each_cell(int C, Body&& body) {
  const int tasks = (C + CELLS_PER_TASK - 1) / CELLS_PER_TASK;
  fit::for_each_task(tasks, [&](int task) {
    const int end = std::min(C, (task + 1) * CELLS_PER_TASK);
    for (int c = task * CELLS_PER_TASK; c < end; ++c) body(c);
  });
}

// ---------------------------------------------------------------------------
// Pilot points: M per cell, each kept as its logs and ln f - ln q, so that
// the weights can be taken again at any alpha without drawing anew.

struct Pilot {
  int K = 0, M = 0;
  std::vector<double> values;  // cell c, point i at (c*M + i)*(K + 1): lng[0..K-1], then ln f - ln q
  const double* point(int c, int i) const { return &values[(static_cast<size_t>(c) * M + i) * (K + 1)]; }
};

Pilot draw_pilot(const Problem& p, const std::vector<double>& alpha, int M, uint64_t seed, uint64_t stage) {
  Pilot pilot;
  pilot.K = p.K;
  pilot.M = M;
  pilot.values.assign(static_cast<size_t>(p.C) * M * (p.K + 1), 0.0);
  const Dirichlet prior(alpha);
  for_each_cell(p.C, [&](int c) {
    if (p.answers(c) == 0) return;
    Stream stream(seed, stage, static_cast<uint64_t>(c));
    const Dirichlet near = adapted_proposal(p, c, prior, stream);
    std::vector<double> g(p.K);
    for (int i = 0; i < M; ++i) {
      double* v = &pilot.values[(static_cast<size_t>(c) * M + i) * (p.K + 1)];
      v[p.K] = draw_point(p, c, stream, prior, near, v, g.data());
    }
  });
  return pilot;
}

// The pilot's weights at alpha for one cell: ln of their mean, and the
// self-normalised posterior means of ln g_k into mean_log.
double pilot_cell(const Pilot& pilot, int c, const Dirichlet& alpha, double* mean_log, double* relative_variance) {
  const int K = pilot.K, M = pilot.M;
  double top = NEGATIVE_INFINITY;
  std::vector<double> lw(M);
  for (int i = 0; i < M; ++i) {
    const double* v = pilot.point(c, i);
    lw[i] = alpha.log_density(v) + v[K];
    top = std::max(top, lw[i]);
  }
  double s1 = 0.0, s2 = 0.0;
  std::fill(mean_log, mean_log + K, 0.0);
  for (int i = 0; i < M; ++i) {
    const double w = std::exp(lw[i] - top);
    s1 += w;
    s2 += w * w;
    const double* v = pilot.point(c, i);
    for (int k = 0; k < K; ++k) mean_log[k] += w * v[k];
  }
  for (int k = 0; k < K; ++k) mean_log[k] /= s1;
  if (relative_variance) *relative_variance = std::max(M * s2 / (s1 * s1) - 1.0, 0.0);
  return top + std::log(s1 / M);
}

// EM for alpha over the pilot's fixed points: the E step the posterior means
// of ln g_k by the points' weights, the M step the Dirichlet fit to their
// frequency-weighted average. On fixed points the estimate of l_m never
// falls from one iteration to the next.
std::vector<double> fit_alpha(const Problem& p, const Pilot& pilot, std::vector<double> alpha,
                              const MarginalOptions& options, int& iterations, bool& converged) {
  const int K = p.K;
  std::vector<double> cell_means(static_cast<size_t>(p.C) * K, 0.0);
  converged = false;
  for (int iteration = 0; iteration < options.alpha_iteration_limit; ++iteration) {
    ++iterations;
    const Dirichlet at(alpha);
    for_each_cell(p.C, [&](int c) {
      if (p.answers(c) > 0) pilot_cell(pilot, c, at, &cell_means[static_cast<size_t>(c) * K], nullptr);
    });
    std::vector<double> t(K, 0.0);
    for (int c = 0; c < p.C; ++c) {
      if (p.answers(c) == 0) continue;
      for (int k = 0; k < K; ++k) t[k] += p.freq[c] * cell_means[static_cast<size_t>(c) * K + k];
    }
    for (double& v : t) v /= p.answered;
    const std::vector<double> next = dirichlet_from_mean_logs(t, alpha);
    double moved = 0.0;
    for (int k = 0; k < K; ++k) moved = std::max(moved, std::fabs(next[k] - alpha[k]) / alpha[k]);
    alpha = next;
    if (moved <= options.alpha_tolerance) {
      converged = true;
      break;
    }
  }
  return alpha;
}

// The points of the final estimate per cell: Neyman's allocation for the
// target variance, N_c proportional to freq_c x sd_c with sd_c the relative
// standard deviation of the cell's pilot weights, within min..max points.
std::vector<int> points_per_cell(const Problem& p, const Pilot& pilot, const Dirichlet& alpha,
                                 const MarginalOptions& options) {
  std::vector<double> sd(p.C, 0.0);
  for_each_cell(p.C, [&](int c) {
    if (p.answers(c) == 0) return;
    std::vector<double> mean_log(p.K);
    double rv = 0.0;
    pilot_cell(pilot, c, alpha, mean_log.data(), &rv);
    sd[c] = std::sqrt(rv);
  });
  double total = 0.0;
  for (int c = 0; c < p.C; ++c) total += p.freq[c] * sd[c];
  const double target = options.target_standard_error * options.target_standard_error;
  std::vector<int> n(p.C, 0);
  for (int c = 0; c < p.C; ++c) {
    if (p.answers(c) == 0) continue;
    const double wanted = std::ceil(p.freq[c] * sd[c] * total / target);
    n[c] = static_cast<int>(std::clamp(wanted, static_cast<double>(options.min_points),
                                       static_cast<double>(options.max_points)));
  }
  return n;
}

MarginalEstimate final_estimate(const Problem& p, const std::vector<double>& alpha, const std::vector<int>& n,
                                uint64_t seed) {
  std::vector<CellValue> cell(p.C);
  const Dirichlet prior(alpha);
  for_each_cell(p.C, [&](int c) {
    if (p.answers(c) == 0) return;
    Stream stream(seed, FINAL_STAGE, static_cast<uint64_t>(c));
    const Dirichlet near = adapted_proposal(p, c, prior, stream);
    std::vector<double> lng(p.K), g(p.K), lw(n[c]);
    for (int i = 0; i < n[c]; ++i) {
      const double h = draw_point(p, c, stream, prior, near, lng.data(), g.data());
      lw[i] = prior.log_density(lng.data()) + h;
    }
    cell[c] = summarise(lw);
  });
  MarginalEstimate e;
  double variance = 0.0;
  for (int c = 0; c < p.C; ++c) {
    if (p.answers(c) == 0) continue;
    e.log_likelihood += p.freq[c] * cell[c].log_mean;
    variance += p.freq[c] * p.freq[c] * cell[c].log_variance;
    e.points += n[c];
  }
  e.standard_error = std::sqrt(variance);
  return e;
}

// K = 1: every score is 1 and l_m is the joint log-likelihood, exactly.
double one_type_log_likelihood(const Problem& p) {
  double total = 0.0;
  const double g = 1.0;
  for (int c = 0; c < p.C; ++c)
    if (p.answers(c) > 0) total += p.freq[c] * log_f(p, c, &g);
  return total;
}

// alpha's start: the Dirichlet with the mean and spread of the fitted scores
// (their concentration from sum_k var g_k = sum_k m_k (1 - m_k) / (a0 + 1)),
// or all ones without scores.
std::vector<double> starting_alpha(const Problem& p, const MarginalInput& in) {
  const int K = p.K;
  std::vector<double> alpha(K, 1.0);
  if (in.scores.empty() || !(p.answered > 0.0)) return alpha;
  std::vector<double> mean(K, 0.0), square(K, 0.0);
  for (int c = 0; c < p.C; ++c) {
    if (p.answers(c) == 0) continue;
    for (int k = 0; k < K; ++k) {
      const double s = p.start[static_cast<size_t>(c) * K + k];
      mean[k] += p.freq[c] * s;
      square[k] += p.freq[c] * s * s;
    }
  }
  double spread = 0.0, variance = 0.0;
  for (int k = 0; k < K; ++k) {
    mean[k] /= p.answered;
    variance += square[k] / p.answered - mean[k] * mean[k];
    spread += mean[k] * (1.0 - mean[k]);
  }
  const double a0 = variance > 0.0 ? std::clamp(spread / variance - 1.0, 0.1, 1000.0) : 1.0;
  for (int k = 0; k < K; ++k) alpha[k] = std::max(mean[k] * a0, ALPHA_FLOOR);
  return alpha;
}


// ---------------------------------------------------------------------------
// The exact sum. Give every answer of a cell the pure type it came from:
// given how many answers each type gave (the counts n), the scores integrate
// out in closed form (the Dirichlet-multinomial), so E[f_c] is a finite sum
// over the count vectors, taken answer by answer as a Polya urn:
//   F_0(0) = 1,
//   F_{j+1}(n + e_k) += F_j(n) x lambda[k][j][l(c, j)] x (alpha_k + n_k) / (alpha0 + j),
//   E[f_c] = sum of F_m over the count vectors of total m (the cell's answers).
// The count vectors of every total are listed once, in the order they are
// first reached, and shared by all cells.

struct CountStates {
  int K = 0, top = 0;
  std::vector<int> first;        // the states of total j: first[j] .. first[j + 1] - 1
  std::vector<uint8_t> counts;   // state s at s*K
  std::vector<int> next;         // n + e_k of state s at s*K + k (totals below top)
  int largest_level = 1;
};

// The states a cell of m answers visits: C(m + K, K).
double state_count(int K, int m) {
  double n = 1.0;
  for (int i = 1; i <= K; ++i) n = n * (m + i) / i;
  return n;
}

CountStates list_states(int K, int top) {
  CountStates st;
  st.K = K;
  st.top = top;
  st.first.push_back(0);
  st.counts.assign(K, 0);
  st.first.push_back(1);
  for (int j = 0; j < top; ++j) {
    std::unordered_map<std::string, int> index;
    const int begin = st.first[j], end = st.first[j + 1];
    st.next.resize(static_cast<size_t>(end) * K);
    int made = end;
    for (int s = begin; s < end; ++s)
      for (int k = 0; k < K; ++k) {
        std::string key(K, '\0');
        for (int i = 0; i < K; ++i) key[i] = static_cast<char>(st.counts[static_cast<size_t>(s) * K + i] + (i == k));
        auto [it, fresh] = index.emplace(key, made);
        if (fresh) {
          for (int i = 0; i < K; ++i) st.counts.push_back(static_cast<uint8_t>(st.counts[static_cast<size_t>(s) * K + i] + (i == k)));
          ++made;
        }
        st.next[static_cast<size_t>(s) * K + k] = it->second;
      }
    st.first.push_back(made);
    st.largest_level = std::max(st.largest_level, made - end);
  }
  return st;
}

// What one cell gives at alpha: ln E[f_c], and the first and second
// derivatives of it in alpha (K and K x K), from the distribution of the
// final counts: with D_k(n) = psi(alpha_k + n_k) - psi(alpha_k) + psi(alpha0) - psi(alpha0 + m),
//   d/d alpha_k       = E[D_k],
//   d2/d alpha_k d alpha_l = Cov(D_k, D_l) + delta_kl (E[psi'(alpha_k + n_k)] - psi'(alpha_k)) + psi'(alpha0) - psi'(alpha0 + m).
struct ExactAlpha {
  std::vector<double> alpha;
  double a0 = 0.0;
  std::vector<double> psi, tri;       // psi(alpha_k + v) and psi'(alpha_k + v) at k*(top + 1) + v
  std::vector<double> psi0, tri0;     // psi(alpha0 + m) and psi'(alpha0 + m), m = 0..top
  ExactAlpha(const std::vector<double>& a, int top) : alpha(a) {
    const int K = static_cast<int>(a.size());
    for (double v : a) a0 += v;
    psi.resize(static_cast<size_t>(K) * (top + 1));
    tri.resize(psi.size());
    for (int k = 0; k < K; ++k)
      for (int v = 0; v <= top; ++v) {
        psi[static_cast<size_t>(k) * (top + 1) + v] = digamma(a[k] + v);
        tri[static_cast<size_t>(k) * (top + 1) + v] = trigamma(a[k] + v);
      }
    for (int m = 0; m <= top; ++m) {
      psi0.push_back(digamma(a0 + m));
      tri0.push_back(trigamma(a0 + m));
    }
  }
};

double exact_cell(const Problem& p, const CountStates& st, const ExactAlpha& at, int c, std::vector<double>& now,
                  std::vector<double>& then, double* gradient, double* hessian) {
  const int K = p.K, m = p.answers(c);
  now.assign(1, 1.0);
  double log_scale = 0.0;
  for (int j = 0; j < m; ++j) {
    const double* row = &p.rows[p.cell_rows[p.cell_first[c] + j]];
    const int begin = st.first[j], end = st.first[j + 1], next_begin = st.first[j + 1];
    then.assign(st.first[j + 2] - next_begin, 0.0);
    const double denominator = at.a0 + j;
    double factor[EXACT_K_LIMIT];
    for (int k = 0; k < K; ++k) factor[k] = row[k] / denominator;
    double largest = 0.0;
    for (int s = begin; s < end; ++s) {
      const double v = now[s - begin];
      if (v == 0.0) continue;
      const uint8_t* n = &st.counts[static_cast<size_t>(s) * K];
      const int* to = &st.next[static_cast<size_t>(s) * K];
      for (int k = 0; k < K; ++k) then[to[k] - next_begin] += v * factor[k] * (at.alpha[k] + n[k]);
    }
    for (double v : then) largest = std::max(largest, v);
    if (largest > 0.0 && largest < 1e-150) {
      const double up = 1.0 / largest;
      for (double& v : then) v *= up;
      log_scale += std::log(largest);
    }
    std::swap(now, then);
  }
  const int begin = st.first[m], end = st.first[m + 1];
  double total = 0.0;
  for (int s = begin; s < end; ++s) total += now[s - begin];
  if (gradient) {
    const int top = st.top;
    std::vector<double> d(K), g(K, 0.0), h(K, 0.0), cross(static_cast<size_t>(K) * K, 0.0);
    const double shift = digamma(at.a0) - at.psi0[m];
    for (int s = begin; s < end; ++s) {
      const double w = now[s - begin] / total;
      if (w == 0.0) continue;
      const uint8_t* n = &st.counts[static_cast<size_t>(s) * K];
      for (int k = 0; k < K; ++k) {
        d[k] = at.psi[static_cast<size_t>(k) * (top + 1) + n[k]] - at.psi[static_cast<size_t>(k) * (top + 1)] + shift;
        g[k] += w * d[k];
        h[k] += w * at.tri[static_cast<size_t>(k) * (top + 1) + n[k]];
      }
      for (int k = 0; k < K; ++k)
        for (int l = 0; l < K; ++l) cross[static_cast<size_t>(k) * K + l] += w * d[k] * d[l];
    }
    const double common = trigamma(at.a0) - at.tri0[m];
    for (int k = 0; k < K; ++k) {
      gradient[k] = g[k];
      for (int l = 0; l < K; ++l)
        hessian[k * K + l] = cross[static_cast<size_t>(k) * K + l] - g[k] * g[l] + common +
                             (k == l ? h[k] - at.tri[static_cast<size_t>(k) * (top + 1)] : 0.0);
    }
  }
  return std::log(total) + log_scale;
}

// l_m at alpha over all cells, with its gradient and Hessian in alpha when asked.
double exact_pass(const Problem& p, const CountStates& st, const std::vector<double>& alpha,
                  std::vector<double>* gradient, std::vector<double>* hessian) {
  const int K = p.K;
  const ExactAlpha at(alpha, st.top);
  std::vector<double> value(p.C, 0.0), grads, hessians;
  if (gradient) {
    grads.assign(static_cast<size_t>(p.C) * K, 0.0);
    hessians.assign(static_cast<size_t>(p.C) * K * K, 0.0);
  }
  const int tasks = (p.C + CELLS_PER_TASK - 1) / CELLS_PER_TASK;
  fit::for_each_task(tasks, [&](int task) {
    std::vector<double> now, then;
    now.reserve(st.largest_level);
    then.reserve(st.largest_level);
    const int end = std::min(p.C, (task + 1) * CELLS_PER_TASK);
    for (int c = task * CELLS_PER_TASK; c < end; ++c) {
      if (p.answers(c) == 0) continue;
      value[c] = exact_cell(p, st, at, c, now, then, gradient ? &grads[static_cast<size_t>(c) * K] : nullptr,
                            gradient ? &hessians[static_cast<size_t>(c) * K * K] : nullptr);
    }
  });
  double total = 0.0;
  if (gradient) {
    gradient->assign(K, 0.0);
    hessian->assign(static_cast<size_t>(K) * K, 0.0);
  }
  for (int c = 0; c < p.C; ++c) {
    if (p.answers(c) == 0) continue;
    total += p.freq[c] * value[c];
    if (!gradient) continue;
    for (int k = 0; k < K; ++k) (*gradient)[k] += p.freq[c] * grads[static_cast<size_t>(c) * K + k];
    for (int i = 0; i < K * K; ++i) (*hessian)[i] += p.freq[c] * hessians[static_cast<size_t>(c) * K * K + i];
  }
  return total;
}

// Solves A x = b for a small symmetric positive definite A (Cholesky);
// false when A is not positive definite.
bool solve_positive(std::vector<double> A, std::vector<double>& b) {
  const int n = static_cast<int>(b.size());
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j <= i; ++j) {
      double s = A[i * n + j];
      for (int k = 0; k < j; ++k) s -= A[i * n + k] * A[j * n + k];
      if (i == j) {
        if (!(s > 0.0)) return false;
        A[i * n + i] = std::sqrt(s);
      } else {
        A[i * n + j] = s / A[j * n + j];
      }
    }
  }
  for (int i = 0; i < n; ++i) {
    double s = b[i];
    for (int k = 0; k < i; ++k) s -= A[i * n + k] * b[k];
    b[i] = s / A[i * n + i];
  }
  for (int i = n - 1; i >= 0; --i) {
    double s = b[i];
    for (int k = i + 1; k < n; ++k) s -= A[k * n + i] * b[k];
    b[i] = s / A[i * n + i];
  }
  return true;
}

// Newton's method for alpha on the exact l_m, in theta = ln alpha (so alpha
// stays positive): the step solves (-H_theta + mu I) step = g_theta, mu
// raised tenfold from 0 (then 1e-6 x the diagonal's largest) until the
// matrix is positive definite; a step that lowers l_m is halved, up to 40
// times. It stops when the step's predicted gain g_theta . step / 2 is
// below the tolerance (in log-likelihood units), or no step gains.
std::vector<double> exact_fit_alpha(const Problem& p, const CountStates& st, std::vector<double> alpha,
                                    const MarginalOptions& options, int& iterations, bool& converged,
                                    double& value) {
  const int K = p.K;
  std::vector<double> gradient, hessian;
  value = exact_pass(p, st, alpha, &gradient, &hessian);
  converged = false;
  for (int iteration = 0; iteration < options.alpha_iteration_limit; ++iteration) {
    ++iterations;
    // A type whose alpha_k sits on the floor and would go lower is held
    // there (it takes no part in the step), so that the step never pushes
    // against the floor.
    std::vector<int> free;
    for (int k = 0; k < K; ++k)
      if (alpha[k] > ALPHA_FLOOR * (1.0 + 1e-9) || gradient[k] > 0.0) free.push_back(k);
    const int F = static_cast<int>(free.size());
    std::vector<double> g(F), A(static_cast<size_t>(F) * F);
    double diagonal = 0.0;
    for (int a = 0; a < F; ++a) {
      const int k = free[a];
      g[a] = alpha[k] * gradient[k];
      for (int b = 0; b < F; ++b) {
        const int l = free[b];
        A[a * F + b] = -alpha[k] * alpha[l] * hessian[k * K + l] - (a == b ? g[a] : 0.0);
      }
      diagonal = std::max(diagonal, std::fabs(A[a * F + a]));
    }
    std::vector<double> reduced;
    for (double mu = 0.0;; mu = mu == 0.0 ? 1e-6 * std::max(diagonal, 1e-300) : mu * 10.0) {
      std::vector<double> damped = A;
      for (int a = 0; a < F; ++a) damped[a * F + a] += mu;
      reduced = g;
      if (solve_positive(damped, reduced)) break;
      if (mu > 1e300) return alpha;
    }
    std::vector<double> step(K, 0.0);
    for (int a = 0; a < F; ++a) step[free[a]] = reduced[a];
    double gain = 0.0;
    for (int a = 0; a < F; ++a) gain += 0.5 * g[a] * reduced[a];
    if (gain < options.alpha_tolerance) {
      converged = true;
      break;
    }
    bool moved = false;
    for (int halving = 0; halving < 40; ++halving) {
      std::vector<double> trial(K);
      for (int k = 0; k < K; ++k) trial[k] = std::max(alpha[k] * std::exp(step[k]), ALPHA_FLOOR);
      if (trial == alpha) break;  // the step no longer moves alpha
      std::vector<double> trial_gradient, trial_hessian;
      const double trial_value = exact_pass(p, st, trial, &trial_gradient, &trial_hessian);
      if (trial_value >= value) {
        alpha = trial;
        value = trial_value;
        gradient = trial_gradient;
        hessian = trial_hessian;
        moved = true;
        break;
      }
      for (double& v : step) v *= 0.5;
    }
    if (!moved) {
      converged = true;  // no step gains: the maximum within rounding
      break;
    }
  }
  return alpha;
}

void check_alpha(const Problem& p, const std::vector<double>& alpha) {
  if (static_cast<int>(alpha.size()) != p.K) refuse("alpha is not one value per pure type");
  for (double a : alpha)
    if (!(a > 0.0) || !std::isfinite(a)) refuse("alpha must be positive");
}

// The exact sum when its states and work fit (counts of up to 255 answers
// in a byte each); refused otherwise, at once, with the
// sizes that are too large, unless sampling was asked for.
std::optional<CountStates> exact_states(const Problem& p, const MarginalOptions& options) {
  if (options.method == MarginalMethod::Sampled) return std::nullopt;
  int top = 0;
  double work = 0.0;
  for (int c = 0; c < p.C; ++c) {
    top = std::max(top, p.answers(c));
    work += state_count(p.K, p.answers(c)) * p.K;
  }
  const double longest = state_count(p.K, top), hessians = static_cast<double>(p.C) * p.K * p.K;
  if (p.K <= EXACT_K_LIMIT && top <= 255 && longest <= EXACT_STATE_LIMIT && work <= EXACT_WORK_LIMIT &&
      hessians <= EXACT_HESSIAN_LIMIT)
    return list_states(p.K, top);
  char text[400];
  std::snprintf(text, sizeof text,
                "too large to compute exactly at K = %d (the longest cell, %d answers, has "
                "%.3g count vectors, all %d cells %.3g per pass); it is computed for K up to %d, cells of up to "
                "255 answers, at most %.0e count vectors per cell, %.0e per pass and %.3g cells x K^2",
                p.K, top, longest, p.C, work, EXACT_K_LIMIT, EXACT_STATE_LIMIT, EXACT_WORK_LIMIT,
                EXACT_HESSIAN_LIMIT);
  throw MarginalTooLarge(text);
}

}  // namespace

MarginalResult marginal_likelihood(const MarginalInput& input, const MarginalOptions& options) {
  const auto began = std::chrono::steady_clock::now();
  const Problem p = flatten(input);
  MarginalResult result;
  result.exact = true;
  if (p.K == 1) {
    result.log_likelihood = one_type_log_likelihood(p);
    result.alpha_converged = true;
  } else if (!(p.answered > 0.0)) {
    result.alpha = std::vector<double>(p.K, 1.0);
    result.alpha_converged = true;
  } else if (const std::optional<CountStates> states = exact_states(p, options)) {
    result.alpha = exact_fit_alpha(p, *states, starting_alpha(p, input), options, result.alpha_iterations,
                                   result.alpha_converged, result.log_likelihood);
  } else {
    result.exact = false;
    std::vector<double> alpha = starting_alpha(p, input);
    Pilot pilot;
    // The pilot's proposals are built around the alpha of their stage, which
    // pulls the fit towards it; stages repeat until alpha moves by less than
    // STAGE_TOLERANCE (relative) from one to the next.
    bool settled = false;
    for (int stage = 0; stage < std::max(options.stages, 1) && !settled; ++stage) {
      pilot = draw_pilot(p, alpha, options.pilot_points, options.seed, static_cast<uint64_t>(stage));
      const std::vector<double> before = alpha;
      alpha = fit_alpha(p, pilot, alpha, options, result.alpha_iterations, result.alpha_converged);
      double moved = 0.0;
      for (int k = 0; k < p.K; ++k) moved = std::max(moved, std::fabs(alpha[k] - before[k]) / before[k]);
      settled = stage > 0 && moved < STAGE_TOLERANCE;
    }
    result.alpha_converged = result.alpha_converged && settled;
    const Dirichlet at(alpha);
    const MarginalEstimate e = final_estimate(p, alpha, points_per_cell(p, pilot, at, options), options.seed);
    result.log_likelihood = e.log_likelihood;
    result.standard_error = e.standard_error;
    result.points = e.points;
    result.alpha = alpha;
  }
  result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  return result;
}

MarginalEstimate marginal_log_likelihood_at(const MarginalInput& input, const std::vector<double>& alpha,
                                            const MarginalOptions& options) {
  const Problem p = flatten(input);
  check_alpha(p, alpha);
  if (p.K == 1) return {one_type_log_likelihood(p), 0.0, 0, true};
  if (const std::optional<CountStates> states = exact_states(p, options))
    return {exact_pass(p, *states, alpha, nullptr, nullptr), 0.0, 0, true};
  const Pilot pilot = draw_pilot(p, alpha, options.pilot_points, options.seed, FINAL_STAGE - 1);
  return final_estimate(p, alpha, points_per_cell(p, pilot, Dirichlet(alpha), options), options.seed);
}

MarginalEstimate marginal_log_likelihood_plain(const MarginalInput& input, const std::vector<double>& alpha,
                                               int points, uint64_t seed) {
  const Problem p = flatten(input);
  check_alpha(p, alpha);
  MarginalEstimate e;
  double variance = 0.0;
  for (int c = 0; c < p.C; ++c) {
    if (p.answers(c) == 0) continue;
    Stream stream(seed, PLAIN_STAGE, static_cast<uint64_t>(c));
    std::vector<double> f(points);
    for (int i = 0; i < points; ++i) {
      // Gamma variates divided by their sum are a Dirichlet point.
      std::vector<double> g(p.K);
      double sum = 0.0;
      for (int k = 0; k < p.K; ++k) {
        g[k] = std::exp(log_gamma_variate(stream, alpha[k]));
        sum += g[k];
      }
      for (int k = 0; k < p.K; ++k) g[k] /= sum;
      f[i] = log_f(p, c, g.data());
    }
    const CellValue v = summarise(f);
    e.log_likelihood += p.freq[c] * v.log_mean;
    variance += p.freq[c] * p.freq[c] * v.log_variance;
    e.points += points;
  }
  e.standard_error = std::sqrt(variance);
  return e;
}

long long marginal_parameters(int K, long long free_levels) {
  return static_cast<long long>(K) * free_levels + (K > 1 ? K : 0);
}

double information_criterion_aic(double log_likelihood, long long parameters) {
  return -2.0 * log_likelihood + 2.0 * static_cast<double>(parameters);
}

double information_criterion_bic(double log_likelihood, long long parameters, double records) {
  return -2.0 * log_likelihood + static_cast<double>(parameters) * std::log(records);
}

}  // namespace companion
