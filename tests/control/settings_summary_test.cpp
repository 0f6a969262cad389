// After reading: the statement checks, the variable order and the summary
// on the title row and the log.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "console/screen.h"
#include "control/control_support.h"

namespace {

// The log from the summary heading on.
std::string from_summary(const std::string& log) {
  // The CR LF on both sides makes the heading match only as a whole line. The result starts with
  // the first of them, so an expected text built with dos() opens with an empty line.
  size_t at = log.find("\r\nControl file summary\r\n");
  // Without this branch substr(npos) would throw; the placeholder text lets the comparison fail
  // readably instead.
  return at == std::string::npos ? "(no summary)" : log.substr(at);
}

// Columns from..to are inclusive and count from 1, and an empty range gives "". The row comes
// first here, while cell() takes the column first.
std::string row_text(int row, int from, int to) {
  std::string s;
  for (int c = from; c <= to; ++c) s += static_cast<char>(console::screen().cell(c, row).character);
  return s;
}

}  // namespace

// complete() is for control texts that must pass the checks and goes on to the summary;
// check_log() stops after the checks, so its texts may hold faults.
class SummaryTest : public ControlTest {
 protected:
  // The stages that follow reading, as the run calls them.
  void complete(const std::string& text, const char* name = "run1.ctl") {
    read_control(text, name);
    check_statements();
    // ASSERT leaves complete() only, not the test that called it: after an error no order or
    // summary is made, and the caller's own expectations still run.
    ASSERT_EQ(run.error_count, 0);
    build_variable_order();
    print_control_summary();
  }
  // What check_statements adds to the log.
  std::string check_log(const std::string& text) {
    read_control(text);
    // Measured after reading, so that what read_control logs is cut off and only the lines of the
    // checks are compared.
    const size_t before = log_text().size();
    check_statements();
    return log_text().substr(before);
  }
};

TEST_F(SummaryTest, WorkedExampleSummary) {
  complete(WORKED_EXAMPLE);
  EXPECT_EQ(run.settings.max_records, 4001);
  const std::string log = log_text();
  // One search across three pieces: the end-of-file lines, the default-limit message and the
  // heading must follow each other with nothing logged in between.
  EXPECT_NE(log.find(end_of_file_lines() + dos({"Default maximum #subjects assumed.", "", "Control file summary"})),
            std::string::npos);
  // Compares everything to the end of the log, so an extra line after the last variable fails too.
  // Variable names stand after five blanks, padded to ten characters.
  EXPECT_EQ(from_summary(log), dos({"",
                                    "Control file summary",
                                    "",
                                    "      Control file name : run1.ctl",
                                    "             Case label : ID",
                                    "        Input data file : survey.dat",
                                    "     Initial QUM scores : Default (equal values)",
                                    "         Fit QUM scores : Gradient",
                                    " Initial pure type prob : Random",
                                    "     Fit Pure Type Prob : Morvath 1974",
                                    "    #internal variables : 4",
                                    "    #external variables : 1",
                                    "   max #records to read : 4001",
                                    "              #profiles : 3",
                                    "",
                                    "",
                                    "4 internal variables:",
                                    "     Q1        ",
                                    "     Q2        ",
                                    "     Q3        ",
                                    "     Q4        ",
                                    "",
                                    "",
                                    "  1 external variables:",
                                    "     AGE       "}));
  // The name centred on the title row in bright white.
  EXPECT_EQ(row_text(1, 35, 44), " run1.ctl ");
  // The name has 8 characters, so it starts at column (81 - 8) / 2 = 36 and ends at 43; the row
  // text above takes in one blank on either side.
  EXPECT_EQ(console::screen().cell(36, 1).attribute, 15);
}

