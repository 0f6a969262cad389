// The probability table on the log and the score and probability files.
#include <string>
#include <vector>

#include "model/model_fixture.h"

namespace model_testing {
namespace {

class ReportsTest : public ModelTest {
 protected:
  // K = 3 over SEX (codes 0..1), a one-level variable and a long name, all
  // with equal start values, then the log emptied of allocate_model's line.
  void build_table() {
    build(3, {{"SEX", 0, 2}, {"ONE", 5, 1}, {"VERYLONGNAME", 1, 3}, {"EXT", 1, 4, false}}, {{{0, 5, 1, 1}}});
    allocate_model();
    restart_log();
  }
  void restart_log() {
    run.log_file = close_managed_file(run.log_file);
    create_log_file("model.ctl");
  }
};

TEST_F(ReportsTest, TableOfFittedRows) {
  build_table();
  run.lambda[2][1][1] = 0.125f;
  run.lambda[2][1][2] = 0.875f;
  print_lambda_report();
  const std::vector<std::string> expected = {
      "",
      "Pure type probabilities",
      "-----------------------",
      "",
      "         K =      1         2         3    ",
      "",
      "SEX        0     0.5000    0.1250    0.5000",
      "           1     0.5000    0.8750    0.5000",
      "",
      "ONE        5     1.0000    1.0000    1.0000",
      "",
      "VERYLONGNA 1     0.3333    0.3333    0.3333",
      "           2     0.3333    0.3333    0.3333",
      "           3     0.3333    0.3333    0.3333",
      "",
  };
  EXPECT_EQ(log_lines(), expected);
}

TEST_F(ReportsTest, HeldRowsAreMarked) {
  struct Case {
    int16_t fit_lambda;
    std::vector<std::string> sex_lines;
  };
  const Case cases[] = {
      // One held row: only that pure type's column carries the mark.
      {1, {"SEX        0     0.5000   0.5000*    0.5000", "           1     0.5000   0.5000*    0.5000"}},
      // Nothing fitted: every entry is marked.
      {0, {"SEX        0    0.5000*   0.5000*   0.5000*", "           1    0.5000*   0.5000*   0.5000*"}},
  };
  for (const Case& c : cases) {
    restart();
    build_table();
    run.settings.fit_lambda = c.fit_lambda;
    run.lambda_fit[2][1] = 0;
    print_lambda_report();
    std::vector<std::string> lines = log_lines();
    ASSERT_EQ(lines.size(), 17u);
    EXPECT_EQ(lines[6], c.sex_lines[0]);
    EXPECT_EQ(lines[7], c.sex_lines[1]);
    EXPECT_EQ(lines[9], c.fit_lambda ? "ONE        5     1.0000    1.0000    1.0000"
                                     : "ONE        5    1.0000*   1.0000*   1.0000*");
    EXPECT_EQ(lines[15], "* held fixed");
    EXPECT_EQ(lines[16], "");
  }
}

// With 30 pure types the lines are longer than the message buffer; they are
// logged whole.
TEST_F(ReportsTest, WideTableLinesAreWhole) {
  build(30, {{"A", 10, 2}}, {{{10}}});
  allocate_model();
  run.lambda_fit[30][1] = 0;
  print_lambda_report();
  std::vector<std::string> lines = log_lines();
  std::string header = "         K = ";
  std::string first = "A          10 ";
  for (int k = 1; k <= 30; ++k) {
    char column[16];
    std::snprintf(column, sizeof column, "%6d    ", k);
    header += column;
    first += k < 30 ? "    0.5000" : "   0.5000*";
  }
  ASSERT_GE(lines.size(), 9u);
  EXPECT_EQ(lines[5], header);
  EXPECT_EQ(lines[5].size(), 313u);
  EXPECT_EQ(lines[7], first);
  EXPECT_EQ(lines[7].size(), 314u);
}

TEST_F(ReportsTest, ScoreAndProbabilityFiles) {
  // Cell 7: frequency 12, codes 1 2 1; an external code is never written.
  std::vector<Cell> cells;
  for (int c = 1; c <= 6; ++c) cells.push_back({{1, 1, 1, 9}, 1.0f});
  cells.push_back({{1, 2, 1, 9}, 12.0f});
  cells.push_back({{-1, 10, 3, 9}, 12345.5f});
  build(2, {{"A", -1, 3}, {"B", 1, 10}, {"C", 1, 3}, {"X", 9, 1, false}}, cells);
  allocate_model();
  run.gamma[7][1] = 0.25f;
  run.gamma[7][2] = 0.75f;
  run.lambda[1][1][1] = 0.1f;
  run.lambda[2][1][3] = 0.99996f;  // rounds up to 1.0000
  open_result_files();
  save_gamma_and_lambda();
  std::vector<std::string> lines = log_lines();
  EXPECT_EQ(lines.back(), "Saved pure type probabilities to model.lam");
  EXPECT_EQ(lines[lines.size() - 2], "Saved QUM scores and original data to model.gam");
  EXPECT_EQ(run.gamma_out_file->line_count, 8);
  EXPECT_EQ(run.lambda_out_file->line_count, 6);
  close_result_files();

  std::vector<std::string> gam = lines_of(read_file("model.gam"));
  ASSERT_EQ(gam.size(), 8u);
  EXPECT_EQ(gam[0], "00001     1    1 1 1    0.5000    0.5000");
  EXPECT_EQ(gam[6], "00007    12    1 2 1    0.2500    0.7500");
  // Wide and negative codes touch their neighbours; the frequency is rounded.
  EXPECT_EQ(gam[7], "00008 12346   -110 3    0.5000    0.5000");

  // Variable by variable, pure type by pure type; rows as long as L(j).
  const std::string third = "    0.3333";
  std::string tenths;
  for (int l = 1; l <= 10; ++l) tenths += "    0.1000";
  const std::string lam_expected = "    0.1000" + third + third + "\r\n" + third + third + "    1.0000\r\n" +
                                   tenths + "\r\n" + tenths + "\r\n" + third + third + third + "\r\n" + third +
                                   third + third + "\r\n";
  EXPECT_EQ(read_file("model.lam"), lam_expected);
}

}  // namespace
}  // namespace model_testing
