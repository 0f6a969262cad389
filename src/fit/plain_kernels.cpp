// The kernels written straight from their definitions: every probability is
// formed from `gamma` and `lambda` where it is used, one pure type at a
// time. They are the reference the fast kernels are held to.
#include <cmath>

#include "base/run_state.h"
#include "fit/kernels.h"

namespace fit {
namespace {

int cell_level(int c, int j) { return static_cast<int>(run.cell_codes[c][j]) - run.level_min[j] + 1; }

// The probability of level l of variable j under the scores of cell c.
double level_probability(int c, int j, int l) {
  const int K = run.settings.profiles;
  double p = 0.0;
  for (int m = 1; m <= K; ++m) p += static_cast<double>(run.gamma[c][m]) * static_cast<double>(run.lambda[m][j][l]);
  return p;
}

double answer_probability(int c, int j) { return level_probability(c, j, cell_level(c, j)); }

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
      const double v = run.lambda[k][j][cell_level(c, j)];
      if (p > EPSILON) num[k] += static_cast<double>(run.gamma[c][k]) * v / p;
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
      const double p = answer_probability(c, j);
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
          n += ((static_cast<double>(run.cell_weights[c]) * static_cast<double>(run.gamma[c][k])) *
                static_cast<double>(run.lambda[k][j][l])) /
               p;
      }
      num[(l - first) * K + k - 1] = n;
    }
}

const Kernels PLAIN = {"plain",        nothing_to_load, no_scores_to_load, cell_sum,    score_step,
                       score_gradient, level_values,    level_gradient,    level_shares};

const Kernels* chosen = nullptr;

}  // namespace

const Kernels& plain_kernels() { return PLAIN; }

const Kernels& kernels() { return chosen ? *chosen : fast_kernels(); }

void use_kernels(const Kernels& k) { chosen = &k; }

}  // namespace fit
