// Rows settled to sum to 1 as closely as floats allow.
#include "fit/unit_rows.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

namespace {

double sum_of(const std::vector<float>& row) {
  double s = 0.0;
  for (float x : row) s += static_cast<double>(x);
  return s;
}

// Rows as a division by their double sum leaves them: the sum comes back
// exactly 1 whenever an entry can take the error with a relative change of
// at most 1/1024 and leave none (every entry here is at least 1e-3); no
// entry ever changes by more than that, and at most two change.
TEST(UnitRows, RandomRowsSumToOneWithSmallChanges) {
  std::mt19937 random(7);
  std::uniform_real_distribution<double> share(1e-3, 1.0);
  int exact = 0;
  const int rows = 20000;
  for (int n = 0; n < rows; ++n) {
    std::vector<double> x(2 + n % 7);
    double total = 0.0;
    for (double& v : x) total += v = share(random);
    std::vector<float> row;
    for (double v : x) row.push_back(static_cast<float>(v / total));
    const std::vector<float> before = row;
    const double error_before = std::fabs(1.0 - sum_of(row));
    fit::settle_unit_row(row.data(), static_cast<int>(row.size()));
    EXPECT_LE(std::fabs(1.0 - sum_of(row)), error_before);
    int changed = 0;
    for (size_t m = 0; m < row.size(); ++m) {
      if (row[m] == before[m]) continue;
      ++changed;
      EXPECT_LE(std::fabs(static_cast<double>(row[m]) - before[m]), before[m] / 1024.0);
    }
    EXPECT_LE(changed, 2);
    exact += sum_of(row) == 1.0;
  }
  EXPECT_EQ(exact, rows);
}

// The rows the fit met: a score shrinking towards 0 beside two large ones
// is never the entry that takes the error (it would be pinned at the size
// of the large entries' rounding and could not grow again); a row whose only
// entry large enough cannot take the error keeps it; a row at 1 stands.
TEST(UnitRows, SmallEntriesKeepTheirValues) {
  struct Case {
    std::vector<float> row;
    std::vector<bool> may_change;
  };
  const Case cases[] = {
      {{0.0796697065f, 0.920330286f, 9.7e-9f}, {true, true, false}},
      {{2.3596254e-06f, 3.6563437e-45f, 0.99999764f}, {false, false, true}},
      {{0.25f, 0.75f}, {false, false}},
      {{1.0f, 0.0f, 0.0f}, {false, false, false}},
  };
  for (const Case& c : cases) {
    std::vector<float> row = c.row;
    fit::settle_unit_row(row.data(), static_cast<int>(row.size()));
    for (size_t m = 0; m < row.size(); ++m) {
      if (!c.may_change[m]) {
        EXPECT_EQ(row[m], c.row[m]) << "entry " << m << " of a row of " << row.size();
      }
    }
    EXPECT_LE(std::fabs(1.0 - sum_of(row)), std::fabs(1.0 - sum_of(c.row)));
  }
}

}  // namespace
