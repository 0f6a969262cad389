// The kernels written straight from their definitions: every probability is
// formed from `gamma` and `lambda` where it is used, one pure type at a
// time. They are the reference the fast kernels are held to.
#include <cmath>

#include "base/run_state.h"
#include "fit/kernels.h"

namespace fit {
namespace {

int cell_level(int c, int j) { return static_cast<int>(run.cell_codes[c][j]) - run.level_min[j] + 1; }

// Entry i of the 1-based row x[1..n] divided by the double sum of x[1] + ...
// + x[n] in order; as it stands where that sum is not above EPSILON.
double share_of(const float* x, int n, int i) {
  double sum = 0.0;
  for (int m = 1; m <= n; ++m) sum += static_cast<double>(x[m]);
  return sum > EPSILON ? static_cast<double>(x[i]) / sum : static_cast<double>(x[i]);
}

// Score k of cell c and the probability of level l of variable j for pure
// type k as the kernels read them: the stored floats, or, where the rows are
// read as shares, the floats divided by their row's sum (row_shares).
double score(int c, int k) {
  if (!rows_read_as_shares()) return run.gamma[c][k];
  return share_of(run.gamma[c], run.settings.profiles, k);
}

double level_value(int k, int j, int l) {
  if (!rows_read_as_shares()) return run.lambda[k][j][l];
  return share_of(run.lambda[k][j], run.level_count[j], l);
}

// The probability of level l of variable j under the scores of cell c: from
// the stored floats for the fixed-point and gradient kernels, which only
// fits that do not read rows as shares use, and as the EM kernels read
// them for the answer's own level.
double level_probability(int c, int j, int l) {
  const int K = run.settings.profiles;
  double p = 0.0;
  for (int m = 1; m <= K; ++m) p += static_cast<double>(run.gamma[c][m]) * static_cast<double>(run.lambda[m][j][l]);
  return p;
}

double answer_probability(int c, int j) {
  if (!rows_read_as_shares()) return level_probability(c, j, cell_level(c, j));
  const int K = run.settings.profiles;
  double p = 0.0;
  for (int m = 1; m <= K; ++m) p += score(c, m) * level_value(m, j, cell_level(c, j));
  return p;
}

bool answer_missing(int c, int j) { return is_missing_code(run.cell_codes[c][j]); }

void nothing_to_load() {}
void no_scores_to_load() {}

double cell_sum(int c, double* probabilities) {
  const int J = run.settings.internal_count;
  double sum = 0.0;
  for (int j = 1; j <= J; ++j) {
    if (answer_missing(c, j)) {
      if (probabilities) probabilities[j] = 0.0;
      continue;
    }
    const double p = answer_probability(c, j);
    add_log_term(sum, p);
    if (probabilities) probabilities[j] = p;
  }
  return sum;
}

// Every probability is formed again here, from its definition.
void score_step(int c, const double*, double* num) {
  const int K = run.settings.profiles;
  const int J = run.settings.internal_count;
  for (int k = 1; k <= K; ++k) {
    num[k] = 0.0;
    for (int j = 1; j <= J; ++j) {
      if (answer_missing(c, j)) continue;
      const double p = answer_probability(c, j);
      const double v = level_value(k, j, cell_level(c, j));
      if (p > EPSILON) num[k] += score(c, k) * v / p;
    }
  }
}

void score_gradient(int c, double* grad) {
  const int K = run.settings.profiles;
  const int J = run.settings.internal_count;
  for (int k = 1; k <= K; ++k) {
    grad[k] = -static_cast<double>(answered_variables(c));
    for (int j = 1; j <= J; ++j) {
      if (answer_missing(c, j)) continue;
      const double p = level_probability(c, j, cell_level(c, j));
      if (p > EPSILON) grad[k] += static_cast<double>(run.lambda[k][j][cell_level(c, j)]) / p;
    }
  }
}

void level_values(int j, int l, double* num, double* den) {
  const int K = run.settings.profiles;
  const int C = run.cell_count;
  for (int k = 1; k <= K; ++k) {
    double n = 0.0, d = 0.0;
    for (int c = 1; c <= C; ++c) {
      if (answer_missing(c, j)) continue;
      const double q = level_probability(c, j, l);
      const double t =
          q > EPSILON ? static_cast<double>(run.gamma[c][k]) * static_cast<double>(run.lambda[k][j][l]) / q : 0.0;
      d += t;
      if (cell_level(c, j) == l) n += t;
    }
    num[k - 1] = n;
    den[k - 1] = d;
  }
}

void level_gradient(int j, int first, int last, int from, int to, float* entries) {
  const int K = run.settings.profiles;
  for (int l = first; l <= last; ++l)
    for (int k = 1; k <= K; ++k) {
      float e = entries[(l - first) * K + k - 1];
      for (int c = from; c <= to; ++c) {
        if (answer_missing(c, j)) continue;
        const double weighted = static_cast<double>(run.gamma[c][k]) * static_cast<double>(run.cell_weights[c]);
        if (cell_level(c, j) == l) {
          const double q = level_probability(c, j, l);
          if (q > EPSILON) e = static_cast<float>(static_cast<double>(e) + weighted * (1.0 / q - 1.0));
        } else {
          e = static_cast<float>(static_cast<double>(e) - weighted);
        }
      }
      entries[(l - first) * K + k - 1] = e;
    }
}

void level_shares(int j, int first, int last, int from, int to, double* num) {
  const int K = run.settings.profiles;
  for (int l = first; l <= last; ++l)
    for (int k = 1; k <= K; ++k) {
      double n = num[(l - first) * K + k - 1];
      for (int c = from; c <= to; ++c) {
        if (answer_missing(c, j) || cell_level(c, j) != l) continue;
        const double p = answer_probability(c, j);
        if (p > EPSILON)
          n += ((static_cast<double>(run.cell_weights[c]) * score(c, k)) * level_value(k, j, l)) / p;
      }
      num[(l - first) * K + k - 1] = n;
    }
}

// No second table: a line search over these kernels tries one step a pass.
const Kernels PLAIN = {"plain",        nothing_to_load, no_scores_to_load, cell_sum,     score_step,
                       score_gradient, level_values,    level_gradient,    level_shares, nullptr,
                       nullptr};

const Kernels* chosen = nullptr;

}  // namespace

const Kernels& plain_kernels() { return PLAIN; }

const Kernels& kernels() { return chosen ? *chosen : fast_kernels(); }

void use_kernels(const Kernels& k) { chosen = &k; }

}  // namespace fit
