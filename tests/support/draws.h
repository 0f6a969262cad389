// What the tests' planted-data generators share: an index drawn by weights
// from one uniform number.
#pragma once

#include <vector>

namespace testing_support {

// The index of the weight that `u` (in [0, 1)) falls into when the weights
// (summing to 1) are laid end to end; the last index takes what rounding of
// the sum leaves over.
inline int pick_by_weights(double u, const std::vector<double>& w) {
  for (size_t i = 0; i + 1 < w.size(); ++i) {
    if (u < w[i]) return static_cast<int>(i);
    u -= w[i];
  }
  return static_cast<int>(w.size()) - 1;
}

}  // namespace testing_support
