// The data file reader: keys, tokens, codes, record limits and the messages.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "console/display.h"
#include "console/screen.h"
#include "intake/intake_fixture.h"

namespace {

using testing_support::IntakeTest;

// One record as it should stand in the store. The codes start at index 0 here, while the store
// keeps model variable 1 in slot 1.
struct Record {
  std::string key;
  std::vector<int> codes;  // model variables 1..M
};

// One data file with the settings it is read under. at_end says whether nothing but blank lines is
// left after the last record taken, and the flag for further lines is expected to be its opposite.
struct LineCase {
  const char* what;
  std::string data;
  int input_count;
  std::vector<int> order;  // INPUT variable of each model variable
  bool no_id;
  int16_t max_records;
  std::vector<Record> records;
  bool at_end;
};

std::string repeat(char c, size_t n) { return std::string(n, c); }

class ReaderTest : public IntakeTest {};

// The fields of a line; an empty field shows as <>.
std::vector<std::string> fields_of(const std::string& line) {
  // Starts from a used field marked empty, so a splitter that failed to overwrite text or flag of
  // a reused vector would show it.
  std::vector<DataField> fields(1, DataField{"stale", true});
  const size_t n = split_data_line(line, fields);
  std::vector<std::string> shown;
  // The flag and the text are separate facts: a quoted empty token has no text yet is not an empty
  // field, and the reader treats the two differently. The first n fields alone belong to the line.
  for (size_t i = 0; i < n; ++i) shown.push_back(fields[i].empty ? "<>" : fields[i].text);
  return shown;
}

// A comma or tab closes an empty field only when no token has been ended since the separator
// before it. In "a , b" the blank ends a and the comma belongs to the same gap, so no field lies
// between them; in "a,,b" the second comma closes one.
TEST(SplitDataLine, Fields) {
  using V = std::vector<std::string>;
  // Lines with a NUL are built with an explicit length, because a string made from a plain literal
  // would stop at the NUL and the case would test nothing.
  const struct {
    const char* what;
    std::string line;
    V fields;
  } cases[] = {
      {"blanks, runs of them one", "  a  b c ", {"a", "b", "c"}},
      {"commas and tabs end fields", "a,b\tc", {"a", "b", "c"}},
      {"empty fields between commas and tabs", "a,,b\t\tc,\t,d", {"a", "<>", "b", "<>", "c", "<>", "<>", "d"}},
      {"blanks around separators", "a , b\t \t c", {"a", "b", "<>", "c"}},
      {"empty first fields", " ,\ta", {"<>", "<>", "a"}},
      {"a last separator closes nothing more", "a,b,", {"a", "b"}},
      {"an empty line", "", {}},
      {"quoted with separators inside", "\"a b,c\td\" e", {"a b,c\td", "e"}},
      {"doubled quotes", "\"say \"\"hi\"\"\",\"\"\"\"", {"say \"hi\"", "\""}},
      {"an empty quoted token is no empty field", "\"\",x", {"", "x"}},
      {"text after the closing quote joins", "\"k5\"x,\"a\"b\"c\"", {"k5x", "ab\"c\""}},
      {"a quote inside a token is a character", "ab\"c d\"", {"ab\"c", "d\""}},
      {"an unclosed quote closes at the line's end", "a,\"b, c", {"a", "b, c"}},
      {"NUL after a separator is a blank", std::string("a \0 b", 5), {"a", "b"}},
      {"NUL ending a token ends the line", std::string("a\0 b", 4), {"a"}},
      {"NUL inside quotes ends the line", std::string("\"a\0b\" c", 7), {"a"}},
  };
  for (const auto& c : cases) EXPECT_EQ(fields_of(c.line), c.fields) << c.what;
}

// Each case reads a whole file on a fresh run and compares the record count, the end flags, the
// keys and the codes. All model variables are set up as internal, which leaves the order list
// alone to decide which column lands in which slot.
TEST_F(ReaderTest, DataLines) {
  const std::string line254 = "K254" + repeat(' ', 248) + " 9";  // 254 characters
  const std::string line600 = "K600" + repeat(' ', 592) + "3 4";  // 600 characters
  // The order list picks columns by INPUT number: with {4, 1} the line A 1 190.0 "text" 2 gives 2,
  // 1, and the columns in between are not checked. Columns the line lacks become -1, as do empty
  // fields, NA and a single dot. With NOID the first field is already a value, so ",5" gives -1, 5
  // under key 1. In the case with a limit of one record, B x is left unread, so its x is no error.
  const std::vector<LineCase> cases = {
      {"three values", "A1 1 2 3\n", 3, {1, 2, 3}, false, 4001, {{"A1", {1, 2, 3}}}, true},
      {"value beyond INPUT ignored, code or not", "A1 1 2 x\n", 2, {1, 2}, false, 4001, {{"A1", {1, 2}}}, true},
      {"missing value is -1", "A1 1 2 3\n", 4, {1, 2, 3, 4}, false, 4001, {{"A1", {1, 2, 3, -1}}}, true},
      {"empty field between commas", "A1,1,,3\n", 3, {1, 2, 3}, false, 4001, {{"A1", {1, -1, 3}}}, true},
      {"empty fields as pandas writes them", "A1,,2,\nA2,1,,\n", 3, {1, 2, 3}, false, 4001,
       {{"A1", {-1, 2, -1}}, {"A2", {1, -1, -1}}}, true},
      {"empty first field is an empty key", " ,5,6\n", 2, {1, 2}, false, 4001, {{"", {5, 6}}}, true},
      {"empty first field with NOID is the first value", ",5\n", 2, {1, 2}, true, 4001, {{"1", {-1, 5}}}, true},
      {"a comma after a blank closes no field; one after a comma and blanks does", "A1 ,1 ,  ,3\n", 3,
       {1, 2, 3}, false, 4001, {{"A1", {1, -1, 3}}}, true},
      {"leading blanks", "   A1 5\n", 1, {1}, false, 4001, {{"A1", {5}}}, true},
      {"12-character key keeps 10", "ABCDEFGHIJKL 4\n", 1, {1}, false, 4001, {{"ABCDEFGHIJ", {4}}}, true},
      {"two tabs in a row close an empty field", "KEY1\t11\t22\t\t33\n", 4, {1, 2, 3, 4}, false, 4001,
       {{"KEY1", {11, 22, -1, 33}}}, true},
      {"NA and . are missing values", "K\tNA\t.\t3\n", 3, {1, 2, 3}, false, 4001, {{"K", {-1, -1, 3}}}, true},
      {"quoted key and codes as R writes them", "\"r 1, \"\"x\"\"\",\"3\",2,NA\n", 3, {1, 2, 3}, false, 4001,
       {{"r 1, \"x\"", {3, 2, -1}}}, true},
      {"columns outside the model hold any text", "A 1 190.0 \"text\" 2\n", 4, {4, 1}, false, 4001,
       {{"A", {2, 1}}}, true},
      {"a header of the INPUT names is no record", "\"\",\"v1\",\"V2\"\n\"A\",1,2\n", 2, {1, 2}, false, 4001,
       {{"A", {1, 2}}}, true},
      {"a header with NOID, its NOID keys count records", "V1\tV2\n\n5\t6\n", 2, {2}, true, 4001,
       {{"1", {6}}}, true},
      {"a byte order mark at the start of the file", "\xEF\xBB\xBF" "K1 2\n", 1, {1}, false, 4001, {{"K1", {2}}},
       true},
      {"a byte order mark before a NOID header", "\xEF\xBB\xBF" "V1\n3\n", 1, {1}, true, 4001, {{"1", {3}}}, true},
      {"only the first line may be a header", "A 1\nB x\n", 1, {1}, false, 1, {{"A", {1}}}, false},
      {"forms of a code", "K 3.0 +4 -2 3. 127 -128 007 -0.000\n", 8, {1, 2, 3, 4, 5, 6, 7, 8}, false, 4001,
       {{"K", {3, 4, -2, 3, 127, -128, 7, 0}}}, true},
      {"blank lines are no records", "\n \t \nB 1\n\n  \n", 1, {1}, false, 4001, {{"B", {1}}}, true},
      {"a 254-character line and its line end are one record", line254 + "\nL 2\n", 1, {1}, false, 4001,
       {{"K254", {9}}, {"L", {2}}}, true},
      {"a line of 600 characters is one record", line600 + "\nL 2\n", 2, {1, 2}, false, 4001,
       {{"K600", {3, 4}}, {"L", {2, -1}}}, true},
      {"NOID keys count records, not blank lines", "5 6\n\n7 8 9\n", 2, {1, 2}, true, 4001,
       {{"1", {5, 6}}, {"2", {7, 8}}}, true},
      {"more lines than RECORDS", "A 1\nB 2\nC 3\n", 1, {1}, false, 2, {{"A", {1}}, {"B", {2}}}, false},
      {"only blank lines past RECORDS", "A 1\nB 2\n\n \t\r\n", 1, {1}, false, 2, {{"A", {1}}, {"B", {2}}}, true},
      {"model order: internal first", "A 1 2 3\n", 3, {3, 1}, false, 4001, {{"A", {3, 1}}}, true},
      {"CR LF line ends and a last line without one", "A 1\r\nB 2", 1, {1}, false, 4001,
       {{"A", {1}}, {"B", {2}}}, true},
      {"lone CR line ends", "A 1\rB 2\r\rC 3\r", 1, {1}, false, 4001, {{"A", {1}}, {"B", {2}}, {"C", {3}}}, true},
      {"NUL after a separator does not end the line", std::string("A 1 \0 2\n", 8), 2, {1, 2}, false, 4001,
       {{"A", {1, 2}}}, true},
      {"NUL ending a token ends the line", std::string("A 1\0 2\n", 7), 2, {1, 2}, false, 4001,
       {{"A", {1, -1}}}, true},
      {"a long token is read whole", "A " + repeat('0', 80) + "5 6\n", 2, {1, 2}, false, 4001, {{"A", {5, 6}}},
       true},
  };
  for (const LineCase& c : cases) {
    SCOPED_TRACE(c.what);
    testing_support::discard_run();
    configure(c.input_count, c.order, static_cast<int>(c.order.size()), c.max_records, c.no_id);
    EXPECT_NO_THROW(read(c.data));
    // Counts records, not lines of the file: blank lines and a header are left out. The loop below
    // indexes the store by the expected count, so a wrong count stops the test here.
    ASSERT_EQ(run.data_file->line_count, static_cast<int16_t>(c.records.size()));
    // Reaching the record limit does not by itself mean that lines are left: blank lines after the
    // last record still count as the end of the file.
    EXPECT_EQ(run.data_file->at_end, c.at_end ? 1 : 0);
    EXPECT_EQ(run.more_lines_follow, c.at_end ? 0 : 1);
    EXPECT_EQ(run.error_count, 0);
    for (size_t r = 1; r <= c.records.size(); ++r) {
      const Record& want = c.records[r - 1];
      EXPECT_EQ(std::string(run.record_keys[r]), want.key) << "record " << r;
      std::vector<int> codes;
      for (size_t v = 1; v <= want.codes.size(); ++v) codes.push_back(run.record_codes[r][v]);
      EXPECT_EQ(codes, want.codes) << "record " << r;
      // Slot 0 belongs to no model variable and has to stay 0.
      EXPECT_EQ(run.record_codes[r][0], 0);
    }
  }
}

// Every value token that is no code is reported with its line (blank lines
// counted), the first 20 one by one; the run ends after the count line.
TEST_F(ReaderTest, ValuesThatAreNoCodes) {
  const std::string fatal = "\n\nQUM crashed for the following reason:\n\n\tFatal error(s) found in input data file.\n\n";
  // Builds the log text for one bad value from its token, the number in the default name V1, V2
  // and so on, and its line in the file.
  auto error = [](const std::string& value, int variable, int line) {
    return "Error: Value \"" + value + "\" of V" + std::to_string(variable) + " in line " + std::to_string(line) +
           " of data.txt is not a code from -128 to 127.\r\n\r\n";
  };
  configure(3, {1, 2, 3}, 3);
  std::string printed = expect_exit(
      1, [&] { read("A 1 2 3\nB 999 x 2.9\n\nC 1e3 128 -129\nD na 3.01 .5\nE \"\" \"1\"x N/A\n"); });
  // The run ends only after the whole file has been read, so one run lists the bad values of every
  // line, and lines with errors still count among the 5 records.
  EXPECT_EQ(printed, fatal);
  EXPECT_EQ(log(), error("999", 1, 2) + error("x", 2, 2) + error("2.9", 3, 2) + error("1e3", 1, 4) +
                       error("128", 2, 4) + error("-129", 3, 4) + error("na", 1, 5) + error("3.01", 2, 5) +
                       error(".5", 3, 5) + error("", 1, 6) + error("1x", 2, 6) + error("N/A", 3, 6) +
                       "5 records read from data.txt.\r\n\r\n");
  // Four lines with three bad values each.
  EXPECT_EQ(run.error_count, 12);

  // A token is shown with at most 80 characters; past 20 values one count.
  testing_support::discard_run();
  configure(1, {1}, 1);
  std::string data = "K 1\nK " + repeat('y', 100) + "\n";
  for (int i = 0; i < 24; ++i) data += "K 300\n";
  printed = expect_exit(1, [&] { read(data); });
  EXPECT_EQ(printed, fatal);
  std::string want = error(repeat('y', 80), 1, 2);
  for (int line = 3; line <= 21; ++line) want += error("300", 1, line);
  want += "Error: 5 more values in data.txt are not codes.\r\n\r\n26 records read from data.txt.\r\n\r\n";
  EXPECT_EQ(log(), want);
}

// A first line whose model values are none of them codes or missing values
// is a header: skipped with a log line when it names the INPUT variables in
// order (any case, the key field not compared), the end of the run when not.
TEST_F(ReaderTest, HeaderLine) {
  const std::string names = "Line 2 of data.txt holds the variable names.\r\n1 records read from data.txt.\r\n\r\n";
  auto crash = [](const std::string& text) {
    return "\n\nQUM crashed for the following reason:\n\n\t" + text + "\n\n";
  };
  struct Case {
    const char* what;
    std::string data;
    std::vector<std::string> input;  // INPUT names
    std::vector<int> order;
    std::string printed;  // the crash report, or empty when the run goes on
    std::string log;
  };
  // Only model columns decide whether the line is a header, but then all INPUT names are compared.
  // The line "id,,Q1" shows both sides: with Q1 alone in the model it is a header with an empty
  // name, and with both variables in the model its empty field is a missing value, so it is a
  // record and Q1 a bad code. Long lists are cut after 60 characters, here 40 + 1 + 19 and 30 + 1
  // + 29; the fourth dot ends the sentence.
  const std::vector<Case> cases = {
      {"pandas: empty index name", "\n,AGE,q1\nr,1,2\n", {"age", "Q1"}, {1, 2}, "", names},
      {"a code outside the model does not keep it from being a header", "\nid 3 q1\nr 1 2\n", {"AGE", "Q1"}, {2},
       crash("Line 2 of data.txt names the variables 3 q1; INPUT lists AGE Q1."), ""},
      {"names in another order", "\n,q1,age\nr,1,2\n", {"AGE", "Q1"}, {1, 2},
       crash("Line 2 of data.txt names the variables q1 age; INPUT lists AGE Q1."), ""},
      {"too few names", "\n\"\",\"AGE\"\n", {"AGE", "Q1"}, {1, 2},
       crash("Line 2 of data.txt names the variables AGE; INPUT lists AGE Q1."), ""},
      {"an empty name", "\nid,,Q1\n", {"AGE", "Q1"}, {2},
       crash("Line 2 of data.txt names the variables  Q1; INPUT lists AGE Q1."), ""},
      {"long lists are cut", "\nk " + repeat('a', 40) + " " + repeat('b', 40) + "\n",
       {repeat('x', 30), repeat('y', 30), "Z"}, {1},
       crash("Line 2 of data.txt names the variables " + repeat('a', 40) + " " + repeat('b', 19) +
             "...; INPUT lists " + repeat('x', 30) + " " + repeat('y', 29) + "...."),
       ""},
      {"a missing model value makes it a record", "\nid,,Q1\n", {"AGE", "Q1"}, {1, 2}, crash("Fatal error(s) found in input data file."),
       "Error: Value \"Q1\" of Q1 in line 2 of data.txt is not a code from -128 to 127.\r\n\r\n"
       "1 records read from data.txt.\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing_support::discard_run();
    configure(static_cast<int>(c.input.size()), c.order, static_cast<int>(c.order.size()), 4001, false, c.input);
    if (c.printed.empty()) {
      read(c.data);
      EXPECT_EQ(run.error_count, 0);
    } else {
      // A header that does not match ends the run before any count line, so the log expected for
      // it is empty.
      EXPECT_EQ(expect_exit(1, [&] { read(c.data); }), c.printed);
    }
    EXPECT_EQ(log(), c.log);
  }
}

// Keys cut to 10 characters that whole keys tell apart: every record of such
// a cut key is counted, for the warning at the end of the run.
TEST_F(ReaderTest, CutKeysThatCollideAreCounted) {
  struct Case {
    const char* what;
    std::string data;
    bool no_id;
    int32_t sharing;
  };
  // The first 10 characters of the long keys are all "respondent". In the first case all 4 records
  // count, including the two that share a whole key, since other whole keys fall on the same cut
  // key. A key of exactly 10 characters is not cut but still collides with a longer one. The same
  // whole key twice is no collision, because cutting did not cause it.
  const Case cases[] = {
      {"four long keys, one cut", "respondent_0001 1\nrespondent_0002 1\nrespondent_0001 2\nrespondent_0004 1\n",
       false, 4},
      {"a key of 10 and one longer", "abcdefghij 1\nabcdefghijk 1\nother 1\n", false, 2},
      {"the same long key twice", "respondent_0001 1\nrespondent_0001 2\n", false, 0},
      {"NOID keys", "1\n2\n", true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing_support::discard_run();
    configure(1, {1}, 1, 4001, c.no_id);
    read(c.data);
    EXPECT_EQ(run.cut_key_sharing, c.sharing);
  }
}

// With a limit of 2, the reader looks past blank lines for a third record. It finds C in the first
// case and adds the notice, but C is neither stored nor counted.
TEST_F(ReaderTest, LinesPastRecordsAreNamedInTheLog) {
  struct Case {
    const char* what;
    std::string data;
    std::string log;
  };
  const Case cases[] = {
      {"a record left", "A 1\n\nB 2\n \n\tC 3\n",
       "2 records read from data.txt.\r\n"
       "More lines follow in data.txt: only the first 2 were read (RECORDS).\r\n\r\n"},
      {"the file ends at RECORDS", "A 1\nB 2", "2 records read from data.txt.\r\n\r\n"},
      {"only blank lines follow", "A 1\nB 2\n\n \r\n", "2 records read from data.txt.\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing_support::discard_run();
    configure(1, {1}, 1, 2);
    read(c.data);
    EXPECT_EQ(log(), c.log);
  }
}

// At most 1048576 characters a line; the number counts every line.
TEST_F(ReaderTest, LineLimit) {
  const size_t limit = 1048576;
  configure(1, {1}, 1);
  // 1 + 1048573 + 2 characters make a line of exactly the limit, its line end not counted. It is
  // accepted, and the line after it is read as usual.
  read("A" + repeat(' ', limit - 3) + " 1\nB 2\n");
  EXPECT_EQ(run.data_file->line_count, 2);
  EXPECT_EQ(run.record_codes[1][1], 1);

  testing_support::discard_run();
  configure(1, {1}, 1);
  std::string printed = expect_exit(1, [&] { read("A 1\n\n" + repeat(' ', limit + 1) + "\nB 2\n"); });
  EXPECT_EQ(printed,
            "\n\nQUM crashed for the following reason:\n\n\tLine 3 of data.txt is longer than 1048576 characters.\n\n");
  EXPECT_EQ(log(), "") << "nothing read yet is reported";
}

TEST_F(ReaderTest, CellFileListsKeysAndCells) {
  configure(1, {1}, 1);
  // The line with a single comma is a record with an empty key and no value, not a blank line. Its
  // code is -1, which sorts last, so it gets cell 3 and its key is written as 10 blanks. The long
  // key is cut to 10 characters and leaves just the separating blank before the number.
  read("ABCDEFGHIJKL 2\nAB 1\n,\n");
  pack();
  EXPECT_EQ(cell_file(),
            "AB         00001\r\n"
            "ABCDEFGHIJ 00002\r\n"
            "           00003\r\n");
  // The log follows the order of the stages: the count from reading, the number of patterns from
  // packing, then the note on the saved file.
  EXPECT_EQ(log(),
            "3 records read from data.txt.\r\n\r\n"
            "3 unique data patterns.\r\n"
            "Saved record keys and cell numbers to run.cel\r\n");
}

// An empty file is read to its end like any other, so the count line with 0 is in the log before
// the run stops.
TEST_F(ReaderTest, NoRecordsIsFatalAfterTheCountLine) {
  configure(1, {1}, 1);
  std::string printed = expect_exit(1, [&] { read(""); });
  EXPECT_EQ(printed, "\n\nQUM crashed for the following reason:\n\n\tNo records in input data file.\n\n");
  EXPECT_EQ(log(), "0 records read from data.txt.\r\n\r\n");
}

// Records the rows of the progress window's inside each time the screen is
// presented.
class ProgressDisplay final : public console::Display {
 public:
  // Copies four rows of 78 characters out of the screen and keeps them only if they differ from
  // the last copy, so presenting an unchanged window twice leaves one entry.
  void show(const console::Screen& s, bool) override {
    std::vector<std::string> rows;
    for (int row = 18; row <= 21; ++row) {
      std::string text;
      for (int column = 2; column <= 79; ++column) text += static_cast<char>(s.cell(column, row).character);
      // For a row of blanks the search returns npos, and adding 1 wraps to 0, so the whole text is
      // erased and the row compares equal to an empty string.
      text.erase(text.find_last_not_of(' ') + 1);
      rows.push_back(text);
    }
    if (seen.empty() || seen.back() != rows) seen.push_back(rows);
  }
  void print(const char*) override {}
  void bell() override {}
  void shutdown(int) override {}
  std::vector<std::vector<std::string>> seen;
};

// Runs the stages by hand instead of through read(), because the screen has to be set up after the
// log file is made and the recording display put in just before the data is read.
TEST_F(ReaderTest, RunningCountEveryHundredRecordsOnTheLineBelowTheStageMessage) {
  configure(1, {1}, 1);
  std::string data;
  // 250 records pass two multiples of 100, and the last 50 appear only in the final message.
  for (int r = 0; r < 250; ++r) data += "K 1\n";
  write_file(data_name_, data);
  create_log_file(control_name_.c_str());
  setup_screen();
  open_input_files();
  open_output_files();
  allocate_pattern_table();
  allocate_record_store();

  ProgressDisplay display;
  // Put in place only for the reading, so what the earlier stages show is not recorded.
  console::set_display(&display);
  read_data_file();
  // The recording display is a local object, so the fixture's own display has to be back before
  // this one goes out of scope.
  console::set_display(&display_);

  // The window is full by now, so every line scrolls it: the stage message
  // sits on row 3 of the inside with the count below it until the final
  // message replaces the count and scrolls up in turn.
  const std::string stage = "reading input data from disk..";
  std::vector<std::vector<std::string>> want_tails = {
      {stage, ""}, {stage, "100 records."}, {stage, "200 records."}, {stage, "250 records read from data.txt."}};
  // Keeps the stage message and the row below it from each recorded window; windows with the
  // message elsewhere are passed over. At index 2 of the four rows the count is at index 3. Once
  // the final message has scrolled the window, the two sit at 1 and 2.
  std::vector<std::vector<std::string>> tails;
  for (size_t i = 0; i < display.seen.size(); ++i) {
    const auto& rows = display.seen[i];
    if (rows[2] == stage) tails.push_back({rows[2], rows[3]});
    if (rows[1] == stage) tails.push_back({rows[1], rows[2]});
  }
  EXPECT_EQ(tails, want_tails);
}

TEST_F(ReaderTest, RecordLimitFollowsThePatternTable) {
  // The order list of all 64 variables is built in place by a function called at once, as
  // configure takes the finished vector.
  configure(64, [] {
    std::vector<int> order;
    for (int i = 1; i <= 64; ++i) order.push_back(i);
    return order;
  }(), 64, 16250);
  write_file(data_name_, "A 1\n");
  create_log_file(control_name_.c_str());
  open_input_files();
  open_output_files();
  // The refused size is 4 x 16251, the records plus slot 0. With 16249 records the same sum gives
  // 65000, which goes through below.
  EXPECT_EQ(expect_exit(1, [] { allocate_pattern_table(); }),
            "\nAttempt to allocate 65004 bytes failed.\n\nExiting to DOS..\n");

  // Goes on with the same run and its open files, lowering only the limit, and then reads the one
  // record to show that the largest accepted table works.
  run.settings.max_records = 16249;
  allocate_pattern_table();
  allocate_record_store();
  read_data_file();
  EXPECT_EQ(run.data_file->line_count, 1);
}

}  // namespace
