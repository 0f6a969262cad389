// Links and other files in the places a run writes, made for real on the
// real program: the scratch file, the log and the result temporaries. A run
// never writes through a link or a second name into another file, except a
// log link that the user made to a plain file or a terminal; a log link to
// a pipe or a device is refused at once, with its reason.
#include <fcntl.h>
#include <signal.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "support/files.h"

namespace fs = std::filesystem;

namespace {

using testing_support::slurp;

using testing_support::spit;

const std::string PRECIOUS = "a file of the user's that no run may change\n";

struct Outcome {
  int status = -1;  // exit status; -1 when the run had to be killed
  std::string out;
};

// Runs build/qum study.ctl in dir with standard input from /dev/null; a run
// still going after 20 s (a log open that waits for a pipe's reader) is
// killed.
Outcome run_qum(const fs::path& dir) {
  const fs::path out = dir.parent_path() / (dir.filename().string() + ".stdout");
  pid_t pid = fork();
  if (pid == 0) {
    if (chdir(dir.c_str()) != 0) _exit(127);
    int in = open("/dev/null", O_RDONLY);
    int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || fd < 0) _exit(127);
    dup2(in, 0);
    dup2(fd, 1);
    dup2(fd, 2);
    execl(QUM_BINARY, QUM_BINARY, "study.ctl", static_cast<char*>(nullptr));
    _exit(127);
  }
  Outcome o;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  int wstatus = 0;
  while (waitpid(pid, &wstatus, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &wstatus, 0);
      o.out = slurp(out);
      return o;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  o.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  o.out = slurp(out);
  return o;
}

class Links : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("qum-links-" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "study");
    const fs::path input = fs::path(QUM_SOURCE_DIR) / "tests" / "e2e" / "cases" / "fit_k2_fixed_fixed";
    for (const char* name : {"study.ctl", "study.dat", "start.lam"})
      fs::copy_file(input / "input" / name, dir_ / "study" / name);
    expected_ = input / "expected";
    spit(dir_ / "precious", PRECIOUS);
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path study() const { return dir_ / "study"; }
  fs::path precious() const { return dir_ / "precious"; }
  void expect_results() {
    for (const char* name : {"study.cel", "study.gam", "study.lam"})
      EXPECT_EQ(slurp(study() / name), slurp(expected_ / name)) << name;
  }

  fs::path dir_, expected_;
};

// scratch.tmp as a link or a second name of another file: the run replaces
// the name with a new empty file and leaves the other file as it was.
TEST_F(Links, ScratchFileIsCreatedNew) {
  for (const bool hard : {false, true}) {
    SCOPED_TRACE(hard ? "a second name" : "a link");
    fs::remove(study() / "scratch.tmp");
    if (hard)
      fs::create_hard_link(precious(), study() / "scratch.tmp");
    else
      fs::create_symlink(precious(), study() / "scratch.tmp");
    Outcome o = run_qum(study());
    EXPECT_EQ(o.status, 0) << o.out;
    EXPECT_EQ(slurp(precious()), PRECIOUS);
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(study() / "scratch.tmp")));
    EXPECT_EQ(fs::file_size(study() / "scratch.tmp"), 0u);
    expect_results();
  }
}

// A result temporary left as a link (or a second name) is replaced, and the
// results still take their names.
TEST_F(Links, ResultTemporaryIsCreatedNew) {
  fs::create_symlink(precious(), study() / "study.cel.tmp");
  fs::create_hard_link(precious(), study() / "study.lam.tmp");
  Outcome o = run_qum(study());
  EXPECT_EQ(o.status, 0) << o.out;
  EXPECT_EQ(slurp(precious()), PRECIOUS);
  expect_results();
  EXPECT_FALSE(fs::exists(fs::symlink_status(study() / "study.cel.tmp")));
}

// A log link the user made to a plain file elsewhere is followed: the log is
// written there and the link stays.
TEST_F(Links, LogLinkToAPlainFileIsFollowed) {
  fs::create_directories(dir_ / "logs");
  spit(dir_ / "logs" / "k2.log", "an earlier log\r\n");
  fs::create_symlink(dir_ / "logs" / "k2.log", study() / "study.log");
  Outcome o = run_qum(study());
  EXPECT_EQ(o.status, 0) << o.out;
  EXPECT_TRUE(fs::is_symlink(study() / "study.log"));
  EXPECT_EQ(slurp(dir_ / "logs" / "k2.log"), slurp(expected_ / "study.log"));
  expect_results();
}

// A log link to a pipe or to a device other than a terminal, or a link that
// another user made: the run ends at once with the reason, before it reads
// anything (a pipe without a reader would keep it waiting for ever), and
// the file behind the link is left alone.
TEST_F(Links, LogThatIsNoPlainFileIsRefused) {
  // Standard error follows the crash report in the same capture.
  const std::string neither =
      "\n\nQUM crashed for the following reason:\n\n\tCould not open LOG file study.log: it is neither a plain "
      "file nor a terminal\n\nqum: cannot open study.log: it is neither a plain file nor a terminal\n";
  ASSERT_EQ(mkfifo((dir_ / "pipe").c_str(), 0644), 0);
  struct Case {
    const char* name;
    std::function<void()> make;
    std::string out;
  };
  const Case cases[] = {
      {"a link to a pipe", [&] { fs::create_symlink(dir_ / "pipe", study() / "study.log"); }, neither},
      {"a link to /dev/null", [&] { fs::create_symlink("/dev/null", study() / "study.log"); }, neither},
      {"a link to /dev/zero", [&] { fs::create_symlink("/dev/zero", study() / "study.log"); }, neither},
      {"a link of another user",
       [&] {
         if (geteuid() != 0) GTEST_SKIP() << "giving a link to another user needs root";
         fs::create_symlink(precious(), study() / "study.log");
         ASSERT_EQ(lchown((study() / "study.log").c_str(), 65534, 65534), 0);
       },
       "\n\nQUM crashed for the following reason:\n\n\tCould not open LOG file study.log: it is a link that "
       "another user made\n\nqum: cannot open study.log: it is a link that another user made\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(study() / "study.log");
    c.make();
    if (IsSkipped()) return;
    Outcome o = run_qum(study());
    EXPECT_EQ(o.status, 1) << "-1: the run hung";
    EXPECT_EQ(o.out, c.out);
    EXPECT_EQ(slurp(precious()), PRECIOUS);
    EXPECT_FALSE(fs::exists(study() / "scratch.tmp")) << "nothing was read";
  }
}

// A link to a terminal is followed: the log appears on the terminal.
TEST_F(Links, LogLinkToATerminalIsFollowed) {
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  fs::create_symlink(ptsname(master), study() / "study.log");
  // The slave stays open here, so that what the run writes stays readable
  // after it closes its side; a reader drains it so the run never blocks.
  int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(slave, 0);
  std::string shown;
  std::atomic<bool> done{false};
  std::thread reader([&] {
    char buffer[4096];
    while (!done) {
      struct timeval tv {0, 20000};
      fd_set set;
      FD_ZERO(&set);
      FD_SET(master, &set);
      if (select(master + 1, &set, nullptr, nullptr, &tv) > 0) {
        ssize_t n = read(master, buffer, sizeof buffer);
        if (n > 0) shown.append(buffer, static_cast<size_t>(n));
      }
    }
  });
  Outcome o = run_qum(study());
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  done = true;
  reader.join();
  close(slave);
  close(master);
  EXPECT_EQ(o.status, 0) << o.out;
  EXPECT_NE(shown.find("Final log-likelihood is"), std::string::npos);
  expect_results();
}

}  // namespace
