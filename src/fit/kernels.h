// The arithmetic kernels of the fit: the six sums the updates are made of,
// with no console calls, so the update loops keep the screen and the
// keyboard at their edges and the kernels can be timed, tested and sped up
// on their own. Every product of two stored floats is formed on the values
// widened to double; every sum runs in double in the order the definition
// gives. Two implementations exist: the plain one, written straight from
// the definitions over the run's tables, and the fast one, which reads
// copies of the same floats laid out in the order its loops need them. They
// differ in where values are fetched from, never in which values are added
// or in what order, so they give the same bits.
#pragma once

#include <cmath>
#include <cstdint>

#include "base/run_state.h"

namespace fit {

struct Kernels {
  const char* name;
  // Take in the probabilities (`lambda` may have changed) or the scores
  // (`gamma` may have changed).
  void (*load_levels)();
  void (*load_scores)();
  // A missing answer (a MISSING code) takes no part in any of the sums
  // below: a cell's sums run over the variables it answers, a level's sums
  // over the cells that answer its variable.
  //
  // The unweighted log-likelihood of cell c under its current scores: per
  // answered variable log p(c, j), with p below EPSILON taken as EPSILON and
  // p at or above LOG_CEILING (or NaN) adding nothing. Unless `probabilities`
  // is null, p(c, j) is left at [j], j = 1..J (0 where the answer is
  // missing).
  double (*cell_sum)(int c, double* probabilities);
  // num[1..K]: per pure type k, the sum over j of gamma[c][k] x
  // lambda[k][j][l(c, j)] / p(c, j) for the answers with p above EPSILON;
  // `probabilities` holds the p(c, j) cell_sum left for the current row.
  void (*score_step)(int c, const double* probabilities, double* num);
  // grad[1..K]: per pure type k, minus the number of answered variables
  // plus the sum over them of lambda[k][j][l(c, j)] / p(c, j) for the
  // answers with p above EPSILON.
  void (*score_gradient)(int c, double* grad);
  // For level l of variable j, at [k - 1] for every pure type k: den, the
  // sum over the cells in order of t = gamma[c][k] x lambda[k][j][l] /
  // q(c, j, l) (0 where q is at or below EPSILON), and num, the same sum over
  // the cells whose own level is l. The scores must have been taken in.
  void (*level_values)(int j, int l, double* num, double* den);
  // For levels first..last of variable j, at [(l - first) * K + k - 1]: the
  // gradient entry of level l and pure type k, a float rounded after every
  // cell, which adds (gamma x freq) x (1/q - 1) for the cells at level l with
  // q above EPSILON and subtracts gamma x freq for the cells at other levels.
  // The cells from..to are taken in order, each entry going on from the value
  // it holds (0 before cell 1). Each entry takes the same steps whichever
  // levels are asked for with it and however its cells are cut into
  // consecutive ranges, so a variable's levels can be made in several calls
  // and its cells in several calls, one after another. The scores must have
  // been taken in.
  void (*level_gradient)(int j, int first, int last, int from, int to, float* entries);
  // For levels first..last of variable j, at [(l - first) * K + k - 1]: the
  // sum over the cells in order whose own level is l and whose p(c, j) is
  // above EPSILON of ((freq(c) x gamma[c][k]) x lambda[k][j][l]) / p(c, j),
  // the records' expected answers at level l that pure type k accounts for.
  // The cells from..to are added in order to the sums as they stand (0
  // before cell 1), so the cells can be cut into consecutive ranges as the
  // gradient's can. The scores must have been taken in.
  void (*level_shares)(int j, int first, int last, int from, int to, double* num);
  // A second probability table beside the one load_levels takes in, so
  // that a line search can try two steps in one pass over the cells:
  // load_second_levels takes `lambda` in as the second table, and
  // cell_sums(c, which, sums) leaves at sums[0] (when which & 1) the
  // cell_sum of cell c under the first table and at sums[1] (when which &
  // 2) under the second, each the bits cell_sum gives under that table
  // alone. Null where the kernels keep no second table (the plain ones).
  void (*load_second_levels)();
  void (*cell_sums)(int c, int which, double* sums);
};

const Kernels& plain_kernels();
const Kernels& fast_kernels();

// The kernels the updates use: the fast ones unless a test or benchmark
// chose others.
const Kernels& kernels();
void use_kernels(const Kernels& chosen);

// True in a fit whose every fitted set uses EM (and which uses EM at all):
// there the kernels read each cell's scores and each probability row as
// the model the stored floats stand for, the floats divided by their sum
// (see row_shares). A float row divided by its sum is off 1 by a few units
// of its last place, and the log-likelihood follows that error at first
// order, by more than an EM step gains near the maximum; read as shares,
// the likelihood does not depend on a row's sum, so the EM steps' gains
// show however the rows round. Every other fit reads the floats as they
// stand.
inline bool rows_read_as_shares() {
  const RunSettings& s = run.settings;
  return (s.gamma_algorithm == 2 || s.lambda_algorithm == 2) && (!s.fit_gamma || s.gamma_algorithm == 2) &&
         (!s.fit_lambda || s.lambda_algorithm == 2);
}

// out[0..n-1] = x[0..n-1] widened, each divided by the double sum of x[0] +
// ... + x[n-1] in order; a row whose sum is not above EPSILON as it stands.
inline void row_shares(const float* x, int n, double* out) {
  double sum = 0.0;
  for (int m = 0; m < n; ++m) sum += static_cast<double>(x[m]);
  if (sum > EPSILON)
    for (int m = 0; m < n; ++m) out[m] = static_cast<double>(x[m]) / sum;
  else
    for (int m = 0; m < n; ++m) out[m] = static_cast<double>(x[m]);
}

// The sum over m = 0..K-1, in order, of g[m] * v[m] at full precision.
inline double dot(const float* g, const float* v, int K) {
  double p = 0.0;
  for (int m = 0; m < K; ++m) p += static_cast<double>(g[m]) * static_cast<double>(v[m]);
  return p;
}

// Adds the log-likelihood term of an answer probability p to `sum`: a p
// below EPSILON counts as EPSILON and one at or above LOG_CEILING adds
// nothing, so the logarithm's argument is at least EPSILON (a NaN fails the
// ceiling test): the logarithm never meets a domain or pole error.
inline void add_log_term(double& sum, double p) {
  if (p < EPSILON) p = EPSILON;
  if (p < LOG_CEILING) sum += std::log(p);
}

}  // namespace fit
