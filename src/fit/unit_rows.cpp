/*
 * Nudges the sum of a row of floats toward 1 by putting the whole remaining error into a single
 * entry, in at most two rounds.
 */
#include "fit/unit_rows.h"

#include <cmath>

namespace fit {

void settle_unit_row(float* row, int n) {
  for (int round = 0; round < 2; ++round) {
    double sum = 0.0;
    for (int m = 0; m < n; ++m) sum += static_cast<double>(row[m]);
    const double r = 1.0 - sum;
    if (r == 0.0 || !std::isfinite(r)) return;
    int at = -1;
    double left = std::fabs(r);
    float to = 0.0f;
    for (int m = 0; m < n; ++m) {
      // An entry this large changes by at most about 1/1024 of itself; zero and negative entries
      // never qualify.
      if (!(static_cast<double>(row[m]) >= 1024.0 * std::fabs(r))) continue;
      const float moved = static_cast<float>(static_cast<double>(row[m]) + r);
      const double rest = std::fabs(r - (static_cast<double>(moved) - static_cast<double>(row[m])));
      if (rest < left || (rest == left && at >= 0 && row[m] > row[at])) {
        at = m;
        left = rest;
        to = moved;
      }
    }
    if (at < 0) return;
    row[at] = to;
  }
}

}  // namespace fit
