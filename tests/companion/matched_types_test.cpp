// The matched difference of two fits' pure types: the pairing of types that
// makes the largest probability difference smallest, checked against every
// pairing tried by hand, and on the cases where pairing each type with its
// nearest goes wrong.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>
#include <stdexcept>

#include "companion/matched_types.h"

namespace {

using companion::matched_type_difference;
using companion::TypeProbabilities;

// [k][j][l]: per type, per variable, the levels' probabilities.
TypeProbabilities types(const std::vector<std::vector<std::vector<double>>>& by_type) { return by_type; }

// Every pairing, tried one by one.
double by_every_pairing(const TypeProbabilities& a, const TypeProbabilities& b) {
  std::vector<size_t> order(a.size());
  std::iota(order.begin(), order.end(), 0);
  double best = INFINITY;
  do {
    double largest = 0.0;
    for (size_t k = 0; k < a.size(); ++k)
      for (size_t j = 0; j < a[k].size(); ++j)
        for (size_t l = 0; l < a[k][j].size(); ++l)
          largest = std::max(largest, std::fabs(a[k][j][l] - b[order[k]][j][l]));
    best = std::min(best, largest);
  } while (std::next_permutation(order.begin(), order.end()));
  return a.empty() ? 0.0 : best;
}

TEST(MatchedTypes, CasesByHand) {
  struct Case {
    const char* name;
    TypeProbabilities a, b;
    double expected;
  };
  const Case cases[] = {
      {"no types", {}, {}, 0.0},
      {"one type", types({{{0.2, 0.8}}}), types({{{0.25, 0.75}}}), 0.05},
      {"the same types numbered otherwise",
       types({{{0.9, 0.1}, {0.3, 0.7}}, {{0.2, 0.8}, {0.6, 0.4}}, {{0.5, 0.5}, {0.1, 0.9}}}),
       types({{{0.5, 0.5}, {0.1, 0.9}}, {{0.9, 0.1}, {0.3, 0.7}}, {{0.2, 0.8}, {0.6, 0.4}}}), 0.0},
      // Type 1 of `a` is nearest to type 1 of `b` (0.01), which leaves type
      // 2 of `a` with type 2 of `b` (0.5); pairing them crosswise costs 0.4.
      {"the nearest pair first would cost more",
       types({{{0.50, 0.50}}, {{0.60, 0.40}}}), types({{{0.51, 0.49}}, {{0.10, 0.90}}}), 0.4},
      // The largest difference decides, not their sum: straight the pairs
      // differ by 0.3 and 0, crosswise by 0.2 and 0.2.
      {"the largest difference decides, not the sum",
       types({{{0.7, 0.3}, {0.5, 0.5}}, {{0.5, 0.5}, {0.5, 0.5}}}),
       types({{{0.4, 0.6}, {0.3, 0.7}}, {{0.5, 0.5}, {0.5, 0.5}}}), 0.2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The inputs have two decimals: their differences are exact to 1e-12.
    EXPECT_NEAR(matched_type_difference(c.a, c.b), c.expected, 1e-12);
    EXPECT_NEAR(matched_type_difference(c.b, c.a), c.expected, 1e-12);
    EXPECT_NEAR(by_every_pairing(c.a, c.b), c.expected, 1e-12);
  }
}

// Random fits of up to 7 types, the second a renumbered copy of the first
// with noise, or drawn on its own: the same figure as trying every pairing.
TEST(MatchedTypes, AgreesWithEveryPairingOnRandomFits) {
  std::mt19937 random(23);
  std::uniform_real_distribution<double> uniform(0.0, 1.0);
  const std::vector<int> levels = {2, 3, 5, 4};
  for (int trial = 0; trial < 300; ++trial) {
    const size_t K = 1 + trial % 7;
    auto draw = [&] {
      TypeProbabilities fit(K);
      for (auto& type : fit)
        for (int L : levels) {
          std::vector<double> row;
          for (int l = 0; l < L; ++l) row.push_back(std::round(uniform(random) * 10000.0) / 10000.0);
          type.push_back(row);
        }
      return fit;
    };
    const TypeProbabilities a = draw();
    TypeProbabilities b = trial % 2 ? draw() : a;
    if (trial % 2 == 0) {
      std::shuffle(b.begin(), b.end(), random);
      for (auto& type : b)
        for (auto& row : type)
          for (double& p : row) p += (uniform(random) - 0.5) * 0.02;
    }
    SCOPED_TRACE(trial);
    EXPECT_DOUBLE_EQ(matched_type_difference(a, b), by_every_pairing(a, b));
  }
}

TEST(MatchedTypes, FitsOfDifferentShapesAreRefused) {
  const TypeProbabilities two = types({{{0.5, 0.5}}, {{0.4, 0.6}}});
  EXPECT_THROW(matched_type_difference(two, types({{{0.5, 0.5}}})), std::invalid_argument);
  EXPECT_THROW(matched_type_difference(two, types({{{0.5, 0.5, 0.0}}, {{0.4, 0.6, 0.0}}})), std::invalid_argument);
  EXPECT_THROW(matched_type_difference(two, types({{{0.5, 0.5}, {1.0}}, {{0.4, 0.6}, {1.0}}})), std::invalid_argument);
}

}  // namespace
