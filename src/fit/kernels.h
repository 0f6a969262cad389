// The arithmetic kernels of the fit: plain loops over the run's tables with
// no console calls, so the update loops keep the screen and keyboard at
// their edges and the kernels can be timed, tested and sped up on their own.
// Every product of two stored floats is formed on the values widened to
// double; every sum runs in double in the order written here. The fast
// tables below hold copies of the same floats in the order the hot loops
// read them; they change where values are fetched from, never which values
// are added or in what order.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "driver/run_state.h"

namespace fit {

// The level (1..L(j)) of cell c on model variable j.
inline int cell_level(int c, int j) {
  return static_cast<int>(run.cell_codes[c][j]) - static_cast<int>(run.level_min[j]) + 1;
}

// Probability of level l of internal variable j under the scores of cell c:
// the sum over the pure types, in order, of gamma * lambda.
inline double level_probability(int c, int j, int l) {
  const int K = run.settings.profiles;
  const float* g = run.gamma[c];
  double p = 0.0;
  for (int m = 1; m <= K; ++m) p += static_cast<double>(g[m]) * static_cast<double>(run.lambda[m][j][l]);
  return p;
}

// Probability of the answer cell c gives on internal variable j.
inline double answer_probability(int c, int j) { return level_probability(c, j, cell_level(c, j)); }

// The sum over m = 0..K-1, in order, of g[m] * v[m] at full precision.
inline double dot(const float* g, const float* v, int K) {
  double p = 0.0;
  for (int m = 0; m < K; ++m) p += static_cast<double>(g[m]) * static_cast<double>(v[m]);
  return p;
}

// lambda transposed: the K probabilities of level l of variable j side by
// side, pure type k at offset k - 1. Loaded from `lambda` whenever it may
// have changed.
class LevelRows {
 public:
  void load();
  const float* row(int j, int l) const { return values_.data() + (static_cast<size_t>(first_[j]) + l - 1) * K_; }
  // The row of the level that code `code` stands for on variable j.
  const float* row_of_code(int j, int code) const {
    return values_.data() + static_cast<ptrdiff_t>(code_base_[j] + code) * K_;
  }
  int variables() const { return J_; }
  int pure_types() const { return K_; }
  int levels() const { return static_cast<int>(values_.size()) / (K_ > 0 ? K_ : 1); }

 private:
  std::vector<float> values_;
  std::vector<int> first_;      // [j]: index of level 1 of variable j
  std::vector<int> code_base_;  // [j]: first_[j] - level_min[j]
  int K_ = 0;
  int J_ = 0;
};

// Unweighted log-likelihood of the cell with score row g (entries 1..K) and
// code row `codes`, as cell_log_likelihood computes it. A probability below
// EPSILON counts as EPSILON and one at or above LOG_CEILING adds nothing, so
// the logarithm's argument is at least EPSILON (a NaN fails the ceiling
// test): it is never zero or negative, the math error hook cannot be reached
// and the library logarithm is called directly, on any thread.
inline double cell_sum(const LevelRows& rows, const float* g, const int8_t* codes) {
  const int J = rows.variables();
  const int K = rows.pure_types();
  double sum = 0.0;
  for (int j = 1; j <= J; ++j) {
    double p = dot(g + 1, rows.row_of_code(j, codes[j]), K);
    if (p < EPSILON) p = EPSILON;
    if (p < LOG_CEILING) sum += std::log(p);
  }
  return sum;
}

// The score rows copied into one block, row c at offset c * K (pure type k
// at offset k - 1), and each entry times its cell's frequency.
class ScoreRows {
 public:
  void load(bool with_weights);
  const float* row(int c) const { return scores_.data() + static_cast<size_t>(c) * K_; }
  const double* weighted(int c) const { return weighted_.data() + static_cast<size_t>(c) * K_; }

 private:
  std::vector<float> scores_;
  std::vector<double> weighted_;
  int K_ = 0;
};

// Moves every fitted probability row to start + step * gradient and
// normalises it.
void step_lambda_rows(double*** start, double step);

// Copies levels 1..L(j) of every probability row between a double table and
// the float table `lambda`.
void copy_lambda_to(double*** table);
void copy_lambda_from(double*** table);

}  // namespace fit
