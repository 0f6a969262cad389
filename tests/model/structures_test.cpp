// The model's tables: start values in every mode, the two row normalisations
// with their different treatment of small values, and block sizes.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "model/model_fixture.h"

namespace model_testing {
namespace {

float f(double x) { return static_cast<float>(x); }

class StructuresTest : public ModelTest {};

TEST_F(StructuresTest, ScoreRowNormalisation) {
  struct Case {
    std::vector<float> row;
    std::vector<float> expected;
  };
  const float tiny = 1e-30f;
  const Case cases[] = {
      {{2.0f, 6.0f}, {0.25f, 0.75f}},
      {{1.0f, 1.0f, 1.0f}, {f(1.0 / 3.0), f(1.0 / 3.0), f(1.0 / 3.0)}},
      // Negative scores become 0 before the sum.
      {{-1.0f, 2.0f, 2.0f}, {0.0f, 0.5f, 0.5f}},
      // Nothing left to share: equal values.
      {{0.0f, 0.0f, 0.0f, 0.0f}, {0.25f, 0.25f, 0.25f, 0.25f}},
      {{-3.0f, -0.5f}, {0.5f, 0.5f}},
      // A positive score below EPSILON stays; a row summing below it does not.
      {{tiny, 1.0f}, {f(double(tiny) / 1.0), 1.0f}},
      {{tiny, tiny}, {0.5f, 0.5f}},
      {{5.0f}, {1.0f}},
  };
  for (const Case& c : cases) {
    restart();
    build(static_cast<int>(c.row.size()), {{"A", 1, 2}}, {{{1}}});
    run.gamma = block<float*>(2);
    run.gamma[1] = block<float>(c.row.size() + 1);
    for (size_t k = 0; k < c.row.size(); ++k) run.gamma[1][k + 1] = c.row[k];
    normalize_gamma_row(1);
    EXPECT_EQ(gamma_row(1), c.expected) << "first entry " << c.row[0];
  }
}

TEST_F(StructuresTest, ProbabilityRowNormalisation) {
  struct Case {
    std::vector<float> row;
    std::vector<float> expected;
  };
  const float epsilon = f(EPSILON);  // the float nearest EPSILON lies below it
  const float above = std::nextafter(epsilon, 1.0f);
  const Case cases[] = {
      {{2.0f, 6.0f}, {0.25f, 0.75f}},
      {{1.0f, 1.0f, 1.0f}, {f(1.0 / 3.0), f(1.0 / 3.0), f(1.0 / 3.0)}},
      // EPSILON itself is no probability; the next float up is one.
      {{epsilon, 1.0f}, {0.0f, 1.0f}},
      {{above, 1.0f}, {f(double(above) / (double(above) + 1.0)), f(1.0 / (double(above) + 1.0))}},
      // A row with nothing above EPSILON, including a missing -1, is uniform.
      {{epsilon, epsilon, 0.0f}, {f(1.0 / 3.0), f(1.0 / 3.0), f(1.0 / 3.0)}},
      {{-1.0f, -1.0f}, {0.5f, 0.5f}},
      {{-1.0f, 2.0f, 6.0f}, {0.0f, 0.25f, 0.75f}},
      {{0.0f, 0.0f, 0.0f, 0.0f}, {0.25f, 0.25f, 0.25f, 0.25f}},
  };
  for (const Case& c : cases) {
    restart();
    const int L = static_cast<int>(c.row.size());
    build(2, {{"A", 1, L}}, {{{1}}});
    run.lambda = block<float**>(3);
    for (int k = 1; k <= 2; ++k) {
      run.lambda[k] = block<float*>(2);
      run.lambda[k][1] = block<float>(L + 2);
    }
    for (int l = 1; l <= L; ++l) run.lambda[2][1][l] = c.row[l - 1];
    run.lambda[2][1][L + 1] = 7.0f;  // beyond L(j): never touched
    normalize_lambda_row(2, 1);
    EXPECT_EQ(lambda_row(2, 1), c.expected) << "first entry " << c.row[0];
    EXPECT_EQ(run.lambda[2][1][L + 1], 7.0f);
  }
}

// Two internal variables (A: codes 1..2, B: codes 0..2) and one external
// variable with more levels than either.
class StartValuesTest : public ModelTest {
 protected:
  void build_survey(int K, int16_t gamma_start, int16_t lambda_start) {
    build(K, {{"A", 1, 2}, {"B", 0, 3}, {"X", 1, 5, false}},
          {{{1, 0, 4}}, {{1, 1, 1}}, {{2, 0, 1}}, {{1, 0, 5}}});
    run.settings.gamma_start = gamma_start;
    run.settings.lambda_start = lambda_start;
  }
};

TEST_F(StartValuesTest, EveryModeGivesItsTable) {
  const float third = f(1.0 / 3.0);
  const std::vector<float> equal_scores = {third, third, third};
  struct Case {
    int16_t mode;
    std::vector<float> lowest_cell_scores;  // cells 1 and 4: internal codes at their lowest
    std::vector<float> type1_a, type1_b;    // pure type 1's rows
    std::vector<float> other_a, other_b;    // pure types 2 and 3
  };
  const Case cases[] = {
      {START_DEFAULT, equal_scores, {0.5f, 0.5f}, {third, third, third}, {0.5f, 0.5f}, {third, third, third}},
      {START_PURE1, {1.0f, 0.0f, 0.0f}, {1.0f, 0.0f}, {1.0f, 0.0f, 0.0f}, {0.5f, 0.5f}, {third, third, third}},
      // A file start: equal scores until the file replaces them, and a
      // probability table of zeros that nothing has normalised yet.
      {START_FILE, equal_scores, {0.0f, 0.0f}, {0.0f, 0.0f, 0.0f}, {0.0f, 0.0f}, {0.0f, 0.0f, 0.0f}},
  };
  for (const Case& c : cases) {
    restart();
    build_survey(3, c.mode, c.mode);
    allocate_model();
    SCOPED_TRACE(c.mode);
    EXPECT_EQ(run.maxlevels, 5);  // the external variable's levels count
    EXPECT_EQ(gamma_row(1), c.lowest_cell_scores);
    EXPECT_EQ(gamma_row(4), c.lowest_cell_scores);
    EXPECT_EQ(gamma_row(2), equal_scores);
    EXPECT_EQ(gamma_row(3), equal_scores);
    EXPECT_EQ(lambda_row(1, 1), c.type1_a);
    EXPECT_EQ(lambda_row(1, 2), c.type1_b);
    for (int k = 2; k <= 3; ++k) {
      EXPECT_EQ(lambda_row(k, 1), c.other_a);
      EXPECT_EQ(lambda_row(k, 2), c.other_b);
    }
    for (int k = 1; k <= 3; ++k)
      for (int j = 1; j <= 2; ++j) {
        EXPECT_EQ(run.lambda_fit[k][j], 1);
        // Rows are maxlevels + 1 long; entries past L(j) stay zero.
        for (int l = run.level_count[j] + 1; l <= run.maxlevels; ++l) EXPECT_EQ(run.lambda[k][j][l], 0.0f);
        EXPECT_NE(run.lambda_accum[k][j], nullptr);
        EXPECT_NE(run.lambda_backup[k][j], nullptr);
      }
    EXPECT_EQ(run.lambda_gradient, nullptr);
    EXPECT_EQ(run.lambda_active, nullptr);
    EXPECT_EQ(log_lines(), (std::vector<std::string>{"maxlevels=5"}));
  }
}

TEST_F(StartValuesTest, OneProfileAndOneLevelLeaveNothingToShare) {
  for (int16_t mode : {START_DEFAULT, START_RANDOM, START_PURE1}) {
    restart();
    build(1, {{"A", 3, 1}, {"B", 1, 2}}, {{{3, 1}}, {{3, 2}}});
    run.settings.gamma_start = mode;
    run.settings.lambda_start = mode;
    allocate_model();
    SCOPED_TRACE(mode);
    EXPECT_EQ(gamma_row(1), std::vector<float>{1.0f});
    EXPECT_EQ(gamma_row(2), std::vector<float>{1.0f});
    EXPECT_EQ(lambda_row(1, 1), std::vector<float>{1.0f});
    double sum = lambda_row(1, 2)[0] + double(lambda_row(1, 2)[1]);
    EXPECT_NEAR(sum, 1.0, 1e-7);
    if (mode == START_PURE1) {
      EXPECT_EQ(lambda_row(1, 2), (std::vector<float>{1.0f, 0.0f}));
    }
  }
}

TEST_F(StartValuesTest, PureTypeOneWithNoCellAtTheLowestCodes) {
  build_survey(2, START_PURE1, START_DEFAULT);
  run.cell_codes[1][2] = 2;
  run.cell_codes[4][1] = 2;
  allocate_model();
  for (int c = 1; c <= 4; ++c) EXPECT_EQ(gamma_row(c), (std::vector<float>{0.5f, 0.5f})) << c;
}

// With MISSING, PURE1's test passes over missing answers: a cell whose
// answered codes are all lowest, or that answers nothing, starts in pure
// type 1.
TEST_F(StartValuesTest, PureTypeOnePassesOverMissingAnswers) {
  build_survey(2, START_PURE1, START_DEFAULT);
  run.settings.missing_given = 1;
  run.settings.missing_code_flags[-1 + 128] = 1;
  run.settings.missing_code_flags[9 + 128] = 1;
  run.cell_codes[2][1] = -1;  // (-1, 1): B is not at its lowest
  run.cell_codes[3][1] = 9;   // (9, 0)
  run.cell_codes[4][1] = -1;  // (-1, -1)
  run.cell_codes[4][2] = -1;
  allocate_model();
  const std::vector<std::vector<float>> expected = {{1.0f, 0.0f}, {0.5f, 0.5f}, {1.0f, 0.0f}, {1.0f, 0.0f}};
  for (int c = 1; c <= 4; ++c) EXPECT_EQ(gamma_row(c), expected[c - 1]) << c;
}

TEST_F(StartValuesTest, GradientTablesOnlyForTheGradientUpdate) {
  build_survey(2, START_DEFAULT, START_DEFAULT);
  run.settings.lambda_algorithm = 1;
  allocate_model();
  EXPECT_EQ(log_lines(), (std::vector<std::string>{"Allocating LAMBDA gradient structures.", "maxlevels=5"}));
  for (int k = 1; k <= 2; ++k)
    for (int j = 1; j <= 2; ++j)
      for (int l = 0; l <= run.maxlevels; ++l) {
        EXPECT_EQ(run.lambda_gradient[k][j][l], 0.0f);
        EXPECT_EQ(run.lambda_active[k][j][l], 0);
      }
}

// The random start is the C library's sequence from one seed: the scores'
// raw draws first, cell by cell, then the probabilities' variable by
// variable; each row is its draws divided by their sum.
TEST_F(StartValuesTest, RandomStartDrawsScoresThenProbabilities) {
  std::vector<std::vector<float>> first_scores;
  for (unsigned seed : {1u, 2u}) {
    restart();
    build_survey(3, START_RANDOM, START_RANDOM);
    fix_random_seed_for_testing(true, seed);
    allocate_model();

    std::srand(seed);
    auto expected_row = [](int n) {
      std::vector<float> draws(n);
      double s = 0.0;
      for (float& d : draws) {
        d = static_cast<float>(std::rand());
        s += d;
      }
      for (float& d : draws) d = static_cast<float>(d / s);
      return draws;
    };
    for (int c = 1; c <= 4; ++c) EXPECT_EQ(gamma_row(c), expected_row(3)) << "cell " << c;
    for (int j = 1; j <= 2; ++j)
      for (int k = 1; k <= 3; ++k) EXPECT_EQ(lambda_row(k, j), expected_row(run.level_count[j])) << k << "," << j;

    for (int c = 1; c <= 4; ++c) {
      std::vector<float> row = gamma_row(c);
      EXPECT_NEAR(double(row[0]) + row[1] + row[2], 1.0, 1e-6);
    }
    first_scores.push_back(gamma_row(1));
  }
  EXPECT_NE(first_scores[0], first_scores[1]);
}

// SEED gives the generator its seed; without it the clock does. Every run with
// a random start logs the seed it used, right after "maxlevels"; a run
// without one logs nothing new.
TEST_F(StartValuesTest, SeedChoosesTheSequenceAndIsLogged) {
  restart();
  build_survey(2, START_DEFAULT, START_RANDOM);
  run.settings.seed_given = 1;
  run.settings.seed = 2147483647u;
  allocate_model();
  EXPECT_EQ(log_lines(), (std::vector<std::string>{"maxlevels=5", "Random start values from seed 2147483647."}));
  // The first probability row is the seeded sequence's first draws.
  std::vector<float> seeded = lambda_row(1, 1);
  std::srand(2147483647u);
  std::vector<float> draws(run.level_count[1]);
  double sum = 0.0;
  for (float& d : draws) sum += d = static_cast<float>(std::rand());
  for (float& d : draws) d = static_cast<float>(d / sum);
  EXPECT_EQ(seeded, draws);

  // The same SEED again: the same start values.
  restart();
  build_survey(2, START_DEFAULT, START_RANDOM);
  run.settings.seed_given = 1;
  run.settings.seed = 2147483647u;
  allocate_model();
  EXPECT_EQ(lambda_row(1, 1), seeded);

  // Random scores without SEED: the clock's seed, in whole seconds.
  restart();
  build_survey(2, START_RANDOM, START_DEFAULT);
  const long before = static_cast<long>(std::time(nullptr));
  allocate_model();
  const long after = static_cast<long>(std::time(nullptr));
  std::vector<std::string> lines = log_lines();
  ASSERT_EQ(lines.size(), 2u);
  long logged = -1;
  ASSERT_EQ(std::sscanf(lines[1].c_str(), "Random start values from seed %ld.", &logged), 1) << lines[1];
  EXPECT_EQ(lines[1], "Random start values from seed " + std::to_string(logged) + ".");
  EXPECT_GE(logged, before);
  EXPECT_LE(logged, after);

  // SEED without a random start: nothing to log.
  for (int16_t mode : {START_DEFAULT, START_PURE1}) {
    restart();
    build_survey(2, mode, mode);
    run.settings.seed_given = 1;
    run.settings.seed = 5;
    allocate_model();
    EXPECT_EQ(log_lines(), (std::vector<std::string>{"maxlevels=5"}));
  }
}

TEST_F(StartValuesTest, RowTooLongForOneBlockIsRefusedWhole) {
  // 20000 levels need rows of 20001 floats: 80004 bytes.
  build(2, {{"A", 1, 2}, {"X", 1, 20000, false}}, {{{1, 1}}});
  std::string printed = expect_exit(1, [&] { allocate_model(); });
  EXPECT_NE(printed.find("Attempt to allocate 80004 bytes failed."), std::string::npos) << printed;
}

}  // namespace
}  // namespace model_testing
