// Data drawn from the model the marginal likelihood assumes, for its tests
// and benchmark: every record's scores drawn from Dirichlet(alpha), each
// answer from one pure type drawn by those scores, the types' probabilities
// planted. A small fixed generator keeps the data the same on every machine;
// its uniforms have 53 bits, as Gamma draws at small shapes need (the
// fitting tests' fit/planted_model.h has a coarser generator of its own,
// whose stream its tests and the benchmark's problems rest on).
#pragma once

#include <cmath>
#include <cstdint>
#include <map>
#include <vector>

#include "companion/marginal.h"
#include "support/draws.h"

namespace marginal_testing {

class Draws {
 public:
  explicit Draws(uint64_t seed) : state_(seed * 0x9E3779B97F4A7C15ull + 1) {}
  double uniform() {  // in (0, 1)
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    return (static_cast<double>(z >> 11) + 0.5) / 9007199254740992.0;
  }
  double gamma(double a) {  // Gamma(a, 1), Marsaglia and Tsang
    if (a < 1.0) return gamma(a + 1.0) * std::pow(uniform(), 1.0 / a);
    const double d = a - 1.0 / 3.0, c = 1.0 / std::sqrt(9.0 * d);
    for (;;) {
      const double x = std::sqrt(-2.0 * std::log(uniform())) * std::cos(6.283185307179586 * uniform());
      double v = 1.0 + c * x;
      if (v <= 0.0) continue;
      v = v * v * v;
      if (std::log(uniform()) < 0.5 * x * x + d - d * v + d * std::log(v)) return d * v;
    }
  }
  int pick(const std::vector<double>& w) { return testing_support::pick_by_weights(uniform(), w); }

 private:
  uint64_t state_;
};

struct Design {
  int K;
  int records;
  int items;
  int min_levels, max_levels;
  double alpha;          // every alpha_k
  double missing = 0.0;  // share of answers left out, at random
  uint64_t seed = 1;
};

struct Planted {
  std::vector<int> levels;
  std::vector<std::vector<std::vector<double>>> lambda;  // [k][j][l]
  std::vector<std::vector<int>> records;                 // answers 0.., or companion::MISSING_ANSWER
  std::vector<std::vector<double>> scores;               // each record's drawn scores
};

// Each pure type favours its own level of every item (a level drawn per
// type and item), with 0.5 of the probability on it and the rest spread.
inline Planted plant(const Design& d) {
  Draws draws(d.seed);
  Planted p;
  for (int j = 0; j < d.items; ++j)
    p.levels.push_back(d.min_levels + static_cast<int>(draws.uniform() * (d.max_levels - d.min_levels + 1)));
  p.lambda.assign(d.K, std::vector<std::vector<double>>(d.items));
  for (int k = 0; k < d.K; ++k)
    for (int j = 0; j < d.items; ++j) {
      const int L = p.levels[j];
      std::vector<double> row(L);
      double sum = 0.0;
      for (int l = 0; l < L; ++l) sum += row[l] = 0.2 + draws.uniform();
      for (int l = 0; l < L; ++l) row[l] = 0.5 * row[l] / sum;
      row[static_cast<int>(draws.uniform() * L) % L] += 0.5;
      p.lambda[k][j] = row;
    }
  for (int r = 0; r < d.records; ++r) {
    std::vector<double> g(d.K);
    double sum = 0.0;
    for (int k = 0; k < d.K; ++k) sum += g[k] = draws.gamma(d.alpha);
    for (double& v : g) v /= sum;
    std::vector<int> answers(d.items);
    for (int j = 0; j < d.items; ++j) {
      const int type = draws.pick(g);
      answers[j] = draws.pick(p.lambda[type][j]);
      if (draws.uniform() < d.missing) answers[j] = companion::MISSING_ANSWER;
    }
    p.records.push_back(answers);
    p.scores.push_back(g);
  }
  return p;
}

// The records packed into cells, with the planted probabilities (as floats)
// and no scores.
inline companion::MarginalInput marginal_input(const Planted& p, int K) {
  companion::MarginalInput in;
  in.K = K;
  in.levels = p.levels;
  std::map<std::vector<int>, double> cells;
  for (const auto& r : p.records) cells[r] += 1.0;
  for (const auto& [answers, freq] : cells) {
    in.frequencies.push_back(freq);
    in.answers.insert(in.answers.end(), answers.begin(), answers.end());
  }
  in.lambda.assign(K, {});
  for (int k = 0; k < K; ++k)
    for (const auto& row : p.lambda[k]) in.lambda[k].push_back(std::vector<float>(row.begin(), row.end()));
  in.records = static_cast<double>(p.records.size());
  return in;
}

}  // namespace marginal_testing
