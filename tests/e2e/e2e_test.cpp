// End-to-end cases: each folder under tests/e2e/cases is one run of the real
// program.
//   args       the command-line arguments, one per line (absent: none)
//   input/     files copied into an empty working directory first
//   stdin      optional: the run's standard input (otherwise /dev/null)
//   expected/  `status` (the exit status), `stdout`, optionally `stderr`,
//              and every file the run must leave, compared byte for byte
//              (paths relative to the working directory)
//   absent     optional: files that must not exist after the run, one per line
// With QUM_UPDATE_EXPECTED=1 the files under expected/ are rewritten from the
// run instead of compared (and `stderr` is written when the run wrote to
// standard error); review the diff before committing.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/wall_clock.h"

namespace fs = std::filesystem;

namespace {

using testing_support::slurp;

std::vector<std::string> lines_of(const fs::path& p) {
  std::vector<std::string> out;
  if (!fs::exists(p)) return out;
  std::ifstream in(p);
  std::string line;
  while (std::getline(in, line))
    if (!line.empty()) out.push_back(line);
  return out;
}

std::vector<std::string> case_names() {
  std::vector<std::string> names;
  fs::path root = fs::path(QUM_SOURCE_DIR) / "tests" / "e2e" / "cases";
  if (fs::exists(root))
    for (const auto& entry : fs::directory_iterator(root))
      if (entry.is_directory()) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  if (names.empty()) names.push_back("none");
  return names;
}

struct Outcome {
  int status = -1;
  std::string stdout_text;
  std::string stderr_text;
};

Outcome run_qum(const fs::path& workdir, const std::vector<std::string>& args, const fs::path& stdin_file) {
  fs::path out_path = workdir.parent_path() / (workdir.filename().string() + ".stdout");
  fs::path err_path = workdir.parent_path() / (workdir.filename().string() + ".stderr");
  pid_t pid = fork();
  if (pid == 0) {
    if (chdir(workdir.c_str()) != 0) _exit(127);
    int in = open(stdin_file.empty() ? "/dev/null" : stdin_file.c_str(), O_RDONLY);
    int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0 || err < 0) _exit(127);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    std::vector<char*> argv;
    std::string binary = QUM_BINARY;
    argv.push_back(binary.data());
    std::vector<std::string> copy = args;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(binary.c_str(), argv.data());
    _exit(127);
  }
  Outcome o;
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  o.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  o.stdout_text = slurp(out_path);
  o.stderr_text = slurp(err_path);
  fs::remove(out_path);
  fs::remove(err_path);
  return o;
}

class EndToEnd : public ::testing::TestWithParam<std::string> {};

TEST_P(EndToEnd, OutputsMatch) {
  if (GetParam() == "none") GTEST_SKIP() << "no cases";
  fs::path dir = fs::path(QUM_SOURCE_DIR) / "tests" / "e2e" / "cases" / GetParam();
  fs::path work = fs::temp_directory_path() / ("qum-e2e-" + GetParam() + "-" + std::to_string(getpid()));
  fs::remove_all(work);
  fs::create_directories(work);
  if (fs::exists(dir / "input")) fs::copy(dir / "input", work, fs::copy_options::recursive);

  std::vector<std::string> args;
  if (fs::exists(dir / "args")) {
    std::ifstream in(dir / "args");
    std::string line;
    while (std::getline(in, line)) args.push_back(line);
  }
  fs::path stdin_file = fs::exists(dir / "stdin") ? dir / "stdin" : fs::path();
  Outcome o = run_qum(work, args, stdin_file);

  const bool update = std::getenv("QUM_UPDATE_EXPECTED") != nullptr;
  fs::path expected = dir / "expected";
  ASSERT_TRUE(fs::exists(expected)) << "case has no expected/ folder";
  for (const auto& entry : fs::recursive_directory_iterator(expected)) {
    if (!entry.is_regular_file()) continue;
    fs::path rel = fs::relative(entry.path(), expected);
    std::string actual;
    bool exists = true;
    if (rel == "status") {
      actual = std::to_string(o.status) + "\n";
    } else if (rel == "stdout") {
      actual = o.stdout_text;
    } else if (rel == "stderr") {
      actual = o.stderr_text;
    } else {
      exists = fs::exists(work / rel);
      actual = exists ? slurp(work / rel) : "";
    }
    if (update) {
      std::ofstream(entry.path(), std::ios::binary) << actual;
      continue;
    }
    EXPECT_TRUE(exists) << rel << " was not written";
    // A log's minutes of the fit depend on the machine's speed; every other
    // byte must be the same.
    if (rel.extension() == ".log")
      EXPECT_EQ(testing_support::without_wall_clock(slurp(entry.path())), testing_support::without_wall_clock(actual))
          << "in " << rel;
    else
      EXPECT_EQ(slurp(entry.path()), actual) << "in " << rel;
  }
  if (update && !o.stderr_text.empty() && !fs::exists(expected / "stderr"))
    std::ofstream(expected / "stderr", std::ios::binary) << o.stderr_text;
  for (const std::string& name : lines_of(dir / "absent"))
    EXPECT_FALSE(fs::exists(work / name)) << name << " should not exist";
  fs::remove_all(work);
}

INSTANTIATE_TEST_SUITE_P(Cases, EndToEnd, ::testing::ValuesIn(case_names()),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                           std::string name = info.param;
                           for (char& c : name)
                             if (!isalnum(static_cast<unsigned char>(c))) c = '_';
                           return name;
                         });

}  // namespace