// Other settings change single lines of the summary.
TEST_F(SummaryTest, SummaryLines) {
  // Valid on its own. B is in neither list, so it stays out of the model: the RECORDS case below
  // expects 0 external variables.
  const std::string base = "INFILE d.dat; INPUT ID A B; INTERNAL A; PROFILES 2; ";
  struct Case {
    std::string text;
    // An entry may join several lines with CR LF, which fixes their order as well. One that ends
    // in CR LF also demands an empty line after it.
    std::vector<std::string> lines;  // each must be a whole line of the summary
    // Matched as plain substrings anywhere in the summary. "external variables:" therefore means
    // the heading of the list, since the count line has a blank before its colon.
    std::vector<std::string> missing;
  };
  // Among the rules covered: NOFIT shows as "No" even beside a LAMBDAFIT, EM alone sets both
  // updates, a name of 13 letters prints as its first 10, and the codes 9 -1 98 9 come out sorted
  // without the repeat as -1 9 98.
  const Case cases[] = {
      {base + "INGAMMA scores.gam;", {"       Input gamma file : scores.gam", "         Fit QUM scores : Morvath 1974"},
       {"     Initial QUM scores : "}},
      {base + "INGAMMA RANDOM NOFIT;", {"     Initial QUM scores : Random", "         Fit QUM scores : No"}, {}},
      {base + "INLAMBDA PURE1 NOFIT; LAMBDAFIT GRADIENT;",
       {" Initial pure type prob : Pure Type I", "     Fit Pure Type Prob : No"}, {}},
      {base + "INLAMBDA 'p.lam'; LAMBDAFIT GRADIENT;",
       {"      Input lambda file : p.lam", "     Fit Pure Type Prob : Gradient"}, {" Initial pure type prob : "}},
      {base + "RECORDS 250;", {"   max #records to read : 250", "    #external variables : 0", "1 internal variables:"},
       {"external variables:"}},
      {"INFILE d NOID; INPUT A B; INTERNAL A; PROFILES 2;", {"             Case label : RECNUM"}, {}},
      {base + "TOLERANCE 1e-10; ITERATIONS 20000;",
       {"              #profiles : 2\r\n              Tolerance : 1e-10\r\n   Max outer iterations : 20000\r\n"},
       {}},
      {base + "GAMMAFIT EM; LAMBDAFIT EM;", {"         Fit QUM scores : EM", "     Fit Pure Type Prob : EM"}, {}},
      {base + "EM; INLAMBDA RANDOM NOFIT;", {"         Fit QUM scores : EM", "     Fit Pure Type Prob : No"}, {}},
      {base + "EM; ACCELERATE; ITERATIONS 900;",
       {"   Max outer iterations : 900\r\n           Acceleration : SQUAREM\r\n"}, {"Tolerance"}},
      {base + "TOLERANCE 0.00025;", {"              Tolerance : 0.00025"}, {"Max outer iterations"}},
      {base + "ITERATIONS 3;", {"   Max outer iterations : 3"}, {"Tolerance"}},
      {base, {}, {"Tolerance", "Max outer iterations", "Missing answer codes", "Acceleration"}},
      {"INFILE d; INPUT ID ABCDEFGHIJKLM B; INTERNAL ABCDEFGHIJKLM; PROFILES 2;", {"     ABCDEFGHIJ"}, {}},
      {base + "MISSING 9 -1 98 9;",
       {"              #profiles : 2\r\n   Missing answer codes : -1 9 98", "1 internal variables:"}, {}},
      {base + "ITERATIONS 3; MISSING;", {"   Missing answer codes : -1\r\n   Max outer iterations : 3"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // from_summary takes the first heading in the log, so a summary from the case before must be
    // gone by now.
    testing_support::discard_run();
    complete(c.text);
    const std::string summary = "\r\n" + from_summary(log_text());
    // The line ends around the entry rule out partial matches: a limit of 3 would not be satisfied
    // by a line showing 30.
    for (const std::string& line : c.lines)
      EXPECT_NE(summary.find("\r\n" + line + "\r\n"), std::string::npos) << line;
    for (const std::string& text : c.missing) EXPECT_EQ(summary.find(text), std::string::npos) << text;
  }
}

// The name starts at column (81 - length) / 2; a name too long for that
// starts at column 1 and wraps inside the screen.
TEST_F(SummaryTest, NameCentredOnTheTitleRow) {
  struct Case {
    // Length of the whole name, its ".ctl" included.
    int length;
    int column;
  };
  // 9 gives (81 - 9) / 2 = 36, and 78 and 79 give 1 by integer division. From 80 on the formula
  // falls to 0 or below, so column 1 is used instead.
  const Case cases[] = {{9, 36}, {78, 1}, {79, 1}, {80, 1}, {81, 1}, {100, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    testing_support::discard_run();
    // Cells beside and below the name are read too, so the screen is reset to keep characters of
    // another case out of them.
    console::screen().reset();
    const std::string name = std::string(c.length - 4, 'c') + ".ctl";
    complete("INFILE d; INPUT ID A; INTERNAL A; PROFILES 2;", name.c_str());
    const int last = c.column + c.length - 1;
    // Row 1 ends at column 80. For length 100 this compares columns 1 to 80 with the first 80
    // characters; for length 9, columns 36 to 44 with the whole name.
    EXPECT_EQ(row_text(1, c.column, last < 80 ? last : 80), name.substr(0, 81 - c.column));
    // A name at column 1 has no cell to its left to look at.
    if (c.column > 1) {
      EXPECT_EQ(console::screen().cell(c.column - 1, 1).character, ' ');
    }
    EXPECT_EQ(console::screen().cell(c.column, 1).attribute, 15);
    // The rest continues at column 1 of row 2: one character for length 81, twenty for length 100.
    if (c.length > 80) {
      EXPECT_EQ(row_text(2, 1, c.length - 80), name.substr(80));
    }
  }
}

// check_statements: every fault in one pass, in its order, then the default
// record limit.
TEST_F(SummaryTest, CheckMessagesInOrder) {
  struct Case {
    const char* name;
    std::string text;
    // Compared in full, so the order of the messages, the empty lines between them and the absence
    // of others all count.
    std::string log;
    int16_t errors;
  };
  // RECORDS 0 brings the default limit without an error, while 70000 is an error and still brings
  // the default. Variables in both lists are named in INPUT order, whatever order the lists use.
  // Holding the scores raises the largest K from 8124 to 16249; a K above both limits gets only
  // the message for 16249, as 32767 shows.
  const Case cases[] = {
      {"only comments", "/* nothing */\n/* at all */\n",
       dos({"Error: INPUT statement missing or invalid.", "", "Error: INTERNAL statement missing or invalid.", "",
            "Error: INFILE statement missing or invalid.", "", "Error: PROFILES statement missing or invalid.", "",
            "Default maximum #subjects assumed."}),
       4},
      {"PROFILES without digits, RECORDS 0", "INFILE d; INPUT ID A; INTERNAL A; PROFILES abc; RECORDS 0;",
       dos({"Error: PROFILES statement missing or invalid.", "", "Default maximum #subjects assumed."}), 1},
      {"RECORDS right after PROFILES, then both lists",
       "INFILE d; INPUT ID A B C; INTERNAL C A; EXTERNAL A C; RECORDS 70000;",
       dos({"Error: PROFILES statement missing or invalid.", "", "Error: RECORDS statement invalid.", "",
            "Error: Variable A defined as both INTERNAL and EXTERNAL.", "",
            "Error: Variable C defined as both INTERNAL and EXTERNAL.", "", "Default maximum #subjects assumed."}),
       4},
      {"SEED, then MISSING, then both lists",
       "INFILE d; INPUT ID A; INTERNAL A; EXTERNAL A; PROFILES 2; MISSING 9 NA; SEED x;",
       dos({"Error: SEED statement invalid.", "", "Error: MISSING statement invalid.", "",
            "Error: Variable A defined as both INTERNAL and EXTERNAL.", "", "Default maximum #subjects assumed."}),
       3},
      {"both lists with NOID", "INFILE d NOID; INPUT A B; INTERNAL B; EXTERNAL b; PROFILES 2; RECORDS 10;",
       dos({"Error: Variable B defined as both INTERNAL and EXTERNAL.", ""}), 1},
      {"TOLERANCE and ITERATIONS after SEED",
       "INFILE d; INPUT ID A; INTERNAL A; PROFILES 2; RECORDS 5; ITERATIONS 0; TOLERANCE 1; SEED x;",
       dos({"Error: SEED statement invalid.", "", "Error: TOLERANCE statement invalid.", "",
            "Error: ITERATIONS statement invalid.", ""}),
       3},
      {"ACCELERATE with an update that is not EM, after ITERATIONS",
       "INFILE d; INPUT ID A; INTERNAL A; PROFILES 2; RECORDS 5; LAMBDAFIT EM; ACCELERATE; ITERATIONS x;",
       dos({"Error: ITERATIONS statement invalid.", "", "Error: ACCELERATE statement needs the EM updates (EM;).", ""}),
       2},
      {"ACCELERATE with the set that is not EM held",
       "INFILE d; INPUT ID A; INTERNAL A; PROFILES 2; RECORDS 5; LAMBDAFIT EM; INGAMMA RANDOM NOFIT; ACCELERATE;", "",
       0},
      {"nothing wrong", "INFILE d; INPUT ID A; INTERNAL A; PROFILES 2; RECORDS 5;", "", 0},
      // K beyond what the tables' blocks hold is refused before any data is
      // read, right after the PROFILES test.
      {"the most K whose scores are fitted", "INFILE d; INPUT ID A; INTERNAL A; PROFILES 8124; RECORDS 5;", "", 0},
      {"one more K with fitted scores",
       "INFILE d; INPUT ID A; INTERNAL A; PROFILES 8125; RECORDS 70000; GAMMAFIT GRADIENT;",
       dos({"Error: PROFILES 8125 is more than 8124, the most pure types whose scores can be fitted; with INGAMMA "
            "... NOFIT a run holds up to 16249.",
            "", "Error: RECORDS statement invalid.", "", "Default maximum #subjects assumed."}),
       2},
      {"the most K with scores held", "INFILE d; INPUT ID A; INTERNAL A; PROFILES 16249; INGAMMA RANDOM NOFIT; RECORDS 5;", "", 0},
      {"one more K with scores held",
       "INFILE d; INPUT ID A; INTERNAL A; PROFILES 16250; INGAMMA DEFAULT NOFIT; RECORDS 5;",
       dos({"Error: PROFILES 16250 is more than 16249, the most pure types a run can hold.", ""}), 1},
      {"the largest K a statement stores", "INFILE d; INPUT ID A; INTERNAL A; PROFILES 32767; RECORDS 5;",
       dos({"Error: PROFILES 32767 is more than 16249, the most pure types a run can hold.", ""}), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::discard_run();
    EXPECT_EQ(check_log(c.text), c.log);
    // The count covers reading as well as checking and equals the number of "Error:" lines
    // expected, so reading must not have counted any.
    EXPECT_EQ(run.error_count, c.errors);
  }
}

// Internal variables first, then external ones, each in INPUT order.
TEST_F(SummaryTest, VariableOrder) {
  struct Case {
    std::string text;
    // Numbers are positions in INPUT with ID left out: in the first case A is 1, B 2, D 3 and E 4,
    // and D, in neither list, does not appear.
    std::vector<int> order;  // entries 1..model_variable_count
  };
  const Case cases[] = {
      {"INFILE d; INPUT ID A B D E; INTERNAL E B; EXTERNAL A; PROFILES 2;", {2, 4, 1}},
      {"INFILE d NOID; INPUT A B D E; INTERNAL E B; EXTERNAL A D; PROFILES 2;", {2, 4, 1, 3}},
      {"INFILE d; INPUT ID A B C; INTERNAL C; INTERNAL A; PROFILES 2;", {1, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    testing_support::discard_run();
    complete(c.text);
    ASSERT_EQ(run.settings.model_variable_count, static_cast<int16_t>(c.order.size()));
    for (size_t j = 0; j < c.order.size(); ++j) EXPECT_EQ(run.settings.variable_order[j + 1], c.order[j]) << j + 1;
    // The entry after the last must be 0. The second case fills entry 3 with 1, so a leftover from
    // it would show in the third case, which has two entries.
    EXPECT_EQ(run.settings.variable_order[c.order.size() + 1], 0);
  }
  // This is the log of the last case, where two INTERNAL statements add up and name C before A,
  // yet A is listed first.
  const std::string log = log_text();
  EXPECT_NE(log.find(dos({"2 internal variables:", "     A         ", "     C         "})), std::string::npos);
}
