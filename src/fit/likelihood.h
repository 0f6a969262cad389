// The log-likelihood with an early stop, for line searches that only need
// to know whether a trial beats the best so far.
#pragma once

#include <vector>

namespace fit {

// What bounds the terms the cells not yet summed can add. The scores and
// frequencies must not change between load() and the last use.
struct LikelihoodBound {
  double largest_score_sum = 0.0;    // of the magnitudes of a cell's scores
  std::vector<double> weight_after;  // [c]: the frequencies of cells c+1..C
  bool usable = false;               // every frequency at least 0
  void load();
  double largest_term() const;
};

// compute_log_likelihood, or, as soon as the cells summed so far show that
// the total cannot come within EPSILON of `must_beat`, an upper bound of it
// that lies more than EPSILON below `must_beat` (also stored, rounded, in
// log_likelihood).
double log_likelihood_unless_below(double must_beat, const LikelihoodBound& bound);

// Two trials of a line search in one pass over the cells, for kernels that
// keep a second probability table (two_trials_in_one_pass()): the first
// trial is `lambda` as it stands at the call, the second the `lambda` that
// stood at take_second_trial. Each value is the one
// log_likelihood_unless_below(must_beat, bound) gives under its table alone,
// bit for bit, and each trial stops on its own; nothing is stored.
struct TrialValues {
  double first, second;
};
bool two_trials_in_one_pass();
// For tests and benchmarks: false makes every line search try one step a
// pass, as over kernels without a second table.
void set_trial_pairs_for_testing(bool on);
void take_second_trial(const LikelihoodBound& bound, double* second_term);
TrialValues two_log_likelihoods_unless_below(double must_beat, double second_term, const LikelihoodBound& bound);

}  // namespace fit
