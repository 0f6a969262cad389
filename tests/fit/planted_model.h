// Data drawn from a planted model, for the fitting tests and the benchmark's
// problems: K pure types over J internal variables of three levels, each
// type favouring one level of every variable, and records whose scores lean
// mostly on one type. A small fixed generator keeps the data the same on
// every machine and in every build a benchmark compares, so its stream is
// never changed. (The marginal likelihood's tests draw scores from a
// Dirichlet with companion/planted_memberships.h instead: Gamma draws at
// small shapes need uniforms finer than this generator's 24 bits.)
#pragma once

#include <cmath>
#include <cstdint>
#include <map>
#include <vector>

#include "support/draws.h"

namespace fit_testing {

class SeededGenerator {
 public:
  explicit SeededGenerator(uint32_t seed) : state_(seed) {}
  // Uniform in [0, 1).
  double next() {
    state_ = state_ * 1664525u + 1013904223u;
    return (state_ >> 8) / 16777216.0;
  }
  // Index drawn from the weights w[0..n-1] (summing to 1).
  int pick(const std::vector<double>& w) { return testing_support::pick_by_weights(next(), w); }

 private:
  uint32_t state_;
};

// A draw from Beta(0.5, 2) as G1 / (G1 + G2) with G1 ~ Gamma(0.5) (half a
// squared standard normal) and G2 ~ Gamma(2) (the sum of two exponentials).
inline double beta_half_two(SeededGenerator& random) {
  const double u1 = 1.0 - random.next(), u2 = random.next();
  const double z = std::sqrt(-2.0 * std::log(u1)) * std::cos(6.283185307179586 * u2);
  const double g1 = 0.5 * z * z;
  const double g2 = -std::log(1.0 - random.next()) - std::log(1.0 - random.next());
  return g1 / (g1 + g2);
}

struct PlantedModel {
  int K = 0;
  int J = 0;
  int levels = 3;
  std::vector<std::vector<std::vector<double>>> lambda;  // [k][j][l], 0-based
  std::map<std::vector<int>, float> cells;              // 1-based levels -> frequency

  // With `remove_answers`, each record loses each of its answers with a
  // chance of its own, drawn from Beta(0.5, 2) (about 20% of the answers in
  // all, most records losing few and some many), whatever its answers and
  // its type; a lost answer is level 0.
  PlantedModel(int pure_types, int variables, int records, uint32_t seed, bool remove_answers = false)
      : K(pure_types), J(variables) {
    lambda.assign(K, std::vector<std::vector<double>>(J, std::vector<double>(levels, 0.1)));
    for (int k = 0; k < K; ++k)
      for (int j = 0; j < J; ++j) lambda[k][j][(k + j) % levels] = 0.8;
    SeededGenerator random(seed);
    for (int r = 0; r < records; ++r) {
      // Scores: 0.85 on one type, the rest shared.
      int main_type = static_cast<int>(random.next() * K) % K;
      std::vector<double> scores(K, K > 1 ? 0.15 / (K - 1) : 0.0);
      scores[main_type] = K > 1 ? 0.85 : 1.0;
      std::vector<int> answers(J);
      for (int j = 0; j < J; ++j) answers[j] = random.pick(lambda[random.pick(scores)][j]) + 1;
      if (remove_answers) {
        const double share = beta_half_two(random);
        for (int& answer : answers)
          if (random.next() < share) answer = 0;
      }
      cells[answers] += 1.0f;
    }
  }
};

}  // namespace fit_testing
