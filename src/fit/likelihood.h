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

}  // namespace fit
