// The study API: a control file and its data read by qum's own stages into
// a value, faults back as data, and the protected call putting back what it
// changed.
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "base/ending.h"
#include "base/run_state.h"
#include "console/console.h"
#include "console/display.h"
#include "study/study.h"
#include "support/run_fixture.h"

namespace fs = std::filesystem;

namespace {

using testing_support::RunTest;

class StudyRead : public RunTest {
 protected:
  study::Study read_ok(const std::string& control, const study::ReadOptions& options = {}) {
    study::Outcome<study::Study> got = study::read_study(control, options);
    EXPECT_TRUE(got) << (got.faults.empty() ? "" : got.faults.front().text());
    return got ? *got.value : study::Study{};
  }
};

const char* const CONTROL =
    "INFILE data.txt;\n"
    "INPUT ID A B C;\n"
    "INTERNAL C A;\n"
    "EXTERNAL B;\n"
    "PROFILES 2;\n"
    "INGAMMA RANDOM NOFIT;\n"
    "LAMBDAFIT GRADIENT;\n"
    "SEED 7;\n";

// Records in data order with their whole keys and cells; cells in qum's
// order; the cell file exactly as a run writes it; settings as enums.
TEST_F(StudyRead, RecordsCellsAndSettingsAsARunSeesThem) {
  write_file("run.ctl", CONTROL);
  write_file("data.txt", "a-very-long-key 2 1 1\nb 1 1 2\n\nc 2 1 1\n,1,,2\n");
  const study::Study s = read_ok("run.ctl");
  ASSERT_TRUE(s.has_data);
  ASSERT_EQ(s.records.size(), 4u);
  const struct {
    const char* key;
    std::vector<int> codes;  // A C B: the internal ones in INPUT order, then the external one
  } want[] = {{"a-very-long-key", {2, 1, 1}}, {"b", {1, 2, 1}}, {"c", {2, 1, 1}}, {"", {1, 2, -1}}};
  for (size_t r = 0; r < 4; ++r) {
    SCOPED_TRACE(r);
    EXPECT_EQ(s.records[r].key, want[r].key);
    EXPECT_EQ(s.records[r].codes, want[r].codes);
    EXPECT_EQ(s.cells[static_cast<size_t>(s.records[r].cell - 1)].codes, want[r].codes);
  }
  EXPECT_EQ(s.records[0].cell, s.records[2].cell);
  ASSERT_EQ(s.cells.size(), 3u);
  double weight = 0.0;
  for (const study::Cell& c : s.cells) weight += c.weight;
  EXPECT_EQ(weight, 4.0);
  EXPECT_EQ(s.total_weight, 4.0);
  ASSERT_EQ(s.variables.size(), 3u);
  EXPECT_EQ(s.variables[1].name, "C");
  EXPECT_EQ(s.variables[1].input, 3);
  EXPECT_TRUE(s.variables[1].internal);
  EXPECT_FALSE(s.variables[2].internal);
  EXPECT_EQ(s.internal_count, 2);
  EXPECT_EQ(s.variables[2].level_min, -1);
  EXPECT_EQ(s.variables[2].level_weights, (std::vector<double>{1, 0, 3}));
  // The cell file keeps 10 characters of a key, in sorted order.
  EXPECT_NE(s.cell_file_text.find("a-very-lon 0000"), std::string::npos) << s.cell_file_text;
  EXPECT_EQ(s.cell_file_text.size(), 4u * 18u);

  const study::Settings& t = s.settings;
  EXPECT_EQ(t.inputs, (std::vector<std::string>{"A", "B", "C"}));
  EXPECT_EQ(t.internal, (std::vector<std::string>{"A", "C"}));
  EXPECT_EQ(t.external, (std::vector<std::string>{"B"}));
  EXPECT_EQ(t.scores.start, study::StartMode::Random);
  EXPECT_FALSE(t.scores.fit);
  EXPECT_EQ(t.scores.update, study::Update::FixedPoint);
  EXPECT_EQ(t.probabilities.update, study::Update::Gradient);
  EXPECT_EQ(t.max_records, 4001);
  EXPECT_EQ(t.seed, 7u);
  EXPECT_EQ(s.files.log, "run.log");
  EXPECT_EQ(s.files.scores, "run.gam");
  EXPECT_EQ(s.control_echo.front(), "INFILE data.txt;");
  EXPECT_EQ(s.control_echo.size(), 8u);
  // Nothing written: only the two inputs are there.
  EXPECT_EQ(std::distance(fs::directory_iterator("."), fs::directory_iterator()), 2);
}

// With MISSING: the codes, each variable's levels over its answered codes
// and its missing records; the free probabilities of a pure type count only
// the levels some record answers, with or without MISSING.
TEST_F(StudyRead, MissingAnswersAndTheFreeProbabilities) {
  write_file("data.txt", "a 1 9 1\nb 3 1 2\nc 9 1 2\nd 1 1 \n");
  struct Case {
    const char* statement;
    std::vector<int> codes;
    std::vector<double> a_levels, c_levels;  // the internal A and C
    double a_missing, c_missing;
    long long free_levels;
  };
  const Case cases[] = {
      // A: 1 and 3 answered, 2 has no record; C: -1 is a level, 0 a phantom one.
      {"", {}, {2, 0, 1, 0, 0, 0, 0, 0, 1}, {1, 0, 1, 2}, 0, 0, (3 - 1) + (3 - 1)},
      {"MISSING 9 -1;", {-1, 9}, {2, 0, 1}, {1, 2}, 1, 1, (2 - 1) + (2 - 1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.statement);
    write_file("run.ctl", std::string(CONTROL) + c.statement + "\n");
    const study::Study s = read_ok("run.ctl");
    EXPECT_EQ(s.settings.missing_codes, c.codes);
    EXPECT_EQ(study::is_missing(s.settings, 9), !c.codes.empty());
    EXPECT_EQ(s.variables[0].level_weights, c.a_levels);
    EXPECT_EQ(s.variables[1].level_weights, c.c_levels);
    EXPECT_EQ(s.variables[0].missing_weight, c.a_missing);
    EXPECT_EQ(s.variables[1].missing_weight, c.c_missing);
    EXPECT_EQ(study::observed_free_levels(s), c.free_levels);
  }
}

// The files a run in another folder names, as paths from here.
TEST_F(StudyRead, FilesOfARunInAnotherFolder) {
  fs::create_directories("runs/Study.v1");
  write_file("runs/Study.v1/K2.CTL", CONTROL);
  write_file("runs/Study.v1/data.txt", "a 1 1 1\n");
  const study::Study s = read_ok("K2.CTL", {.folder = "runs/Study.v1"});
  EXPECT_EQ(s.files.control, "runs/Study.v1/K2.CTL");
  EXPECT_EQ(s.files.log, "runs/Study.v1/k2.log");
  EXPECT_EQ(s.files.data, "runs/Study.v1/data.txt");
  EXPECT_EQ(s.files.cells, "runs/Study.v1/K2.cel");
  EXPECT_EQ(s.files.name, "K2");
  EXPECT_EQ(s.records.size(), 1u);
}

// Faults come back as data, each with its file and, for the control file's
// own statements, the line; the display, the exit mode and the run state are
// put back whatever the read met.
TEST_F(StudyRead, FaultsComeBackAsData) {
  struct Case {
    const char* what;
    std::string control, data;
    std::vector<std::string> faults;
  };
  const Case cases[] = {
      {"control file errors", "INFILE data.txt;\nINPUT ID A;\nINTERNAL A Z;\n", "a 1\n",
       {"run.ctl:3: INTERNAL variable Z not found.", "run.ctl: PROFILES statement missing or invalid.",
        "run.ctl: Fatal error(s) found in control file."}},
      {"no data file", "INFILE none.txt;\nINPUT ID A;\nINTERNAL A;\nPROFILES 2;\n", "",
       {"none.txt: Error opening input data file."}},
      {"values that are no codes", "INFILE data.txt;\nINPUT ID A;\nINTERNAL A;\nPROFILES 2;\n", "a 1\nb 9.5\n",
       {"data.txt: Value \"9.5\" of A in line 2 of data.txt is not a code from -128 to 127.",
        "data.txt: Fatal error(s) found in input data file."}},
      {"no control file", "", "", {"run.ctl: Error opening control file."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove("run.ctl");
    fs::remove("data.txt");
    if (!c.control.empty()) write_file("run.ctl", c.control);
    if (!c.data.empty()) write_file("data.txt", c.data);
    set_exit_throws(false);
    const study::Outcome<study::Study> got = study::read_study("run.ctl");
    EXPECT_FALSE(got);
    std::vector<std::string> texts;
    for (const study::Fault& f : got.faults) texts.push_back(f.text());
    EXPECT_EQ(texts, c.faults);
    EXPECT_EQ(console::installed_display(), &display_);
    EXPECT_FALSE(exit_throws());
    EXPECT_EQ(run.log_file, nullptr);
    EXPECT_EQ(run.settings.control_file_name, nullptr);
    EXPECT_EQ(display_.printed, "");
    set_exit_throws(true);
  }
}

// An exception that is not a fatal end passes through, with everything put back.
TEST_F(StudyRead, AnExceptionInTheStagesPassesThroughWithEverythingPutBack) {
  EXPECT_THROW(study::call_stages([](study::StageContext&) {
                 log_line("a line");
                 throw std::runtime_error("not a fatal end");
               }),
               std::runtime_error);
  EXPECT_EQ(console::installed_display(), &display_);
  EXPECT_TRUE(exit_throws());
  EXPECT_EQ(run.log_file, nullptr);
}

TEST(CrashReport, TheReasonOfQumsCrashReport) {
  EXPECT_EQ(study::crash_reason("\n\nQUM crashed for the following reason:\n\n\tError writing a.lam.\n\n"),
            "Error writing a.lam.");
  EXPECT_EQ(study::crash_reason("Warning: pure types 1 and 2 are identical"), std::nullopt);
}

}  // namespace
