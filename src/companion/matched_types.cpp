// The matched difference of two fits' pure types.
#include "companion/matched_types.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace companion {

namespace {

// True when every type of `a` finds its own type of `b` among the pairs
// `allowed` (K x K, a's type first): a perfect matching by augmenting paths.
bool pairs_everyone(const std::vector<std::vector<char>>& allowed) {
  const size_t K = allowed.size();
  std::vector<int> partner(K, -1);  // partner[m]: the type of `a` that type m of `b` is paired with
  std::vector<char> seen;
  // Finds a type of `b` for type k of `a`, moving earlier pairs where needed.
  auto augment = [&](auto&& self, size_t k) -> bool {
    for (size_t m = 0; m < K; ++m) {
      if (!allowed[k][m] || seen[m]) continue;
      seen[m] = 1;
      if (partner[m] < 0 || self(self, static_cast<size_t>(partner[m]))) {
        partner[m] = static_cast<int>(k);
        return true;
      }
    }
    return false;
  };
  for (size_t k = 0; k < K; ++k) {
    seen.assign(K, 0);
    if (!augment(augment, k)) return false;
  }
  return true;
}

}  // namespace

double matched_type_difference(const TypeProbabilities& a, const TypeProbabilities& b) {
  const size_t K = a.size();
  if (b.size() != K) throw std::invalid_argument("the fits have different numbers of pure types");
  for (size_t k = 0; k < K; ++k) {
    if (a[k].size() != a[0].size() || b[k].size() != a[0].size())
      throw std::invalid_argument("the fits have different variables");
    for (size_t j = 0; j < a[k].size(); ++j)
      if (a[k][j].size() != a[0][j].size() || b[k][j].size() != a[0][j].size())
        throw std::invalid_argument("the fits have different levels");
  }
  if (K == 0) return 0.0;
  std::vector<std::vector<double>> distance(K, std::vector<double>(K, 0.0));
  std::vector<double> values;
  for (size_t k = 0; k < K; ++k)
    for (size_t m = 0; m < K; ++m) {
      double largest = 0.0;
      for (size_t j = 0; j < a[k].size(); ++j)
        for (size_t l = 0; l < a[k][j].size(); ++l) largest = std::max(largest, std::fabs(a[k][j][l] - b[m][j][l]));
      distance[k][m] = largest;
      values.push_back(largest);
    }
  std::sort(values.begin(), values.end());
  values.erase(std::unique(values.begin(), values.end()), values.end());
  // The largest value always pairs everyone; find the smallest that does.
  size_t low = 0, high = values.size() - 1;
  std::vector<std::vector<char>> allowed(K, std::vector<char>(K, 0));
  while (low < high) {
    const size_t middle = low + (high - low) / 2;
    for (size_t k = 0; k < K; ++k)
      for (size_t m = 0; m < K; ++m) allowed[k][m] = distance[k][m] <= values[middle];
    if (pairs_everyone(allowed))
      high = middle;
    else
      low = middle + 1;
  }
  return values[low];
}

}  // namespace companion
