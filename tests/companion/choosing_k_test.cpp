// The choice of K from a sweep's rows: the lowest BIC on the marginal
// likelihood, said in words, with the warnings a reader of the table needs.
#include <gtest/gtest.h>

#include "companion/choosing_k.h"

namespace {

using companion::KRow;

// Feeds hand-made rows, one per K, to choose_k and compares the chosen K, the sentence and the
// warnings word for word. No model is fitted, so a change of wording in choose_k fails here too.
TEST(ChoosingK, LowestMarginalBicInWordsWithItsWarnings) {
  struct Case {
    const char* name;
    std::vector<KRow> rows;
    std::optional<int> K;
    std::string sentence;
    std::vector<std::string> warnings;
  };
  // The last two numbers of a row are the counts in "replicated 7 of 10". The best start counts
  // itself, so 1 of 5 means not replicated and warns, but only for the chosen K: K = 4 with 1 of
  // 10 stays silent. A K without a value still counts as tried, so K = 3 beside an empty K = 2
  // gets no smallest-K warning.
  const Case cases[] = {
      {"inside the range, replicated",
       {{2, 5010.6, 0.0, 8, 10}, {3, 2829.6, 0.0, 7, 10}, {4, 2971.8, 0.0, 1, 10}},
       3,
       "K = 3: lowest BIC on the marginal likelihood, best start replicated 7 of 10",
       {}},
      {"at the largest K, not replicated",
       {{2, 300.0, 0.0, 5, 5}, {3, 200.0, 0.0, 1, 5}},
       3,
       "K = 3: lowest BIC on the marginal likelihood, best start replicated 1 of 5",
       {"the lowest BIC is at the largest K tried: try larger K",
        "the best start of K = 3 was not replicated: run more starts"}},
      {"at the smallest K",
       {{2, 100.0, 0.0, 3, 3}, {3, 200.0, 0.0, 3, 3}},
       2,
       "K = 2: lowest BIC on the marginal likelihood, best start replicated 3 of 3",
       {"the lowest BIC is at the smallest K tried: try smaller K"}},
      {"a K without a value and a close runner-up",
       {{2, std::nullopt, 0.0, 0, 0}, {3, 1000.0, 0.3, 4, 4}, {4, 1001.0, 0.2, 2, 4}, {5, 1500.0, 0.1, 2, 4}},
       3,
       "K = 3: lowest BIC on the marginal likelihood, best start replicated 4 of 4",
       {"the BIC of K = 4 is within two standard errors of K = 3's"}},
      {"no values", {{2, std::nullopt, 0.0, 0, 0}}, std::nullopt, "No K chosen: no K has a marginal likelihood.", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const companion::KChoice choice = companion::choose_k(c.rows);
    EXPECT_EQ(choice.K, c.K);
    EXPECT_EQ(choice.sentence, c.sentence);
    // Compared as whole lists, so the order of warnings matters and an unexpected one fails.
    EXPECT_EQ(choice.warnings, c.warnings);
  }
}

}  // namespace
