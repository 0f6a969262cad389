// SQUAREM extrapolation of the EM outer iterations (ACCELERATE): every
// second outer iteration, from the model before the pair (x0), after its
// first (x1) and after its second (x2), a point further along the path the
// two steps took is tried, and kept only when its log-likelihood is at least
// that of x1, so the fit never falls from one outer iteration to the next;
// otherwise x2 stands. The README gives the arithmetic.
#pragma once

#include <vector>

namespace fit {

class Squarem {
 public:
  // Around the updates of each outer iteration, in the driver's order.
  void before_outer_iteration();
  void after_outer_iteration();

 private:
  void extrapolate();

  bool second_ = false;       // the next outer iteration is the pair's second
  double step_limit_ = 1.0;   // the largest step length a trial may take
  double first_value_ = 0.0;  // the log-likelihood after the pair's first outer iteration
  std::vector<float> x0_, x1_, x2_;
};

}  // namespace fit
