// Level ranges, level weights and the printed marginal tables.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "intake/intake_fixture.h"

namespace {

using testing_support::IntakeTest;

class TablesTest : public IntakeTest {
 protected:
  // Runs the intake and the tables on NOID lines; gives the log after the
  // cell file line.
  std::string tables(const std::string& data) {
    take_in(data);
    tabulate();
    std::string text = log();
    const std::string marker = "Saved record keys and cell numbers to run.cel\r\n";
    size_t at = text.find(marker);
    return at == std::string::npos ? text : text.substr(at + marker.size());
  }
  static std::string lines(int count, const std::string& line) {
    std::string out;
    for (int i = 0; i < count; ++i) out += line;
    return out;
  }
};

TEST_F(TablesTest, SexExample) {
  configure(1, {1}, 1, 4001, true, {"SEX"});
  EXPECT_EQ(tables(lines(52, "1\n") + lines(48, "2\n")),
            "\r\n"
            "       SEX     1.      52     52.0%\r\n"
            "               2.      48     48.0%\r\n"
            "\r\n"
            "Note: all internal variates are dichotomous.\r\n");
  EXPECT_EQ(run.level_min[1], 1);
  EXPECT_EQ(run.level_count[1], 2);
  EXPECT_EQ(run.total_weight, 100.0f);
}

TEST_F(TablesTest, LevelRanges) {
  struct Case {
    const char* what;
    std::string data;
    int level_min;
    int level_count;
    std::string table;
  };
  const std::vector<Case> cases = {
      {"a gap has a level of weight 0", "1\n3\n3\n3\n", 1, 3,
       "        V1     1.       1     25.0%\r\n"
       "               2.       0      0.0%\r\n"
       "               3.       3     75.0%\r\n"},
      {"missing values start the table at -1 and bring in 0", "1\n,\n1\n", -1, 3,
       "        V1    -1.       1     33.3%\r\n"
       "               0.       0      0.0%\r\n"
       "               1.       2     66.7%\r\n"},
      {"only -1 gives the levels -1 and 0", ",\n,\n", -1, 2,
       "        V1    -1.       2    100.0%\r\n"
       "               0.       0      0.0%\r\n"},
      {"all negative codes reach up to 0", "-3\n-1\n", -3, 4,
       "        V1    -3.       1     50.0%\r\n"
       "              -2.       0      0.0%\r\n"
       "              -1.       1     50.0%\r\n"
       "               0.       0      0.0%\r\n"},
      {"only code 1 gives one level", "1\n", 1, 1, "        V1     1.       1    100.0%\r\n"},
      {"the lowest and the highest code span 256 levels", "-128\n127\n", -128, 256, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing_support::discard_run();
    configure(1, {1}, 1, 4001, true);
    std::string text = tables(c.data);
    EXPECT_EQ(run.level_min[1], c.level_min);
    EXPECT_EQ(run.level_count[1], c.level_count);
    if (!c.table.empty()) {
      EXPECT_EQ(text.substr(0, 2 + c.table.size()), "\r\n" + c.table);
    }
  }
}

TEST_F(TablesTest, EveryModelVariableInOrderAndLongNamesCut) {
  // INPUT A LONGVARIABLENAME C; INTERNAL C; EXTERNAL LONGVARIABLENAME.
  configure(3, {3, 2}, 1, 4001, false, {"A", "LONGVARIABLENAME", "C"});
  EXPECT_EQ(tables("k 9 1 0\nk 9 2 1\nk 9 3 1\n"),
            "\r\n"
            "         C     0.       1     33.3%\r\n"
            "               1.       2     66.7%\r\n"
            "\r\n"
            "LONGVARIAB     1.       1     33.3%\r\n"
            "               2.       1     33.3%\r\n"
            "               3.       1     33.3%\r\n"
            "\r\n"
            "Note: all internal variates are dichotomous.\r\n");
}

TEST_F(TablesTest, DichotomousNoteOnlyWhenEveryInternalVariableHasTwoLevels) {
  struct Case {
    std::string data;
    int internal;
    bool note;
  };
  const Case cases[] = {
      {"1 2 5\n2 1 7\n", 2, true},   // the external third variable plays no part
      {"1 1 5\n2 3 7\n", 2, false},  // the second internal variable has 3 levels
      {"0 1 5\n1 0 5\n", 3, false},  // the third, now internal, has 1 level
      {",,\n,,\n", 3, true},         // only -1 everywhere: the levels -1 and 0
      {"1 1 1\n", 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data);
    testing_support::discard_run();
    configure(3, {1, 2, 3}, c.internal, 4001, true);
    std::string text = tables(c.data);
    EXPECT_EQ(text.find("Note: all internal variates are dichotomous.") != std::string::npos, c.note);
  }
}

TEST_F(TablesTest, WeightsAreCountedOverCells) {
  configure(2, {1, 2}, 2, 4001, true);
  tables("1 1\n1 2\n1 1\n2 2\n1 1\n");
  EXPECT_EQ(run.cell_count, 3);
  EXPECT_EQ(run.level_weights[1][1], 4.0f);
  EXPECT_EQ(run.level_weights[1][2], 1.0f);
  EXPECT_EQ(run.level_weights[2][1], 3.0f);
  EXPECT_EQ(run.level_weights[2][2], 2.0f);
  EXPECT_EQ(run.total_weight, 5.0f);
}

// With MISSING a missing answer is no level: the range is taken over the
// answers left (a missing code between two of them keeps a level, of weight
// 0), the table gets a "missing" line after the levels of a variable that
// has missing answers, its percentages stay shares of all records, and the
// dichotomous note counts levels only.
TEST_F(TablesTest, MissingAnswersAreNoLevels) {
  struct Case {
    const char* what;
    std::vector<int16_t> missing;
    std::string data;
    std::string tables;
    std::vector<int> answered;  // per cell, in cell order
  };
  const Case cases[] = {
      {"empty fields and a don't-know code", {-1, 9},
       "1,2\n,2\n9,1\n2,\n1,2\n",
       "\r\n"
       "        V1     1.       2     40.0%\r\n"
       "               2.       1     20.0%\r\n"
       "          missing       2     40.0%\r\n"
       "\r\n"
       "        V2     1.       1     20.0%\r\n"
       "               2.       3     60.0%\r\n"
       "          missing       1     20.0%\r\n"
       "\r\n"
       "Note: all internal variates are dichotomous.\r\n",
       {2, 1, 1, 1}},
      {"a missing code between two answered ones keeps a level", {2},
       "1,2\n3,2\n2,1\n",
       "\r\n"
       "        V1     1.       1     33.3%\r\n"
       "               2.       0      0.0%\r\n"
       "               3.       1     33.3%\r\n"
       "          missing       1     33.3%\r\n"
       "\r\n"
       "        V2     1.       1     33.3%\r\n"
       "          missing       2     66.7%\r\n"
       "\r\n",
       {1, 1, 1}},
      {"no missing line where nothing is missing; negative answers reach up to 0", {-1},
       "-3,1\n-2,1\n,1\n",
       "\r\n"
       "        V1    -3.       1     33.3%\r\n"
       "              -2.       1     33.3%\r\n"
       "              -1.       0      0.0%\r\n"
       "               0.       0      0.0%\r\n"
       "          missing       1     33.3%\r\n"
       "\r\n"
       "        V2     1.       3    100.0%\r\n"
       "\r\n",
       {2, 2, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing_support::discard_run();
    configure(2, {1, 2}, 2, 4001, true);
    run.settings.missing_given = 1;
    for (int16_t code : c.missing) run.settings.missing_code_flags[code + 128] = 1;
    EXPECT_EQ(tables(c.data), c.tables);
    ASSERT_EQ(static_cast<size_t>(run.cell_count), c.answered.size());
    for (int cell = 1; cell <= run.cell_count; ++cell) EXPECT_EQ(run.cell_answered[cell], c.answered[cell - 1]) << cell;
  }
}

// The first model variable without an answer ends the run once every range
// is known; an external one counts too.
TEST_F(TablesTest, EveryAnswerMissingEndsTheRun) {
  configure(3, {1, 3, 2}, 2, 4001, true, {"A", "B", "C"});
  run.settings.missing_given = 1;
  run.settings.missing_code_flags[-1 + 128] = 1;
  run.settings.missing_code_flags[9 + 128] = 1;
  read("1,9,\n2,,9\n");
  pack();
  const std::string printed = expect_exit(1, [] { compute_level_ranges(); });
  EXPECT_NE(printed.find("Every answer of C is missing."), std::string::npos) << printed;
}

}  // namespace
