// `qum --help`, `qum -h` and `qum --version`, run as the real program in an
// empty folder: what they print, their status, nothing on standard error and
// no file left behind. Only the exact first argument counts.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "control/control.h"
#include "support/files.h"

namespace fs = std::filesystem;

namespace {

struct Ran {
  int status = -1;
  std::string out, err;
  std::vector<std::string> files;  // what the folder holds afterwards
};

using testing_support::slurp;

Ran run_qum(const std::vector<std::string>& args) {
  char tmpl[] = "/tmp/qum-usage-XXXXXX";
  fs::path root = mkdtemp(tmpl);
  fs::path work = root / "work";
  fs::create_directory(work);
  pid_t pid = fork();
  if (pid == 0) {
    int out = open((root / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = open((root / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int in = open("/dev/null", O_RDONLY);
    if (out < 0 || err < 0 || in < 0 || chdir(work.c_str()) != 0) _exit(127);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    std::vector<std::string> copy = args;
    std::vector<char*> argv = {const_cast<char*>(QUM_BINARY)};
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(QUM_BINARY, argv.data());
    _exit(127);
  }
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  Ran r;
  r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  r.out = slurp(root / "out");
  r.err = slurp(root / "err");
  for (const auto& entry : fs::directory_iterator(work)) r.files.push_back(entry.path().filename().string());
  fs::remove_all(root);
  return r;
}

TEST(Usage, HelpPrintsUsageStatementsFilesAndStatusesAndCreatesNothing) {
  Ran help = run_qum({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.err, "");
  EXPECT_TRUE(help.files.empty()) << help.files.front();
  EXPECT_EQ(help.out.rfind("QUM 3.4 (Aug 92)\nUsage: qum CONTROL-FILE ", 0), 0u) << help.out;
  // Every statement of the control language has its line.
  for (int k = KW_INFILE; k < KEYWORD_COUNT; ++k) {
    std::string start = std::string("\n  ") + KEYWORDS[k];
    size_t at = help.out.find(start);
    ASSERT_NE(at, std::string::npos) << KEYWORDS[k];
    EXPECT_NE(std::string(" ;").find(help.out[at + start.size()]), std::string::npos) << KEYWORDS[k];
  }
  for (const char* text : {"study.log", "study.cel", "study.gam", "study.lam", "scratch.tmp", "Exit status:\n  0 ",
                           "\n  1 "})
    EXPECT_NE(help.out.find(text), std::string::npos) << text;
  std::stringstream lines(help.out);
  for (std::string line; std::getline(lines, line);) EXPECT_LE(line.size(), 79u) << line;
  Ran short_form = run_qum({"-h", "ignored.ctl"});
  EXPECT_EQ(short_form.status, 0);
  EXPECT_EQ(short_form.out, help.out);
  EXPECT_TRUE(short_form.files.empty());
}

TEST(Usage, VersionPrintsTheTitleAndTheBuildVersion) {
  Ran version = run_qum({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.err, "");
  EXPECT_TRUE(version.files.empty());
  ASSERT_EQ(version.out.rfind("QUM 3.4 (Aug 92)\nqum ", 0), 0u) << version.out;
  std::string build = version.out.substr(std::string("QUM 3.4 (Aug 92)\nqum ").size());
  EXPECT_GT(build.size(), 1u);
  EXPECT_NE(build.substr(0, 7), "unknown");
  EXPECT_EQ(build.find('\n'), build.size() - 1) << "one line";
}

// Anything else as the first argument is a control file, as before; a
// --help further on is ignored. Off a terminal the failure names the file
// and the log on standard error.
TEST(Usage, OtherArgumentsAreControlFiles) {
  const struct {
    std::vector<std::string> args;
    const char* log;
  } cases[] = {
      {{"--HELP"}, "--help.log"}, {{"-help"}, "-help.log"}, {{"missing.ctl", "--help"}, "missing.log"},
      {{"--version2"}, "--version2.log"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    Ran r = run_qum(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("Error opening control file."), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "qum: cannot open " + c.args[0] + ": No such file or directory\nLog file: " + c.log + "\n");
  }
}

}  // namespace
