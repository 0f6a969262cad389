// The marginal likelihood of a fit, the companions' criterion for choosing K:
// the fitted pure type probabilities held, every record's scores drawn from
// one Dirichlet distribution over the simplex instead of fitted one by one,
// and that distribution's parameters alpha fitted to the data.
//
//   l_m(alpha) = sum over cells c of freq(c) x ln E[ f_c(g) ],  g ~ Dirichlet(alpha),
//   f_c(g)     = prod over the answered internal variables j of sum_k g_k lambda[k][j][l(c, j)].
//
// The expectation is summed exactly over every answer's pure type, alpha
// fitted by Newton's method; a study too large for the exact sum is refused
// (the sampled estimate, kept for comparison, cannot hold its error there).
// The README ("Choosing K") gives every step so that the value can be
// recomputed elsewhere. qum itself never computes it.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <vector>

namespace companion {

// An answer left out of the product (a missing answer).
inline constexpr int MISSING_ANSWER = -1;

struct MarginalInput {
  int K = 0;                                            // pure types
  std::vector<int> levels;                              // levels of internal variable j = 0..J-1
  std::vector<double> frequencies;                      // records in cell c = 0..C-1
  std::vector<int> answers;                             // cell c, variable j at c*J + j: 0..levels[j]-1 or MISSING_ANSWER
  std::vector<std::vector<std::vector<float>>> lambda;  // [k][j][l], the fitted probabilities
  std::vector<float> scores;                            // fitted scores, cell c at c*K + k; empty: none
  double records = 0.0;                                 // n, the records the fit saw
};

// How E[f_c] is computed: the exact sum (the companions' criterion; a study
// where it is too large is refused with MarginalTooLarge), or importance
// sampling (for tests and benchmarks: its error cannot be held at larger K).
enum class MarginalMethod { Exact, Sampled };

struct MarginalOptions {
  MarginalMethod method = MarginalMethod::Exact;
  uint64_t seed = 1;                     // of the points
  double target_standard_error = 0.2;    // the points per cell are chosen to reach it
  int pilot_points = 256;                // per cell, for the fit of alpha and the choice of the points
  int min_points = 64;                   // per cell in the final estimate
  int max_points = 1 << 16;              // per cell in the final estimate
  int stages = 12;                       // sampled: at most this many rounds of proposals rebuilt around the fitted alpha
  int alpha_iteration_limit = 2000;      // iterations of alpha's fit (per stage when sampled)
  double alpha_tolerance = 1e-7;         // exact: Newton's predicted gain; sampled: EM's largest relative move
};

// The value of l_m at one alpha, with its Monte Carlo standard error.
struct MarginalEstimate {
  double log_likelihood = 0.0;
  double standard_error = 0.0;
  long long points = 0;                  // points drawn for the value
  bool exact = false;                    // the exact sum: no error
};

struct MarginalResult {
  double log_likelihood = 0.0;           // l_m at alpha
  double standard_error = 0.0;
  std::vector<double> alpha;             // [k]
  int alpha_iterations = 0;              // EM iterations, all stages
  bool alpha_converged = false;          // the last stage met the tolerance
  long long points = 0;                  // points of the final estimate
  bool exact = false;                    // the exact sum (standard error 0), not sampled
  double seconds = 0.0;                  // wall time of the whole computation
};

// A fault of the input (sizes that do not agree, a probability row that is
// not one, a cell that no pure type can give).
struct MarginalInputError : std::invalid_argument {
  using std::invalid_argument::invalid_argument;
};

// A study whose exact sum is too large (more than 64 pure types, too many
// count vectors or cells): the message names the sizes and the limits.
struct MarginalTooLarge : MarginalInputError {
  using MarginalInputError::MarginalInputError;
};

// Fits alpha and estimates l_m there. Runs on every CPU the process may use;
// the result has the same bits on one CPU and on all.
MarginalResult marginal_likelihood(const MarginalInput& input, const MarginalOptions& options = {});

// l_m at a given alpha (no fit), with the final estimate's points rule.
MarginalEstimate marginal_log_likelihood_at(const MarginalInput& input, const std::vector<double>& alpha,
                                            const MarginalOptions& options = {});

// The plain reference: for every cell, `points` scores drawn from
// Dirichlet(alpha) itself, f_c averaged. Slow and obvious; the fast estimate
// must agree with it within their errors.
MarginalEstimate marginal_log_likelihood_plain(const MarginalInput& input, const std::vector<double>& alpha,
                                               int points, uint64_t seed);

// The free parameters the marginal BIC counts: K x sum over the internal
// variables of (observed levels - 1) probabilities, plus the Dirichlet's K
// (none for K = 1, where every score is 1).
long long marginal_parameters(int K, long long free_levels);

// -2 l + 2 p and -2 l + p ln(n).
double information_criterion_aic(double log_likelihood, long long parameters);
double information_criterion_bic(double log_likelihood, long long parameters, double records);

}  // namespace companion
