// Pure types that ended identical, grouped for the warnings of qum and of
// qum-report.
#include <string>
#include <vector>

#include "model/model.h"

// Groups the numbers 1..K in one pass: each number not yet taken opens a group and collects the
// later ones that match it. A second function words such a group for a message.
std::vector<std::vector<int>> identical_groups(int K, const std::function<bool(int, int)>& same) {
  std::vector<std::vector<int>> groups;
  std::vector<bool> grouped(static_cast<size_t>(K) + 1, false);
  for (int a = 1; a <= K; ++a) {
    if (grouped[static_cast<size_t>(a)]) continue;
    std::vector<int> members = {a};
    // Compared with the first member only, so same must be transitive.
    for (int b = a + 1; b <= K; ++b)
      if (!grouped[static_cast<size_t>(b)] && same(a, b)) {
        grouped[static_cast<size_t>(b)] = true;
        members.push_back(b);
      }
    if (members.size() >= 2) groups.push_back(members);
  }
  return groups;
}

std::string numbers_text(const std::vector<int>& numbers) {
  std::string text;
  for (size_t i = 0; i < numbers.size(); ++i) {
    // The separator precedes each later number: two numbers give "1 and 2".
    if (i > 0) text += i + 1 == numbers.size() ? " and " : ", ";
    text += std::to_string(numbers[i]);
  }
  return text;
}
