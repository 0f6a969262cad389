// CSV rows of the companions' tables: quoting and splitting give back the
// fields, whatever they hold.
#include <gtest/gtest.h>

#include <cstdlib>
#include <utility>

#include "companion/csv.h"

TEST(Csv, QuotedFieldsSplitBackWhole) {
  const std::vector<std::vector<std::string>> rows = {
      {"3", "7", "", "converged", "k3/s07"},
      {"failed", "Value \"x\" of Q1, line 3", "a\nb", ""},
      {""},
      {",", "\"", "\"\""},
  };
  for (const auto& fields : rows) {
    std::string line;
    for (size_t i = 0; i < fields.size(); ++i) line.append(i ? "," : "").append(companion::csv_quote(fields[i]));
    EXPECT_EQ(companion::csv_split(line), fields) << line;
  }
  EXPECT_EQ(companion::csv_quote("plain text"), "plain text");
  EXPECT_EQ(companion::csv_quote("a,b"), "\"a,b\"");
  EXPECT_EQ(companion::csv_quote("say \"hi\""), "\"say \"\"hi\"\"\"");
}

// A table's text: LF and CR LF row ends, an empty line that is no row, and a
// quoted field that holds a line end.
TEST(Csv, RowsOfATable) {
  const std::vector<std::vector<std::string>> rows = {{"a", "b"}, {"x\ny", ""}, {"3", "4"}};
  EXPECT_EQ(companion::csv_rows("a,b\r\n\n\"x\ny\",\n3,4"), rows);
  EXPECT_TRUE(companion::csv_rows("").empty());
}

// Tolerances as the tables show them: no digit more than reads back as the
// same double, none fewer.
TEST(Csv, ShortestNumbers) {
  const std::pair<double, const char*> cases[] = {
      {1e-10, "1e-10"}, {1e-5, "1e-05"}, {2.5e-7, "2.5e-07"}, {0.000123456789, "0.000123456789"},
      {0.1, "0.1"},     {1e-15, "1e-15"}, {20000, "20000"},    {1.0 / 3.0, "0.3333333333333333"}};
  for (const auto& [value, text] : cases) {
    EXPECT_EQ(companion::shortest_number(value), text);
    EXPECT_EQ(std::strtod(companion::shortest_number(value).c_str(), nullptr), value) << text;
  }
}
