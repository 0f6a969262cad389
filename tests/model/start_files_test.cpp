// Start values from files: the order numbers are consumed in, held rows,
// missing numbers, and the record-by-record start score file.
#include <string>
#include <vector>

#include "model/model_fixture.h"

namespace model_testing {
namespace {

float f(double x) { return static_cast<float>(x); }

class StartFilesTest : public ModelTest {
 protected:
  // K = 2 over A (codes 1..3) and B (codes 0..1), a file start for both sets.
  void build_with_files() {
    build(2, {{"A", 1, 3}, {"B", 0, 2}}, {{{1, 0}}, {{2, 1}}, {{3, 0}}});
    run.settings.lambda_start = START_FILE;
    run.settings.gamma_start = START_FILE;
    allocate_model();
  }
  std::vector<int16_t> fit_flags() {
    std::vector<int16_t> flags;
    for (int k = 1; k <= 2; ++k)
      for (int j = 1; j <= 2; ++j) flags.push_back(run.lambda_fit[k][j]);
    return flags;
  }
};

TEST_F(StartFilesTest, ProbabilityFileIsReadVariableThenPureTypeThenLevel) {
  build_with_files();
  run.lambda_in_file = start_file("start.lam", "1 1 2\n\t4 0 0   1\n3\n-0.2e1 6 99 99\n");
  read_start_lambda();
  EXPECT_EQ(lambda_row(1, 1), (std::vector<float>{0.25f, 0.25f, 0.5f}));
  EXPECT_EQ(lambda_row(2, 1), (std::vector<float>{1.0f, 0.0f, 0.0f}));
  EXPECT_EQ(lambda_row(1, 2), (std::vector<float>{0.25f, 0.75f}));
  EXPECT_EQ(lambda_row(2, 2), (std::vector<float>{0.25f, 0.75f}));
  // Only the row with the negative number is held.
  EXPECT_EQ(fit_flags(), (std::vector<int16_t>{1, 1, 1, 0}));
  EXPECT_EQ(log_lines(), (std::vector<std::string>{"maxlevels=3", "reading pure type probabilities from disk.."}));
}

TEST_F(StartFilesTest, MissingAndUnreadableNumbers) {
  const float third = f(1.0 / 3.0);
  const std::vector<float> equal3 = {third, third, third};
  const std::vector<float> equal2 = {0.5f, 0.5f};
  struct Case {
    const char* content;
    std::vector<float> a1, a2;  // rows (1, A) and (2, A)
    std::vector<int16_t> flags;
    bool end_met = true;  // the reading ran into the end of the file
  };
  const Case cases[] = {
      // Nothing to read: every row equal and fitted.
      {"", equal3, equal3, {1, 1, 1, 1}},
      // Too few numbers: the rest is missing.
      {"2 6", {0.25f, 0.75f, 0.0f}, equal3, {1, 1, 1, 1}},
      // A row of zeros is equal too.
      {"0 0 0 1 1 2", equal3, {0.25f, 0.25f, 0.5f}, {1, 1, 1, 1}},
      // After a comma nothing more is read.
      {"2,6 1 1 1 1", {1.0f, 0.0f, 0.0f}, equal3, {1, 1, 1, 1}, false},
      {"abc 1 2 3", equal3, equal3, {1, 1, 1, 1}, false},
      // An exponent without digits stops the reading as well.
      {"1 1e 5 1", {1.0f, 0.0f, 0.0f}, equal3, {1, 1, 1, 1}, false},
      {". 1", equal3, equal3, {1, 1, 1, 1}, false},
      // Forms of decimal notation.
      {"+.5 1. 5e-1 2E0 -0 0", {0.25f, 0.5f, 0.25f}, {1.0f, 0.0f, 0.0f}, {1, 1, 1, 1}},
      // Below zero however small holds the row; its size is what is stored.
      {"-1e-50 1 1", {0.0f, 0.5f, 0.5f}, equal3, {0, 1, 1, 1}},
      {"-0.2 0.5 0.3", {f(double(0.2f) / (double(0.2f) + double(0.5f) + double(0.3f))),
                        f(double(0.5f) / (double(0.2f) + double(0.5f) + double(0.3f))),
                        f(double(0.3f) / (double(0.2f) + double(0.5f) + double(0.3f)))},
       equal3, {0, 1, 1, 1}},
  };
  for (const Case& c : cases) {
    restart();
    build_with_files();
    run.lambda_in_file = start_file("start.lam", c.content);
    read_start_lambda();
    SCOPED_TRACE(c.content);
    EXPECT_EQ(lambda_row(1, 1), c.a1);
    EXPECT_EQ(lambda_row(2, 1), c.a2);
    EXPECT_EQ(fit_flags(), c.flags);
    EXPECT_EQ(run.lambda_in_file->at_end, c.end_met ? 1 : 0);
  }
}

TEST_F(StartFilesTest, NoProbabilityFileLeavesTheStartAlone) {
  build(2, {{"A", 1, 2}}, {{{1}}});
  allocate_model();
  read_start_lambda();
  EXPECT_EQ(lambda_row(1, 1), (std::vector<float>{0.5f, 0.5f}));
  EXPECT_EQ(log_lines(), (std::vector<std::string>{"maxlevels=2"}));
}

TEST_F(StartFilesTest, ScoreFileHasOneGroupPerRecordAndTheLaterRecordWins) {
  struct Case {
    const char* content;
    std::vector<float> cell1, cell2, cell3;
  };
  const Case cases[] = {
      // Records in store order: cells 1, 1, 2, 3; the second record of cell 1 wins.
      {"1 3\n5 5\n2 6\n0 7\n", {0.5f, 0.5f}, {0.25f, 0.75f}, {0.0f, 1.0f}},
      // Negative scores become 0 and hold nothing.
      {"1 1 -1 3 -2 -2 4 0", {0.0f, 1.0f}, {0.5f, 0.5f}, {1.0f, 0.0f}},
      // Missing scores are 0, so a record without numbers gets equal scores.
      {"", {0.5f, 0.5f}, {0.5f, 0.5f}, {0.5f, 0.5f}},
      {"1 3 2 6 x 4", {0.25f, 0.75f}, {0.5f, 0.5f}, {0.5f, 0.5f}},
  };
  for (const Case& c : cases) {
    restart();
    build_with_files();
    set_record_cells({1, 1, 2, 3});
    run.gamma_in_file = start_file("start.gam", c.content);
    read_start_gamma();
    SCOPED_TRACE(c.content);
    EXPECT_EQ(gamma_row(1), c.cell1);
    EXPECT_EQ(gamma_row(2), c.cell2);
    EXPECT_EQ(gamma_row(3), c.cell3);
    EXPECT_EQ(fit_flags(), (std::vector<int16_t>{1, 1, 1, 1}));
    EXPECT_EQ(log_lines(), (std::vector<std::string>{"maxlevels=3", "reading QUM scores from disk.."}));
  }
}

// A score file named and then replaced by a start mode is open but not read,
// and the reader says nothing.
TEST_F(StartFilesTest, ScoreFileIsReadOnlyForAFileStart) {
  build(2, {{"A", 1, 2}}, {{{1}}, {{2}}});
  run.settings.gamma_start = START_PURE1;
  allocate_model();
  run.gamma_in_file = start_file("start.gam", "0 1 0 1\n");
  read_start_gamma();
  EXPECT_EQ(gamma_row(1), (std::vector<float>{1.0f, 0.0f}));
  EXPECT_EQ(gamma_row(2), (std::vector<float>{0.5f, 0.5f}));
  EXPECT_EQ(log_lines(), (std::vector<std::string>{"maxlevels=2"}));
}

// A number whose float would be infinite ends the run, named by its place
// among the numbers read from its file; the largest float still passes.
TEST_F(StartFilesTest, ValuesBeyondTheFloatRange) {
  struct Case {
    bool scores;  // else probabilities
    const char* content;
    int position;  // 0: no fault
  };
  const Case cases[] = {
      {false, "1 1 1e39 1", 3},
      {false, "-1e999", 1},
      {false, "1 2 3 4 3.4028234663852886e38 6 7 8 9 10", 0},
      {false, "1 2 3 4 5 6 7 8 9 -3.4028236e38", 10},
      {false, "1 2 3 4 5 6 7 8 9 10 1e39", 0},  // the 11th number is never read
      {false, "3.4028235e38", 1},  // above the largest float, though it would round to it
      {true, "1 1 1 1e39", 4},
      {true, "1e999 1", 1},
      {true, "1 -1e400", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    restart();
    build_with_files();
    set_record_cells({1, 1, 2, 3});
    const char* name = c.scores ? "start.gam" : "start.lam";
    ManagedTextFile* file = start_file(name, c.content);
    (c.scores ? run.gamma_in_file : run.lambda_in_file) = file;
    auto read = [&] { c.scores ? read_start_gamma() : read_start_lambda(); };
    if (c.position == 0) {
      read();
      continue;
    }
    std::string printed = expect_exit(1, read);
    EXPECT_EQ(printed, "\n\nQUM crashed for the following reason:\n\n\tStart value " + std::to_string(c.position) +
                           " in " + name + " is out of range.\n\n");
  }
}

}  // namespace
}  // namespace model_testing
