// The marginal likelihood: the exact sum against an obvious enumeration of
// every answer's pure type and against plain Monte Carlo from the prior, the
// sampled estimate against the exact sum within its stated error, the same
// bits on one thread and on many, alpha recovered from planted data, and
// inputs that are refused.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <string>

#include "companion/marginal.h"
#include "companion/planted_memberships.h"
#include "fit/thread_pool.h"

namespace {

using companion::MarginalInput;
using companion::MarginalMethod;
using companion::MarginalOptions;
using marginal_testing::Design;

// E[f_c] by brute force: every assignment z of the cell's answered items to
// pure types, its probability prod_j lambda[z_j][j][l_j] times
// E[prod_j g_{z_j}] = Gamma(a0) / Gamma(a0 + m) x prod_k Gamma(a_k + n_k) / Gamma(a_k).
double enumerated_log_likelihood(const MarginalInput& in, const std::vector<double>& alpha) {
  const int K = in.K, J = static_cast<int>(in.levels.size());
  double a0 = 0.0;
  for (double a : alpha) a0 += a;
  double total = 0.0;
  for (size_t c = 0; c < in.frequencies.size(); ++c) {
    std::vector<int> items;
    for (int j = 0; j < J; ++j)
      if (in.answers[c * J + j] != companion::MISSING_ANSWER) items.push_back(j);
    const int m = static_cast<int>(items.size());
    std::vector<int> z(m, 0);
    double sum = 0.0;
    for (;;) {
      std::vector<int> n(K, 0);
      double product = 1.0;
      for (int i = 0; i < m; ++i) {
        ++n[z[i]];
        product *= in.lambda[z[i]][items[i]][in.answers[c * J + items[i]]];
      }
      double log_moment = std::lgamma(a0) - std::lgamma(a0 + m);
      for (int k = 0; k < K; ++k) log_moment += std::lgamma(alpha[k] + n[k]) - std::lgamma(alpha[k]);
      sum += product * std::exp(log_moment);
      int i = 0;
      while (i < m && ++z[i] == K) z[i++] = 0;
      if (i == m) break;
    }
    total += in.frequencies[c] * std::log(sum);
  }
  return total;
}

MarginalInput planted_input(const Design& d) { return marginal_input(marginal_testing::plant(d), d.K); }

// Small studies (few items, so that K^m assignments can be listed), with and
// without missing answers and with alpha below and above 1.
struct SmallCase {
  const char* name;
  Design design;
  std::vector<double> alpha;
};

const std::vector<SmallCase> SMALL_CASES = {
    {"two types, concentrated", {2, 200, 7, 2, 4, 0.3, 0.0, 11}, {0.3, 0.5}},
    {"three types, missing answers", {3, 150, 6, 2, 5, 0.7, 0.15, 12}, {0.7, 0.4, 1.2}},
    {"four types, spread", {4, 120, 5, 3, 3, 2.0, 0.0, 13}, {2.0, 1.5, 2.5, 0.8}},
};

TEST(MarginalLikelihood, ExactSumEqualsTheEnumerationAndPlainMonteCarlo) {
  for (const SmallCase& t : SMALL_CASES) {
    SCOPED_TRACE(t.name);
    const MarginalInput in = planted_input(t.design);
    const double enumerated = enumerated_log_likelihood(in, t.alpha);
    const companion::MarginalEstimate exact = companion::marginal_log_likelihood_at(in, t.alpha);
    ASSERT_TRUE(exact.exact);
    EXPECT_EQ(exact.standard_error, 0.0);
    EXPECT_NEAR(exact.log_likelihood, enumerated, 1e-9 * std::fabs(enumerated));
    // The plain reference: scores drawn from the prior itself.
    const companion::MarginalEstimate plain = companion::marginal_log_likelihood_plain(in, t.alpha, 4000, 5);
    EXPECT_GT(plain.standard_error, 0.0);
    EXPECT_LT(plain.standard_error, 0.5);
    EXPECT_NEAR(plain.log_likelihood, enumerated, 4.0 * plain.standard_error);
  }
}

// The sampled estimate is the fallback for studies whose exact sum is too
// large; on a study where both run, it must agree with the exact sum within
// its own standard error, at a given alpha and after fitting alpha.
TEST(MarginalLikelihood, SampledEstimateAgreesWithTheExactSumWithinItsError) {
  const MarginalInput in = planted_input({3, 800, 12, 2, 4, 0.5, 0.1, 21});
  MarginalOptions sampled;
  sampled.method = MarginalMethod::Sampled;
  const std::vector<double> alpha = {0.5, 0.6, 0.4};
  const companion::MarginalEstimate exact = companion::marginal_log_likelihood_at(in, alpha);
  const companion::MarginalEstimate estimate = companion::marginal_log_likelihood_at(in, alpha, sampled);
  ASSERT_FALSE(estimate.exact);
  EXPECT_GT(estimate.points, 0);
  EXPECT_LT(estimate.standard_error, 0.5);
  EXPECT_NEAR(estimate.log_likelihood, exact.log_likelihood, 4.0 * estimate.standard_error);

  const companion::MarginalResult fitted = companion::marginal_likelihood(in, sampled);
  const companion::MarginalResult best = companion::marginal_likelihood(in);
  ASSERT_TRUE(best.exact);
  const double at_sampled_alpha = companion::marginal_log_likelihood_at(in, fitted.alpha).log_likelihood;
  // The sampled fit of alpha lands near the exact maximum, and its value
  // estimates the exact value at its own alpha.
  EXPECT_GT(at_sampled_alpha, best.log_likelihood - 1.0);
  EXPECT_NEAR(fitted.log_likelihood, at_sampled_alpha, 4.0 * fitted.standard_error + 1e-9);
}

// Data drawn from the model with alpha planted: the fitted alpha comes back
// near the planted one, the fit is a maximum (no nearby alpha gives more),
// and fitting from the fitted scores or from no scores ends at the same point.
TEST(MarginalLikelihood, PlantedAlphaComesBack) {
  struct Planted {
    Design design;
    double tolerance;  // relative, on each alpha_k
  };
  for (const Planted& t : {Planted{{3, 3000, 14, 3, 5, 0.5, 0.0, 31}, 0.15},
                           Planted{{2, 2000, 20, 2, 3, 1.0, 0.2, 32}, 0.15},
                           Planted{{5, 2000, 10, 2, 6, 0.3, 0.0, 33}, 0.25}}) {
    SCOPED_TRACE(t.design.K);
    const marginal_testing::Planted planted = marginal_testing::plant(t.design);
    MarginalInput in = marginal_input(planted, t.design.K);
    const companion::MarginalResult r = companion::marginal_likelihood(in);
    ASSERT_TRUE(r.exact);
    EXPECT_TRUE(r.alpha_converged);
    ASSERT_EQ(r.alpha.size(), static_cast<size_t>(t.design.K));
    for (double a : r.alpha) EXPECT_NEAR(a, t.design.alpha, t.tolerance * t.design.alpha);
    for (int k = 0; k < t.design.K; ++k)
      for (double factor : {0.97, 1.03}) {
        std::vector<double> nearby = r.alpha;
        nearby[k] *= factor;
        EXPECT_LT(companion::marginal_log_likelihood_at(in, nearby).log_likelihood, r.log_likelihood);
      }
    // Scores as a fit would give them (here the planted ones, averaged per cell).
    std::map<std::vector<int>, std::vector<double>> sums;
    for (size_t i = 0; i < planted.records.size(); ++i) {
      std::vector<double>& s = sums[planted.records[i]];
      s.resize(t.design.K, 0.0);
      for (int k = 0; k < t.design.K; ++k) s[k] += planted.scores[i][k];
    }
    for (const auto& [answers, s] : sums) {
      double total = 0.0;
      for (double v : s) total += v;
      for (double v : s) in.scores.push_back(static_cast<float>(v / total));
    }
    const companion::MarginalResult from_scores = companion::marginal_likelihood(in);
    EXPECT_NEAR(from_scores.log_likelihood, r.log_likelihood, 1e-6);
  }
}

// A pure type that no record leans on (its probabilities all tiny, as in a
// fit with one type too many): its alpha goes down to the floor and stays
// there, and the fit still ends in a few steps.
TEST(MarginalLikelihood, ATypeNoRecordLeansOnEndsAtTheFloor) {
  MarginalInput in = planted_input({2, 500, 10, 2, 4, 0.5, 0.0, 35});
  in.K = 3;
  in.lambda.push_back(in.lambda[0]);
  for (auto& row : in.lambda[2])
    for (float& v : row) v = 1e-4f;
  const companion::MarginalResult r = companion::marginal_likelihood(in);
  EXPECT_TRUE(r.alpha_converged);
  EXPECT_LT(r.alpha_iterations, 50);
  EXPECT_LT(r.alpha[2], 1e-3);
  EXPECT_GT(r.alpha[0], 0.1);
}

// Where the exact sum is too large (more than 64 pure types, more count
// vectors or cells than the limits) the criterion is refused at once, with
// the sizes in the message, instead of sampling for minutes with an error it
// cannot hold; inside the limits it is computed, at any K.
TEST(MarginalLikelihood, AStudyTooLargeForTheExactSumIsRefusedNamingItsSizes) {
  struct Case {
    const char* name;
    Design design;
    bool refused;
    const char* words;
  };
  const Case cases[] = {
      {"60 pure types, 12 items", {60, 300, 12, 2, 4, 0.5, 0.0, 61}, true, "at K = 60 (the longest cell, 12 answers"},
      {"60 pure types, 2 items", {60, 300, 2, 2, 4, 0.5, 0.0, 62}, false, ""},
      {"65 pure types, 2 items", {65, 300, 2, 2, 4, 0.5, 0.0, 63}, true, "at K = 65 (the longest cell, 2 answers"},
      {"4 types, cells too long", {4, 20, 300, 2, 2, 0.5, 0.0, 64}, true, "at K = 4 (the longest cell, 300 answers"},
      {"60 pure types, too many cells", {60, 20000, 3, 16, 16, 0.5, 0.0, 65}, true, "(the longest cell, 3 answers, has 3.97e+04"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const MarginalInput in = planted_input(c.design);
    if (!c.refused) {
      EXPECT_TRUE(companion::marginal_likelihood(in).exact);
      continue;
    }
    try {
      companion::marginal_likelihood(in);
      ADD_FAILURE() << "not refused";
    } catch (const companion::MarginalTooLarge& e) {
      EXPECT_NE(std::string(e.what()).find(c.words), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find("it is computed for K up to 64"), std::string::npos) << e.what();
    }
    EXPECT_THROW(companion::marginal_log_likelihood_at(in, std::vector<double>(c.design.K, 0.5)),
                 companion::MarginalTooLarge);
  }
}

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

TEST(MarginalLikelihood, SameBitsOnOneThreadAndOnMany) {
  const MarginalInput in = planted_input({3, 400, 8, 2, 4, 0.6, 0.1, 41});
  for (MarginalMethod method : {MarginalMethod::Exact, MarginalMethod::Sampled}) {
    MarginalOptions options;
    options.method = method;
    options.pilot_points = 64;  // the same paths with fewer points
    options.target_standard_error = 1.0;
    std::vector<companion::MarginalResult> results;
    for (int threads : {1, 7, 0}) {
      fit::set_thread_count_for_testing(threads);
      results.push_back(companion::marginal_likelihood(in, options));
    }
    fit::set_thread_count_for_testing(0);
    for (const companion::MarginalResult& r : results) {
      EXPECT_TRUE(same_bits(r.log_likelihood, results[0].log_likelihood));
      EXPECT_TRUE(same_bits(r.standard_error, results[0].standard_error));
      EXPECT_EQ(r.points, results[0].points);
      ASSERT_EQ(r.alpha.size(), results[0].alpha.size());
      for (size_t k = 0; k < r.alpha.size(); ++k) EXPECT_TRUE(same_bits(r.alpha[k], results[0].alpha[k]));
    }
  }
}

// One pure type: every score is 1 and l_m is the sum of the logs of the
// probabilities of the answers given; a cell with no answer adds nothing.
TEST(MarginalLikelihood, OneTypeAndCellsWithoutAnswers) {
  MarginalInput in;
  in.K = 1;
  in.levels = {2, 3};
  in.frequencies = {3.0, 2.0, 4.0};
  in.answers = {0, 2, 1, companion::MISSING_ANSWER, companion::MISSING_ANSWER, companion::MISSING_ANSWER};
  in.lambda = {{{0.25f, 0.75f}, {0.5f, 0.125f, 0.375f}}};
  in.records = 9.0;
  const companion::MarginalResult r = companion::marginal_likelihood(in);
  EXPECT_NEAR(r.log_likelihood, 3.0 * std::log(0.25 * 0.375) + 2.0 * std::log(0.75), 1e-12);
  EXPECT_EQ(r.standard_error, 0.0);
}

TEST(MarginalLikelihood, FaultyInputIsRefused) {
  const MarginalInput good = planted_input({2, 30, 3, 2, 2, 1.0, 0.0, 51});
  const std::vector<std::pair<const char*, std::function<void(MarginalInput&)>>> faults = {
      {"no type", [](MarginalInput& in) { in.K = 0; }},
      {"answers short", [](MarginalInput& in) { in.answers.pop_back(); }},
      {"level out of range", [](MarginalInput& in) { in.answers[0] = 2; }},
      {"probabilities of another K", [](MarginalInput& in) { in.lambda.pop_back(); }},
      {"a row too short", [](MarginalInput& in) { in.lambda[1][2].pop_back(); }},
      {"a probability above 1", [](MarginalInput& in) { in.lambda[0][0][0] = 1.5f; }},
      {"negative frequency", [](MarginalInput& in) { in.frequencies[1] = -1.0; }},
      {"scores of another size", [](MarginalInput& in) { in.scores = {0.5f}; }},
      {"no records", [](MarginalInput& in) { in.records = 0.0; }},
      {"a level no type gives",
       [](MarginalInput& in) {
         in.lambda[0][0] = {1.0f, 0.0f};
         in.lambda[1][0] = {1.0f, 0.0f};
         in.answers[0] = 1;
       }},
  };
  for (const auto& [name, spoil] : faults) {
    MarginalInput in = good;
    spoil(in);
    EXPECT_THROW(companion::marginal_likelihood(in), companion::MarginalInputError) << name;
  }
  EXPECT_THROW(companion::marginal_log_likelihood_at(good, {1.0}), companion::MarginalInputError);
  EXPECT_THROW(companion::marginal_log_likelihood_at(good, {1.0, -1.0}), companion::MarginalInputError);
}

}  // namespace
