// What the companions need to choose K from finished runs: the marginal
// likelihood of a run (companion/marginal.h) built from the study's cells and
// the run's result files, the free parameters it counts, and the choice of
// K by the lowest BIC on it, said in words with its warnings.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "companion/finished_run.h"
#include "companion/marginal.h"
#include "study/study.h"

namespace companion {

// The marginal likelihood's input from a finished run of `study` (read with
// its data): the cells with their levels (a MISSING code is a missing
// answer, left out of the product), the run's probabilities and scores
// (four decimals, as the files hold them) and the records. A probability
// the file prints as 0.0000 on a level that some record has, for every pure
// type at once, is taken as 0.00005 (the most it can be below the printed
// digits), since no pure type could otherwise give that record.
MarginalInput marginal_input(const study::Study& study, const FinishedRun& run);

// The marginal likelihood of the run, with BIC and AIC on it; the pure
// types (and so alpha) in descending order of their mean score over the
// records, the order qum-report numbers them by.
struct RunMarginal {
  MarginalResult result;
  long long parameters = 0;   // marginal_parameters(K, study::observed_free_levels)
  double aic = 0.0, bic = 0.0;
};
RunMarginal run_marginal(const study::Study& study, const FinishedRun& run);

// alpha as one field: its values with four decimals, separated by blanks.
std::string alpha_text(const std::vector<double>& alpha);

// One K of a sweep, as the choice sees it.
struct KRow {
  int K = 0;
  std::optional<double> bic;      // on the marginal likelihood of the K's best start
  double standard_error = 0.0;    // of the marginal log-likelihood
  int within = 0;                 // starts that replicate the best (qum-sweep: within 0.01, the same types)
  int finished = 0;
};

struct KChoice {
  std::optional<int> K;           // the lowest BIC; none without any
  std::string sentence;           // "K = 3: lowest BIC on the marginal likelihood, best start replicated 7 of 10"
  std::vector<std::string> warnings;
};

// The K with the lowest BIC on the marginal likelihood (of equal ones the
// smaller K), with a warning when it is the smallest or largest K tried,
// when its best start was not replicated, and when the next lowest BIC is
// within two standard errors of it (the values' Monte Carlo error could
// change their order).
KChoice choose_k(const std::vector<KRow>& rows);

}  // namespace companion
