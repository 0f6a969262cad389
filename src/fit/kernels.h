// The arithmetic kernels of the fit: plain loops over the run's tables with
// no console calls, so the update loops keep the screen and keyboard at
// their edges and the kernels can be timed, tested and sped up on their own.
// Every product of two stored floats is formed on the values widened to
// double; every sum runs in double in the order written here.
#pragma once

#include <cstdint>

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

// One fixed-point step of the scores of cell c: fills num and den (1..K) from
// the row as it stands and writes num/den into the row (not yet normalised).
void fixed_point_score_step(int c, double* num, double* den);

// The new value of level l in the fitted probability row (k, j): the share of
// the cells' posterior weight for pure type k that falls on their own level.
float fixed_point_level_value(int k, int j, int l);

// Moves every fitted probability row to start + step * gradient and
// normalises it.
void step_lambda_rows(double*** start, double step);

// Copies levels 1..L(j) of every probability row between a double table and
// the float table `lambda`.
void copy_lambda_to(double*** table);
void copy_lambda_from(double*** table);

}  // namespace fit
