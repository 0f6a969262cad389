// The end-of-run summary and warnings, from the state real runs leave: how
// the fit ended, which pure types ended identical for each start, records
// left unread, and the errors of a failed run read back from its log.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/run_state.h"
#include "driver/run.h"
#include "driver/end_of_run.h"
#include "support/run_fixture.h"

namespace {

class EndOfRunTest : public testing_support::RunTest {
 protected:
  // Runs qum in-process on a control file of three items, K = 3 and the
  // given INLAMBDA statement, over twenty records.
  void run_study(const std::string& start) {
    std::string data;
    for (int r = 1; r <= 20; ++r) {
      char line[40];
      std::snprintf(line, sizeof line, "R%d %d %d %d\n", r, 1 + r % 2, 1 + r % 3, 1 + (r / 3) % 2);
      data += line;
    }
    write_file("study.dat", data);
    write_file("study.ctl", "INFILE study.dat;\nINPUT ID A B C;\nINTERNAL A B C;\nPROFILES 3;\n" + start);
    char program[] = "qum";
    char control[] = "study.ctl";
    char* argv[] = {program, control, nullptr};
    expect_exit(0, [&] { run_program(2, argv); });
  }
};

TEST_F(EndOfRunTest, IdenticalPureTypesAfterEachStart) {
  struct Case {
    const char* start;
    std::vector<std::string> warnings;
  } cases[] = {
      {"", {"Warning: pure types 1, 2 and 3 are identical: start from a file, RANDOM, or use several starts"}},
      {"INLAMBDA PURE1;\n", {"Warning: pure types 2 and 3 are identical: start from a file, RANDOM, or use several starts"}},
      {"INLAMBDA RANDOM;\n", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.start);
    TearDown();
    SetUp();
    run_study(c.start);
    EXPECT_EQ(end_of_run_warnings(), c.warnings);
  }
}

// Two pairs of equal types are two warnings; a difference in the last level
// of the last internal variable alone keeps a type apart.
TEST_F(EndOfRunTest, IdenticalTypesAreGroupedAndOneLevelTellsThemApart) {
  run_study("");
  for (int j = 1; j <= 3; ++j)
    for (int l = 1; l <= run.level_count[j]; ++l) run.lambda[3][j][l] = 0.25f;
  EXPECT_EQ(end_of_run_warnings(),
            (std::vector<std::string>{
                "Warning: pure types 1 and 2 are identical: start from a file, RANDOM, or use several starts"}));
  run.lambda[2][3][run.level_count[3]] += 0.125f;
  EXPECT_TRUE(end_of_run_warnings().empty());
}

TEST_F(EndOfRunTest, RecordsLeftUnread) {
  run_study("INLAMBDA RANDOM;\nRECORDS 20;\n");
  EXPECT_TRUE(end_of_run_warnings().empty());
  run.more_lines_follow = 1;
  EXPECT_EQ(end_of_run_warnings(),
            (std::vector<std::string>{"Warning: records past RECORDS 20 in study.dat were not read"}));
}

// The summary line tells a converged fit from one cut short by the user or
// by the iteration limit, and lists the files under their stored names.
TEST_F(EndOfRunTest, SummaryOfAFinishedRun) {
  run_study("INLAMBDA RANDOM;\n");
  const int16_t outer = run.outer_iteration;
  ASSERT_GT(outer, 1);
  ASSERT_LT(outer, MAX_OUTER_ITERATIONS);
  struct Case {
    uint8_t cancelled;
    int16_t outer;
    const char* ending;
  } cases[] = {
      {0, outer, "converged"},
      {1, outer, "cancelled"},
      {0, MAX_OUTER_ITERATIONS, "stopped at the limit, not converged"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ending);
    run.cancel_confirmed = c.cancelled;
    run.outer_iteration = c.outer;
    char head[200];
    std::snprintf(head, sizeof head,
                  "study.ctl: K=3, 20 records, %d cells; final log-likelihood %.4f after %d outer iterations (%s) in ",
                  run.cell_count, static_cast<double>(run.log_likelihood), c.outer, c.ending);
    std::string summary = end_of_run_summary(0);
    std::string line = summary.substr(0, summary.find('\n') + 1);
    EXPECT_EQ(line.substr(0, std::string(head).size()), head);
    EXPECT_EQ(line.substr(line.size() - 3), " s\n") << line;
    EXPECT_EQ(summary.substr(line.size()),
              "  log            study.log\n  cells          study.cel\n  scores         study.gam\n"
              "  probabilities  study.lam\n");
  }
}

// After a fatal end: the log's first ten "Error:" lines, how many more it
// holds, and its name; nothing without a log of the run's own.
TEST_F(EndOfRunTest, ErrorsOfAFailedRunFromItsLog) {
  std::string names, expected;
  for (int v = 1; v <= 12; ++v) names += " X" + std::to_string(v);
  for (int v = 1; v <= 10; ++v) expected += "Error: INTERNAL variable X" + std::to_string(v) + " not found.\n";
  write_file("bad.ctl", "INFILE bad.dat;\nINPUT ID A;\nINTERNAL" + names + ";\nPROFILES 2;\n");
  char program[] = "qum";
  char control[] = "bad.ctl";
  char* argv[] = {program, control, nullptr};
  expect_exit(1, [&] { run_program(2, argv); });
  EXPECT_EQ(end_of_run_summary(1), expected + "(3 more errors in the log)\nLog file: bad.log\n");

  TearDown();
  SetUp();
  EXPECT_EQ(end_of_run_summary(1), "");
}

}  // namespace
