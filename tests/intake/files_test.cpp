// The file set: input files, the scratch file, the result file names and
// the fatal file messages.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "intake/intake_fixture.h"

namespace {

namespace fs = std::filesystem;
using testing_support::RunTest;

// Starts every test with a readable data.txt and with settings that name it and study.ctl. No test
// here writes the control file: the stages under test take only its name, which decides where the
// result files go.
class FileSetTest : public RunTest {
 protected:
  void SetUp() override {
    RunTest::SetUp();
    write_file("data.txt", "A 1\n");
    run.settings.data_file_name = data_name_.data();
    run.settings.control_file_name = control_name_.data();
  }
  // The settings keep plain pointers into these two strings, so they are members that live as long
  // as the test. Giving either a new value could move its characters and leave the setting
  // dangling.
  std::string data_name_ = "data.txt";
  std::string control_name_ = "study.ctl";
};

// In these cases a final .ctl comes off in either letter case, and a dot in a directory name or at
// the start of a file name ends nothing: sub.d/run and sub/.hidden stay whole.
TEST_F(FileSetTest, ResultNamesFollowTheControlFile) {
  struct Case {
    std::string control;
    std::string base;  // the result names are base + ".cel", ".gam", ".lam"
  };
  // This directory has 70 + 1 + 30 + 1 = 102 characters, so the control name has 111 and a result
  // name with its .tmp ending 115.
  const std::string long_directory = std::string(70, 'd') + "/" + std::string(30, 'e') + "/";
  const Case cases[] = {
      {"study.ctl", "study"},
      {"surveydata.ctl", "surveydata"},
      {"anes_k3_random.ctl", "anes_k3_random"},
      {"anes_k3_default.ctl", "anes_k3_default"},
      {"sub/study.ctl", "sub/study"},
      {"study", "study"},
      {"Sub.D/Study.CTL", "Sub.D/Study"},
      {"sub.d/run", "sub.d/run"},
      {"a.b.ctl", "a.b"},
      {"./x.ctl", "./x"},
      {".hidden.ctl", ".hidden"},
      {"sub/.hidden", "sub/.hidden"},
      {"sub/surveydata", "sub/surveydata"},
      {long_directory + "study.ctl", long_directory + "study"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.control);
    // Discarding the run comes before the settings are filled, so that each case sets up its own
    // names on a fresh run.
    testing_support::discard_run();
    fs::path dir = fs::path(c.control).parent_path();
    if (!dir.empty()) fs::create_directories(dir);
    std::string control = c.control;
    run.settings.data_file_name = data_name_.data();
    run.settings.control_file_name = control.data();
    open_input_files();
    open_output_files();
    EXPECT_EQ(std::string(run.cell_file_name), c.base + ".cel");
    EXPECT_EQ(std::string(run.gamma_out_name), c.base + ".gam");
    EXPECT_EQ(std::string(run.lambda_out_name), c.base + ".lam");
    EXPECT_EQ(std::string(run.cell_file->name), c.base + ".cel");
    for (const char* ext : {".cel", ".gam", ".lam"}) {
      // Written under a temporary name until the run ends normally.
      EXPECT_TRUE(fs::exists(c.base + ext + ".tmp")) << ext;
      // The base study occurs twice in the table, so this also shows that discarding the first run
      // did not move its files to their final names.
      EXPECT_FALSE(fs::exists(c.base + ext)) << ext;
    }
    // Compares the base name with the end of the expected one, so a name with or without its
    // directory passes: for sub/study, a 5-character study is matched from position 4.
    EXPECT_EQ(c.base.substr(c.base.size() - std::strlen(run.output_base_name)), run.output_base_name);
    EXPECT_TRUE(fs::exists("scratch.tmp"));
    EXPECT_EQ(fs::file_size("scratch.tmp"), 0u);
  }
}

TEST_F(FileSetTest, FatalFileMessagesAndWhatIsLeftOnDisk) {
  struct Case {
    const char* what;
    const char* data;
    const char* lambda;
    const char* gamma;
    const char* blocked;  // a directory in the way of this result file
    const char* message;
    // False for failures of the input files, which end the run before the scratch file is made,
    // and true for a result file, which is opened after it.
    bool scratch_made;
  };
  // Each case gets past the checks of the cases before it. The gamma case names data.txt as its
  // lambda file because that file only has to open.
  const Case cases[] = {
      {"no data file name", nullptr, nullptr, nullptr, nullptr, "No input data file was specified.", false},
      {"data file missing", "missing.txt", nullptr, nullptr, nullptr, "Error opening input data file.", false},
      {"lambda file missing", "data.txt", "missing.lam", nullptr, nullptr, "Error opening input lambda file.",
       false},
      {"gamma file missing", "data.txt", "data.txt", "missing.gam", nullptr, "Error opening input gamma file.",
       false},
      {"a result file cannot be created", "data.txt", nullptr, nullptr, "study.gam",
       "Error opening output model files.", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing_support::discard_run();
    // The blocked case turns this name into a directory, which remove_all takes away as readily as
    // a file.
    fs::remove_all("study.gam");
    fs::remove("scratch.tmp");
    for (const char* name : {"study.cel", "study.gam", "study.lam"}) write_file(name, "earlier run\n");
    if (c.blocked) {
      fs::remove(c.blocked);
      fs::create_directory(c.blocked);
    }
    std::string data = c.data ? c.data : "", lambda = c.lambda ? c.lambda : "", gamma = c.gamma ? c.gamma : "";
    run.settings.control_file_name = control_name_.data();
    // An absent name has to reach the run as null; the strings above hold an empty text for it
    // only so that they can be built.
    run.settings.data_file_name = c.data ? data.data() : nullptr;
    run.settings.lambda_file_name = c.lambda ? lambda.data() : nullptr;
    run.settings.gamma_file_name = c.gamma ? gamma.data() : nullptr;
    std::string printed = expect_exit(1, [] {
      open_input_files();
      open_output_files();
    });
    EXPECT_EQ(printed, std::string("\n\nQUM crashed for the following reason:\n\n\t") + c.message + "\n\n");
    testing_support::discard_run();  // flushes what the run left open
    for (const char* name : {"study.cel", "study.gam", "study.lam"}) {
      // The blocked name is a directory now and has no text to compare. The other two result files
      // must still be untouched and have no temporary file left.
      if (c.blocked && std::string(name) == c.blocked) continue;
      EXPECT_EQ(read_file(name), "earlier run\n") << name;
      EXPECT_FALSE(fs::exists(std::string(name) + ".tmp")) << name;
    }
    EXPECT_EQ(fs::exists("scratch.tmp"), c.scratch_made);
  }
}

// A directory holding the name makes the creation fail, and the run goes on with a null
// scratch_file, so code using that pointer has to allow for null.
TEST_F(FileSetTest, ScratchFileThatCannotBeCreatedIsNoFault) {
  fs::create_directory("scratch.tmp");
  open_input_files();
  open_output_files();
  EXPECT_EQ(run.scratch_file, nullptr);
  EXPECT_NE(run.data_file, nullptr);
  EXPECT_NE(run.cell_file, nullptr);
}

TEST_F(FileSetTest, StartFilesAreOpenedWhenNamed) {
  write_file("start.lam", "0.5\n");
  write_file("start.gam", "1\n");
  std::string lambda = "start.lam", gamma = "start.gam";
  run.settings.lambda_file_name = lambda.data();
  run.settings.gamma_file_name = gamma.data();
  open_input_files();
  ASSERT_NE(run.lambda_in_file, nullptr);
  ASSERT_NE(run.gamma_in_file, nullptr);
  EXPECT_EQ(std::string(run.lambda_in_file->name), "start.lam");
  EXPECT_EQ(std::string(run.gamma_in_file->name), "start.gam");
  EXPECT_EQ(std::string(run.control_name_copy), "study.ctl");
  // Compares addresses, not text: the copy must have storage of its own.
  EXPECT_NE(run.control_name_copy, run.settings.control_file_name);
}

}  // namespace
