// The kernels over all their units, and their floors (see kernel_floors.h).
// A floor forms every product and quotient its kernel's definition names, in
// double from the floats, with none of the kernel's tests (a probability at
// or below EPSILON, a logarithm's ceiling) and none of its bookkeeping.
#include "kernel_floors.h"

#include <cmath>
#include <vector>

#include "base/run_state.h"
#include "fit/kernels.h"

namespace bench {
namespace {

// p(c, j) of every cell under the current scores, at c * (J + 1) + j, as
// cell_sum leaves them: what the score step reads.
std::vector<double> answer_probabilities;

double wide(float x) { return static_cast<double>(x); }

void take_in_levels(const PlantedProblem&) { fit::kernels().load_levels(); }

void take_in_both(const PlantedProblem&) {
  fit::kernels().load_levels();
  fit::kernels().load_scores();
}

void take_in_probabilities(const PlantedProblem& p) {
  const int J = p.shape().items;
  fit::kernels().load_levels();
  answer_probabilities.assign(static_cast<size_t>(p.cells() + 1) * (J + 1), 0.0);
  for (int c = 1; c <= p.cells(); ++c)
    fit::kernels().cell_sum(c, answer_probabilities.data() + static_cast<size_t>(c) * (J + 1));
}

// ---- the kernels over all their units ---------------------------------------

double cell_sum_pass(const PlantedProblem& p) {
  double sink = 0.0;
  for (int c = 1; c <= p.cells(); ++c) sink += fit::kernels().cell_sum(c, nullptr);
  return sink;
}

double score_step_pass(const PlantedProblem& p) {
  const int J = p.shape().items;
  std::vector<double> num(p.shape().K + 1);
  double sink = 0.0;
  for (int c = 1; c <= p.cells(); ++c) {
    fit::kernels().score_step(c, answer_probabilities.data() + static_cast<size_t>(c) * (J + 1), num.data());
    sink += num[1];
  }
  return sink;
}

double score_gradient_pass(const PlantedProblem& p) {
  std::vector<double> grad(p.shape().K + 1);
  double sink = 0.0;
  for (int c = 1; c <= p.cells(); ++c) {
    fit::kernels().score_gradient(c, grad.data());
    sink += grad[1];
  }
  return sink;
}

double level_values_pass(const PlantedProblem& p) {
  std::vector<double> num(p.shape().K), den(p.shape().K);
  double sink = 0.0;
  for (int j = 1; j <= p.shape().items; ++j)
    for (int l = 1; l <= p.levels()[j]; ++l) {
      fit::kernels().level_values(j, l, num.data(), den.data());
      sink += num[0] + den[0];
    }
  return sink;
}

double level_gradient_pass(const PlantedProblem& p) {
  std::vector<float> entries;
  double sink = 0.0;
  for (int j = 1; j <= p.shape().items; ++j) {
    entries.assign(static_cast<size_t>(p.levels()[j]) * p.shape().K, 0.0f);
    fit::kernels().level_gradient(j, 1, p.levels()[j], 1, p.cells(), entries.data());
    sink += entries[0];
  }
  return sink;
}

// ---- the floors -----------------------------------------------------------

// Per cell and variable: p, a K-term dot product, and its logarithm.
double cell_sum_floor(const PlantedProblem& p) {
  const int C = p.cells(), J = p.shape().items, K = p.shape().K;
  double total = 0.0;
  for (int c = 0; c < C; ++c) {
    const float* g = p.flat_scores.data() + c * K;
    for (int j = 0; j < J; ++j) {
      const float* v = p.flat_levels.data() + p.flat_answer[c * J + j];
      double q = 0.0;
      for (int k = 0; k < K; ++k) q += wide(g[k]) * wide(v[k]);
      total += std::log(q);
    }
  }
  return total;
}

// Per cell, variable and pure type: score x probability / p(c, j), summed.
double score_step_floor(const PlantedProblem& p) {
  const int C = p.cells(), J = p.shape().items, K = p.shape().K;
  std::vector<double> num(K);
  double sink = 0.0;
  for (int c = 0; c < C; ++c) {
    const float* g = p.flat_scores.data() + c * K;
    const double* q = answer_probabilities.data() + static_cast<size_t>(c + 1) * (J + 1) + 1;
    for (int k = 0; k < K; ++k) num[k] = 0.0;
    for (int j = 0; j < J; ++j) {
      const float* v = p.flat_levels.data() + p.flat_answer[c * J + j];
      for (int k = 0; k < K; ++k) num[k] += wide(g[k]) * wide(v[k]) / q[j];
    }
    sink += num[0];
  }
  return sink;
}

// Per cell and variable: p, then per pure type probability / p, summed.
double score_gradient_floor(const PlantedProblem& p) {
  const int C = p.cells(), J = p.shape().items, K = p.shape().K;
  std::vector<double> grad(K);
  double sink = 0.0;
  for (int c = 0; c < C; ++c) {
    const float* g = p.flat_scores.data() + c * K;
    for (int k = 0; k < K; ++k) grad[k] = -J;
    for (int j = 0; j < J; ++j) {
      const float* v = p.flat_levels.data() + p.flat_answer[c * J + j];
      double q = 0.0;
      for (int k = 0; k < K; ++k) q += wide(g[k]) * wide(v[k]);
      for (int k = 0; k < K; ++k) grad[k] += wide(v[k]) / q;
    }
    sink += grad[0];
  }
  return sink;
}

// Per variable, level and cell: q, then per pure type score x probability /
// q, summed into den and, at the cell's own level, into num.
double level_values_floor(const PlantedProblem& p) {
  const int C = p.cells(), J = p.shape().items, K = p.shape().K;
  std::vector<double> num(K), den(K);
  double sink = 0.0;
  for (int j = 1; j <= J; ++j)
    for (int l = 1; l <= p.levels()[j]; ++l) {
      const int row = (p.flat_first[j] + l - 1) * K;
      const float* v = p.flat_levels.data() + row;
      for (int k = 0; k < K; ++k) num[k] = den[k] = 0.0;
      for (int c = 0; c < C; ++c) {
        const float* g = p.flat_scores.data() + c * K;
        double q = 0.0;
        for (int k = 0; k < K; ++k) q += wide(g[k]) * wide(v[k]);
        const bool own = p.flat_answer[c * J + j - 1] == row;
        for (int k = 0; k < K; ++k) {
          const double t = wide(g[k]) * wide(v[k]) / q;
          den[k] += t;
          if (own) num[k] += t;
        }
      }
      sink += num[0] + den[0];
    }
  return sink;
}

// Per variable and cell: score x frequency per pure type, q and 1/q - 1 at
// the cell's own level, and one float entry per level and pure type.
double level_gradient_floor(const PlantedProblem& p) {
  const int C = p.cells(), J = p.shape().items, K = p.shape().K;
  std::vector<double> weighted(K);
  std::vector<float> entries;
  double sink = 0.0;
  for (int j = 1; j <= J; ++j) {
    const int L = p.levels()[j];
    entries.assign(static_cast<size_t>(L) * K, 0.0f);
    for (int c = 0; c < C; ++c) {
      const float* g = p.flat_scores.data() + c * K;
      for (int k = 0; k < K; ++k) weighted[k] = wide(g[k]) * wide(p.flat_weights[c]);
      const int own = p.flat_answer[c * J + j - 1] / K - p.flat_first[j] + 1;
      for (int l = 1; l <= L; ++l) {
        float* e = entries.data() + (l - 1) * K;
        if (l == own) {
          const float* v = p.flat_levels.data() + (p.flat_first[j] + l - 1) * K;
          double q = 0.0;
          for (int k = 0; k < K; ++k) q += wide(g[k]) * wide(v[k]);
          const double factor = 1.0 / q - 1.0;
          for (int k = 0; k < K; ++k) e[k] = static_cast<float>(wide(e[k]) + weighted[k] * factor);
        } else {
          for (int k = 0; k < K; ++k) e[k] = static_cast<float>(wide(e[k]) - weighted[k]);
        }
      }
    }
    sink += entries[0];
  }
  return sink;
}

}  // namespace

const std::vector<KernelFloor>& kernel_floors() {
  static const std::vector<KernelFloor> all = {
      {"cell_sum", "cell x variable", take_in_levels, cell_sum_pass, cell_sum_floor},
      {"score_step", "cell x variable", take_in_probabilities, score_step_pass, score_step_floor},
      {"score_gradient", "cell x variable", take_in_levels, score_gradient_pass, score_gradient_floor},
      {"level_values", "variable x level x cell", take_in_both, level_values_pass, level_values_floor},
      {"level_gradient", "variable x cell", take_in_both, level_gradient_pass, level_gradient_floor},
  };
  return all;
}

}  // namespace bench
