// Faults made for real on the real program: a full disk (a small tmpfs),
// kill -9 at many moments, the ending signals, two runs of one study, result
// files and folders that cannot be written, and a control file with 65,536
// errors. After each, the result files must be the earlier run's untouched
// or this run's complete ones, and no cut file may carry a result name.
#include <fcntl.h>
#include <linux/fs.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/cpus.h"
#include "fit/planted_model.h"
#include "support/cpus.h"
#include "support/files.h"

namespace fs = std::filesystem;

namespace {

const char* const RESULTS[] = {"study.cel", "study.gam", "study.lam"};

using testing_support::slurp;

using testing_support::spit;

// Every regular file under dir by its relative name, with its content.
using Snapshot = std::map<std::string, std::string>;
Snapshot snapshot(const fs::path& dir) {
  Snapshot files;
  for (const auto& entry : fs::recursive_directory_iterator(dir))
    if (entry.is_regular_file()) files[fs::relative(entry.path(), dir).string()] = slurp(entry.path());
  return files;
}

// Temporaries still on disk: names ending in ".tmp" other than the scratch file.
std::vector<std::string> temporaries(const fs::path& dir) {
  std::vector<std::string> found;
  for (const auto& entry : fs::directory_iterator(dir)) {
    std::string name = entry.path().filename().string();
    if (name != "scratch.tmp" && name.size() > 4 && name.substr(name.size() - 4) == ".tmp") found.push_back(name);
  }
  return found;
}

bool ends_with(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// The last line of a log without its line end ("" when empty).
std::string last_line(const std::string& log) {
  if (!ends_with(log, "\r\n")) return log;
  size_t end = log.size() - 2;
  size_t start = log.rfind("\r\n", end == 0 ? 0 : end - 1);
  start = start == std::string::npos ? 0 : start + 2;
  return log.substr(start, end - start);
}

// A study of `records` records over 20 three-level variables, 6 pure types,
// started from a fixed probability file, so that every run of it gives the
// same results. The data file may live elsewhere (`data`, a full path).
void write_study(const fs::path& dir, int records, const fs::path& data) {
  const int J = 20, K = 6;
  std::string names;
  for (int j = 1; j <= J; ++j) names += " V" + std::to_string(j);
  spit(dir / "study.ctl", "INFILE " + data.string() + ";\nINPUT ID" + names + ";\nINTERNAL" + names +
                              ";\nPROFILES " + std::to_string(K) + ";\nRECORDS 16249;\nINLAMBDA start.lam;\n");
  std::string lam;
  for (int j = 0; j < J; ++j)
    for (int k = 0; k < K; ++k) {
      int w[3], sum = 0;
      for (int l = 0; l < 3; ++l) sum += w[l] = 1 + (k * 7 + j * 3 + l * 5) % 11;
      for (int l = 0; l < 3; ++l) lam += std::to_string(static_cast<double>(w[l]) / sum) + " ";
      lam += "\n";
    }
  spit(dir / "start.lam", lam);
  if (fs::exists(data)) return;
  fit_testing::SeededGenerator random(7);
  std::string lines;
  for (int r = 1; r <= records; ++r) {
    int type = static_cast<int>(random.next() * K) % K;
    lines += std::to_string(r);
    for (int j = 0; j < J; ++j) {
      int code = random.next() < 0.6 ? (type + j) % 3 + 1 : static_cast<int>(random.next() * 3) % 3 + 1;
      lines += ' ';
      lines += std::to_string(code);
    }
    lines += "\n";
  }
  spit(data, lines);
}

// The results and the log of a run before this one.
void write_earlier_run(const fs::path& dir) {
  for (const char* name : RESULTS) spit(dir / name, std::string("earlier ") + name + "\r\n");
  spit(dir / "study.log", "earlier log\r\n");
}

void expect_earlier_results(const fs::path& dir) {
  for (const char* name : RESULTS) EXPECT_EQ(slurp(dir / name), std::string("earlier ") + name + "\r\n") << name;
  EXPECT_EQ(temporaries(dir), std::vector<std::string>{});
}

// A sanitizer build runs about nine times slower; its study is smaller so
// that a run still takes a second or two.
int slow_study_records() {
#if defined(__SANITIZE_ADDRESS__)
  return 500;
#else
  return 16000;
#endif
}

struct Started {
  pid_t pid = -1;
  fs::path out;  // the run's standard output
};

// Starts build/qum study.ctl in dir, standard output to a file beside dir,
// the ending signals at their defaults; `cpu` >= 0 keeps it to that CPU (so
// the fit runs in one thread and concurrent runs do not crowd each other).
Started start_qum(const fs::path& dir, int cpu = -1, const std::string& tag = "", fs::path out_dir = {}) {
  Started s;
  if (out_dir.empty()) out_dir = dir.parent_path();
  s.out = out_dir / (dir.filename().string() + tag + ".stdout");
  s.pid = fork();
  if (s.pid == 0) {
    if (cpu >= 0) {
      cpu_set_t set;
      CPU_ZERO(&set);
      CPU_SET(cpu, &set);
      sched_setaffinity(0, sizeof set, &set);
    }
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) signal(sig, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (chdir(dir.c_str()) != 0) _exit(127);
    int in = open("/dev/null", O_RDONLY);
    int out = open(s.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0) _exit(127);
    dup2(in, 0);
    dup2(out, 1);
    execl(QUM_BINARY, QUM_BINARY, "study.ctl", static_cast<char*>(nullptr));
    _exit(127);
  }
  return s;
}

// The exit status, or 128 + the signal that ended the process.
int wait_qum(const Started& s) {
  int wstatus = 0;
  waitpid(s.pid, &wstatus, 0);
  return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
}

int run_qum(const fs::path& dir, int cpu = -1) { return wait_qum(start_qum(dir, cpu)); }

// Waits until the log holds `text` while the run still goes on (true), or
// until the run has ended (false; it is left to wait_qum).
bool wait_for_log(const fs::path& dir, const Started& s, const std::string& text) {
  for (;;) {
    bool found = slurp(dir / "study.log").find(text) != std::string::npos;
    siginfo_t info{};
    if (waitid(P_PID, static_cast<id_t>(s.pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == s.pid)
      return false;
    if (found) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

fs::path fresh_directory(const std::string& what) {
  fs::path dir = fs::temp_directory_path() / ("qum-faults-" + what + "-" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

// Where the clean run of this build of qum is kept for every test process
// (ctest runs each test in a process of its own): named by the program's
// path, size and time, and the study's size.
fs::path clean_run_cache() {
  struct stat info {};
  stat(QUM_BINARY, &info);
  const std::string key = std::string(QUM_BINARY) + ":" + std::to_string(info.st_size) + ":" +
                          std::to_string(info.st_mtim.tv_sec) + "." + std::to_string(info.st_mtim.tv_nsec) + ":" +
                          std::to_string(slow_study_records());
  return fs::temp_directory_path() /
         ("qum-slow-clean-" + std::to_string(getuid()) + "-" + std::to_string(std::hash<std::string>{}(key)));
}

// The slow study, run cleanly once for the whole suite (the first test
// process to come runs it, under a lock; the others take what it kept): its
// folder as the clean run left it and how long the run took.
class SlowStudy : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = fresh_directory("slow");
    data_ = root_ / "study.dat";
    const fs::path clean = root_ / "clean";
    fs::create_directories(clean);
    write_study(clean, slow_study_records(), data_);
    const fs::path cache = clean_run_cache();
    const int lock = open((cache.string() + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (lock >= 0) flock(lock, LOCK_EX);
    if (fs::exists(cache / "seconds")) {
      std::istringstream(slurp(cache / "seconds")) >> seconds_;
      for (const auto& entry : fs::directory_iterator(cache))
        if (entry.path().filename() != "seconds") fs::copy_file(entry.path(), clean / entry.path().filename(),
                                                               fs::copy_options::overwrite_existing);
      clean_status_ = 0;
    } else {
      // The shorter of two runs, on a CPU no other test pins to: a run slowed
      // by other work on the machine would put every kill after the results
      // are in.
      for (int i = 0; i < 2; ++i) {
        auto start = std::chrono::steady_clock::now();
        clean_status_ = run_qum(clean, testing_support::own_cpu());
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (i == 0 || seconds < seconds_) seconds_ = seconds;
        if (clean_status_ != 0) break;
      }
      if (clean_status_ == 0) {
        const fs::path part = cache.string() + ".part";
        fs::remove_all(part);
        fs::create_directories(part);
        for (const auto& entry : fs::directory_iterator(clean))
          if (entry.is_regular_file()) fs::copy_file(entry.path(), part / entry.path().filename());
        spit(part / "seconds", std::to_string(seconds_));
        fs::remove_all(cache);
        fs::rename(part, cache);
      }
    }
    if (lock >= 0) close(lock);
    for (const char* name : RESULTS) clean_[name] = slurp(clean / name);
  }
  static void TearDownTestSuite() { fs::remove_all(root_); }

  void SetUp() override { ASSERT_EQ(clean_status_, 0) << "the clean run failed"; }

  // A study folder with the earlier run's files.
  fs::path trial(const std::string& name) {
    fs::path dir = root_ / name;
    fs::create_directories(dir);
    write_study(dir, slow_study_records(), data_);
    write_earlier_run(dir);
    return dir;
  }
  void expect_clean_results(const fs::path& dir) {
    for (const char* name : RESULTS) EXPECT_EQ(slurp(dir / name), clean_[name]) << name;
    EXPECT_EQ(temporaries(dir), std::vector<std::string>{});
  }

  static fs::path root_, data_;
  static int clean_status_;
  static double seconds_;
  static std::map<std::string, std::string> clean_;
};
fs::path SlowStudy::root_, SlowStudy::data_;
int SlowStudy::clean_status_ = -1;
double SlowStudy::seconds_ = 0;
std::map<std::string, std::string> SlowStudy::clean_;

// kill -9 at 60 moments of a run (a fixed seed picks them), twenty runs at
// a time: every result file is the earlier run's or the clean run's, never
// cut, and a temporary never carries a result name. A later run in the same
// folder completes over what a killed run left.
TEST_F(SlowStudy, KillNineLeavesEveryResultWholeEarlierOrNew) {
  const int trials = 60, together = 20;
  std::mt19937 moments(20261224);
  // Half the moments anywhere in the run, half near its end, where the
  // result files are written and renamed.
  std::uniform_real_distribution<double> anywhere(0.0, 1.4), near_end(0.85, 1.4);
  const std::vector<int> cpus = usable_cpus();
  int replaced = 0, kept = 0;
  for (int first = 0; first < trials; first += together) {
    struct Trial {
      fs::path dir;
      double at;
      Started run;
    };
    std::vector<Trial> batch;
    for (int i = first; i < first + together && i < trials; ++i)
      batch.push_back({trial("kill" + std::to_string(i)), (i % 2 ? near_end : anywhere)(moments) * seconds_, {}});
    auto start = std::chrono::steady_clock::now();
    for (size_t i = 0; i < batch.size(); ++i) batch[i].run = start_qum(batch[i].dir, cpus[i % cpus.size()]);
    std::vector<Trial*> by_moment;
    for (Trial& t : batch) by_moment.push_back(&t);
    std::sort(by_moment.begin(), by_moment.end(), [](Trial* a, Trial* b) { return a->at < b->at; });
    for (Trial* t : by_moment) {
      std::this_thread::sleep_until(start + std::chrono::duration<double>(t->at));
      kill(t->run.pid, SIGKILL);
    }
    for (Trial& t : batch) {
      SCOPED_TRACE(t.dir.filename().string() + " killed at " + std::to_string(t.at) + " s");
      wait_qum(t.run);
      for (const char* name : RESULTS) {
        std::string content = slurp(t.dir / name);
        bool earlier = content == std::string("earlier ") + name + "\r\n";
        EXPECT_TRUE(earlier || content == clean_[name]) << name << " is neither the earlier nor the new file";
        (earlier ? kept : replaced)++;
      }
      for (const std::string& left : temporaries(t.dir)) {
        bool result_temporary = false;
        for (const char* name : RESULTS) result_temporary |= left == std::string(name) + ".tmp";
        EXPECT_TRUE(result_temporary) << "unexpected file " << left;
      }
    }
  }
  std::printf("kill -9 over %.2f s: %d result files kept, %d replaced\n", seconds_, kept, replaced);
  EXPECT_GT(kept, 0);

  fs::path again = root_ / ("kill" + std::to_string(trials - 1));
  EXPECT_EQ(run_qum(again, testing_support::own_cpu()), 0);
  expect_clean_results(again);
}

// SIGTERM, SIGINT and SIGHUP during the fit: the log ends with the signal's
// line after whole lines, the earlier results stay, the status is 1.
TEST_F(SlowStudy, EndingSignalsDuringTheFitLeaveTheirLineAndTheEarlierResults) {
  const std::pair<int, const char*> signals[] = {{SIGTERM, "SIGTERM"}, {SIGINT, "SIGINT"}, {SIGHUP, "SIGHUP"}};
  std::vector<std::pair<fs::path, Started>> runs;
  for (const auto& [number, name] : signals) {
    SCOPED_TRACE(name);
    fs::path dir = trial(name);
    runs.push_back({dir, start_qum(dir, testing_support::own_cpu())});
    ASSERT_TRUE(wait_for_log(dir, runs.back().second, "fit_")) << "the run ended before its fit";
    kill(runs.back().second.pid, number);
  }
  for (size_t i = 0; i < runs.size(); ++i) {
    const auto& [dir, started] = runs[i];
    SCOPED_TRACE(signals[i].second);
    EXPECT_EQ(wait_qum(started), 1);
    std::string log = slurp(dir / "study.log");
    EXPECT_EQ(last_line(log), std::string("Run ended by signal ") + signals[i].second + ".");
    std::string before = log.substr(0, log.size() - last_line(log).size() - 2);
    EXPECT_TRUE(ends_with(before, "\r\n")) << "a line was cut before the signal's";
    EXPECT_NE(before.find("fit_"), std::string::npos);
    expect_earlier_results(dir);
  }
}

// A run of a study while another holds its log (stopped in its fit, so that
// nothing moves): it ends with the message and changes no file at all; the
// first then completes normally.
TEST_F(SlowStudy, SecondRunWhileTheFirstHoldsTheLogChangesNothing) {
  fs::path dir = trial("held");
  Started first = start_qum(dir, testing_support::own_cpu(), "-first");
  ASSERT_TRUE(wait_for_log(dir, first, "fit_"));
  kill(first.pid, SIGSTOP);
  Snapshot before = snapshot(dir);
  Started second = start_qum(dir, -1, "-second");
  EXPECT_EQ(wait_qum(second), 1);
  EXPECT_NE(slurp(second.out).find("Another run is using study.log."), std::string::npos) << slurp(second.out);
  EXPECT_EQ(snapshot(dir), before);
  kill(first.pid, SIGCONT);
  EXPECT_EQ(wait_qum(first), 0);
  expect_clean_results(dir);
}

// Two runs of one study started together: one ends with the message, the
// other completes, and the folder holds exactly what one clean run leaves.
TEST_F(SlowStudy, TwoRunsStartedTogetherOneCompletes) {
  fs::path dir = trial("together");
  Started a = start_qum(dir, testing_support::own_cpu(), "-a");
  Started b = start_qum(dir, -1, "-b");
  int status_a = wait_qum(a), status_b = wait_qum(b);
  ASSERT_EQ(status_a + status_b, 1) << "statuses " << status_a << " and " << status_b;
  const Started& lost = status_a == 1 ? a : b;
  EXPECT_EQ(slurp(lost.out), "\n\nQUM crashed for the following reason:\n\n\tAnother run is using study.log.\n\n");
  expect_clean_results(dir);
  std::string log = slurp(dir / "study.log");
  EXPECT_EQ(log.find("QUM 3.4"), 0u);
  EXPECT_EQ(log.find("QUM 3.4", 1), std::string::npos) << "the log holds a second run";
  EXPECT_TRUE(ends_with(log, " bytes.\r\n\r\n"));
  std::set<std::string> names;
  for (const auto& [name, content] : snapshot(dir)) names.insert(name);
  std::set<std::string> clean_names;
  for (const auto& [name, content] : snapshot(root_ / "clean")) clean_names.insert(name);
  EXPECT_EQ(names, clean_names);
}

// A small tmpfs of our own, mounted when the tests run as root.
class OwnTmpfs : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
    root_ = fresh_directory("tmpfs");
    mount_ = root_ / "mnt";
    fs::create_directories(mount_);
    if (mount("tmpfs", mount_.c_str(), "tmpfs", 0, "size=1m") != 0)
      GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    mounted_ = true;
  }
  void TearDown() override {
    for (auto it = extra_mounts_.rbegin(); it != extra_mounts_.rend(); ++it) umount2(it->c_str(), MNT_DETACH);
    if (mounted_) umount2(mount_.c_str(), MNT_DETACH);
    if (!root_.empty()) fs::remove_all(root_);
  }

  // An empty study folder on the tmpfs; the data file stays outside it.
  fs::path study(int records) {
    for (const auto& entry : fs::directory_iterator(mount_)) fs::remove_all(entry.path());
    fs::path dir = mount_ / "study";
    fs::create_directories(dir);
    write_study(dir, records, root_ / "study.dat");
    write_earlier_run(dir);
    return dir;
  }

  fs::path root_, mount_;
  bool mounted_ = false;
  std::vector<fs::path> extra_mounts_;
};

// Leaves exactly `pages` pages free on the tmpfs.
void fill_leaving(const fs::path& mount_point, const fs::path& filler, unsigned long pages) {
  struct statvfs info;
  ASSERT_EQ(statvfs(mount_point.c_str(), &info), 0);
  unsigned long free_bytes = info.f_bavail * info.f_frsize;
  ASSERT_GE(free_bytes, pages * info.f_frsize);
  spit(filler, std::string(free_bytes - pages * info.f_frsize, '\0'));
  ASSERT_EQ(statvfs(mount_point.c_str(), &info), 0);
  ASSERT_EQ(info.f_bavail, pages);
}

// The disk fills at every point of a run in turn, one page later each time:
// each run that cannot write ends with status 1 and "Error writing ..." for
// the file that met the full disk, the earlier results stay byte for byte,
// and the log holds only whole lines. Among the points are a write in the
// cell file, in the score file and in the log; the first run with room
// enough completes with the clean run's results.
TEST_F(OwnTmpfs, FullDiskEndsTheRunAndKeepsTheEarlierResults) {
  const int records = 300;
  fs::path dir = study(records);
  ASSERT_EQ(run_qum(dir), 0);
  std::map<std::string, std::string> clean;
  for (const char* name : RESULTS) clean[name] = slurp(dir / name);

  std::set<std::string> failed_in;
  bool completed = false;
  for (unsigned long pages = 0; pages < 64 && !completed; ++pages) {
    SCOPED_TRACE(std::to_string(pages) + " pages free");
    dir = study(records);
    fill_leaving(mount_, mount_ / "filler", pages);
    Started run = start_qum(dir, -1, "", root_);
    int status = wait_qum(run);
    std::string out = slurp(run.out);
    std::string log = slurp(dir / "study.log");
    EXPECT_TRUE(log.empty() || ends_with(log, "\r\n")) << "the log ends in part of a line";
    if (status == 0) {
      completed = true;
      for (const char* name : RESULTS) EXPECT_EQ(slurp(dir / name), clean[name]) << name;
      continue;
    }
    EXPECT_EQ(status, 1);
    const std::string lead = "\n\nQUM crashed for the following reason:\n\n\tError writing ";
    ASSERT_EQ(out.substr(0, lead.size()), lead) << out;
    std::string name = out.substr(lead.size(), out.find(".\n", lead.size()) - lead.size());
    failed_in.insert(name);
    expect_earlier_results(dir);
  }
  EXPECT_TRUE(completed);
  for (const char* name : {"study.cel", "study.gam", "study.log"})
    EXPECT_EQ(failed_in.count(name), 1u) << "no run failed in " << name;
}

// A result file that cannot be written (a read-only bind mount over it, or
// the immutable flag) and a result folder where nothing can be created (the
// immutable flag on the folder; its log can still be written): "Error
// opening output model files." and every result file as it was.
TEST_F(OwnTmpfs, ResultFileOrFolderThatCannotBeWrittenChangesNothing) {
  struct Case {
    const char* what;
    const char* target;  // relative to the study folder; "" is the folder itself
    bool bind_read_only;  // otherwise the immutable flag
  };
  const Case cases[] = {
      {"read-only score file", "study.gam", true},
      {"immutable probability file", "study.lam", false},
      {"immutable folder", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::path dir = study(50);
    fs::path target = dir / c.target;
    int flags_fd = -1;
    if (c.bind_read_only) {
      ASSERT_EQ(mount(target.c_str(), target.c_str(), nullptr, MS_BIND, nullptr), 0);
      extra_mounts_.push_back(target);
      ASSERT_EQ(mount(nullptr, target.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0);
    } else {
      flags_fd = open(target.c_str(), O_RDONLY);
      int flags = 0;
      ASSERT_EQ(ioctl(flags_fd, FS_IOC_GETFLAGS, &flags), 0);
      flags |= FS_IMMUTABLE_FL;
      if (ioctl(flags_fd, FS_IOC_SETFLAGS, &flags) != 0) {
        close(flags_fd);
        GTEST_SKIP() << "this tmpfs has no immutable flag";
      }
    }
    Started run = start_qum(dir);
    EXPECT_EQ(wait_qum(run), 1);
    EXPECT_EQ(slurp(run.out), "\n\nQUM crashed for the following reason:\n\n\tError opening output model files.\n\n");
    expect_earlier_results(dir);
    if (c.bind_read_only) {
      umount2(target.c_str(), MNT_DETACH);
      extra_mounts_.pop_back();
    } else {
      int flags = 0;
      ioctl(flags_fd, FS_IOC_GETFLAGS, &flags);
      flags &= ~FS_IMMUTABLE_FL;
      ioctl(flags_fd, FS_IOC_SETFLAGS, &flags);
      close(flags_fd);
    }
  }
}

// 65,536 control file errors (a 16-bit count would wrap to 0 and go on): the
// run stops after the checks.
TEST(ErrorCount, SixtyFiveThousandErrorsStopTheRunAfterTheChecks) {
  fs::path dir = fresh_directory("errors");
  spit(dir / "study.dat", "1 1\n2 2\n");
  std::string control = "INFILE study.dat;\nINPUT ID A;\nINTERNAL A;\nPROFILES 2;\n";
  std::string unknown = "INTERNAL";
  for (int i = 0; i < 64; ++i) unknown += " Z";
  unknown += ";\n";
  for (int i = 0; i < 1024; ++i) control += unknown;
  spit(dir / "study.ctl", control);
  Started run = start_qum(dir);
  EXPECT_EQ(wait_qum(run), 1);
  EXPECT_EQ(slurp(run.out), "\n\nQUM crashed for the following reason:\n\n\tFatal error(s) found in control file.\n\n");
  std::string log = slurp(dir / "study.log");
  size_t errors = 0;
  for (size_t at = log.find("Error: "); at != std::string::npos; at = log.find("Error: ", at + 1)) ++errors;
  EXPECT_EQ(errors, 65536u);
  for (const char* name : RESULTS) EXPECT_FALSE(fs::exists(dir / name)) << name;
  fs::remove_all(dir);
}

}  // namespace
