// qum-sweep hands the CPUs that ended starts leave free to the starts still
// running once nothing is queued. The real qum-sweep runs here with a
// stand-in for qum beside it (a copy of qum-sweep in a scratch folder, and a
// script named qum that holds its start until the test lets it end), so the
// test decides which start ends when; the CPU masks are read from the
// running children with sched_getaffinity, never inferred from timings.
// That qum itself takes up a widened mask is SpeedThreads.RunFollowsAWidenedCpuMask.
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/files.h"

namespace fs = std::filesystem;

namespace {

const fs::path SWEEP = fs::path(QUM_BINARY).parent_path() / "qum-sweep";
const fs::path PLANTED = fs::path(QUM_SOURCE_DIR) / "tests" / "sweep";

// The stand-in: writes its process id, then waits until the test creates
// `release` in its start folder.
const char* HOLDING_QUM =
    "#!/bin/sh\n"
    "echo $$ > held.pid.new && mv held.pid.new held.pid\n"
    "while [ ! -e release ]; do sleep 0.01; done\n";

std::set<int> mask_of(pid_t pid) {
  cpu_set_t set;
  std::set<int> cpus;
  if (sched_getaffinity(pid, sizeof set, &set) != 0) return cpus;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &set)) cpus.insert(c);
  return cpus;
}

std::string text_of(const std::set<int>& cpus) {
  std::ostringstream text;
  text << '{';
  for (int c : cpus) text << (c == *cpus.begin() ? "" : ",") << c;
  text << '}';
  return text.str();
}

struct Held {
  fs::path folder;
  pid_t pid;
};

// Waits (at most `seconds`) for `count` held starts under `sweep`.
std::vector<Held> held_starts(const fs::path& sweep, size_t count, int seconds) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  for (;;) {
    std::vector<Held> held;
    std::error_code error;
    for (const auto& entry : fs::recursive_directory_iterator(sweep, error))
      if (entry.path().filename() == "held.pid")
        held.push_back({entry.path().parent_path(), std::stoi(testing_support::slurp(entry.path()))});
    if (held.size() >= count || std::chrono::steady_clock::now() > until) return held;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Four of the CPUs this process may use (fewer when it has fewer).
std::vector<int> four_cpus() {
  cpu_set_t own;
  std::vector<int> cpus;
  if (sched_getaffinity(0, sizeof own, &own) != 0) return cpus;
  for (int c = 0; c < CPU_SETSIZE && cpus.size() < 4; ++c)
    if (CPU_ISSET(c, &own)) cpus.push_back(c);
  return cpus;
}

// The real qum-sweep on `cpus` with the holding stand-in for qum beside it:
// `starts` starts of K = 3 in a scratch folder (root/study/planted.sweep).
pid_t begin_held_sweep(const fs::path& root, const std::vector<int>& cpus, int starts) {
  fs::create_directories(root / "bin");
  fs::create_directories(root / "study");
  fs::copy_file(SWEEP, root / "bin" / "qum-sweep");
  testing_support::spit(root / "bin" / "qum", HOLDING_QUM);
  fs::permissions(root / "bin" / "qum", fs::perms::owner_all);
  fs::copy_file(PLANTED / "planted.ctl", root / "study" / "planted.ctl");
  fs::copy_file(PLANTED / "planted.dat", root / "study" / "planted.dat");
  const std::string count = std::to_string(starts);
  const pid_t pid = fork();
  if (pid == 0) {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int c : cpus) CPU_SET(c, &set);
    sched_setaffinity(0, sizeof set, &set);
    if (chdir((root / "study").c_str()) != 0) _exit(127);
    freopen("/dev/null", "r", stdin);
    freopen("../out.txt", "w", stdout);
    freopen("../err.txt", "w", stderr);
    const std::string program = (root / "bin" / "qum-sweep").string();
    execl(program.c_str(), program.c_str(), "-k", "3", "-n", count.c_str(), "planted.ctl", static_cast<char*>(nullptr));
    _exit(127);
  }
  return pid;
}

// Waits (at most 30 s) until the held starts' masks are `want` (start ->
// indexes into cpus); the masks seen last.
std::map<int, std::set<int>> masks_become(const std::vector<Held>& start, const std::vector<int>& cpus,
                                          const std::map<int, std::set<int>>& indexes,
                                          std::map<int, std::set<int>>& want) {
  want.clear();
  for (const auto& [s, at] : indexes)
    for (int i : at) want[s].insert(cpus[static_cast<size_t>(i)]);
  std::map<int, std::set<int>> got;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  do {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    got.clear();
    for (const auto& [s, mask] : want) got[s] = mask_of(start[static_cast<size_t>(s)].pid);
  } while (got != want && std::chrono::steady_clock::now() < until);
  return got;
}

// Four CPUs and a scratch folder; the folder goes when the test passed.
class SweepWidening : public ::testing::Test {
 protected:
  void SetUp() override {
    cpus = four_cpus();
    if (cpus.size() < 4) GTEST_SKIP() << "fewer than 4 usable CPUs";
    if (!fs::exists(SWEEP)) GTEST_SKIP() << "qum-sweep is not built";
    char pattern[] = "/tmp/qum-widening-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root = pattern;
  }
  void TearDown() override {
    if (!HasFailure() && !root.empty()) fs::remove_all(root);
  }
  std::vector<int> cpus;
  fs::path root;
};

TEST_F(SweepWidening, FreedCpusGoToTheStartsStillRunningLongestFirst) {
  // The sweep on four CPUs, four starts: one start per CPU and nothing
  // queued from the beginning.
  const pid_t sweep_pid = begin_held_sweep(root, cpus, 4);
  ASSERT_GT(sweep_pid, 0);

  const std::vector<Held> held = held_starts(root / "study" / "planted.sweep", 4, 60);
  ASSERT_EQ(held.size(), 4u) << testing_support::slurp(root / "err.txt");
  // Start i is the i-th begun: it holds the i-th CPU, and runs longest of
  // those still running.
  std::map<int, Held> by_cpu;
  for (const Held& h : held) {
    const std::set<int> mask = mask_of(h.pid);
    ASSERT_EQ(mask.size(), 1u) << h.folder << " " << text_of(mask);
    by_cpu.emplace(*mask.begin(), h);
  }
  ASSERT_EQ(by_cpu.size(), 4u) << "two starts on one CPU";
  std::vector<Held> start;
  for (int c : cpus) {
    ASSERT_TRUE(by_cpu.count(c)) << "no start on CPU " << c;
    start.push_back(by_cpu.at(c));
  }

  // Which start ends at each step, and the masks of the starts left.
  struct Step {
    int ends;
    std::map<int, std::set<int>> masks;  // start -> indexes into cpus
  };
  const Step steps[] = {
      // The freed CPU goes to the start begun first.
      {1, {{0, {0, 1}}, {2, {2}}, {3, {3}}}},
      // Two CPUs free, two starts: one each, every start keeping its own.
      {0, {{2, {0, 2}}, {3, {1, 3}}}},
      // The last start runs on all four.
      {2, {{3, {0, 1, 2, 3}}}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE("start " + std::to_string(step.ends) + " ends");
    testing_support::spit(start[static_cast<size_t>(step.ends)].folder / "release", "");
    std::map<int, std::set<int>> want, got = masks_become(start, cpus, step.masks, want);
    for (const auto& [s, mask] : want)
      EXPECT_EQ(text_of(got[s]), text_of(mask)) << "start " << s << " in " << start[static_cast<size_t>(s)].folder;
  }

  testing_support::spit(start[3].folder / "release", "");
  int status = 0;
  ASSERT_EQ(waitpid(sweep_pid, &status, 0), sweep_pid);
  // The stand-in writes no results: every start is reported failed, and the
  // sweep ends by itself.
  EXPECT_TRUE(WIFEXITED(status)) << status;
}

// Fewer starts than CPUs: nothing is queued from the first, and the free
// CPUs are dealt out to the starts as soon as they begin (a start that
// pinned itself to its CPU after that would undo it; each is born on its
// CPU instead).
TEST_F(SweepWidening, StartsBegunWithNothingQueuedShareTheFreeCpusAtOnce) {
  const pid_t sweep_pid = begin_held_sweep(root, cpus, 2);
  ASSERT_GT(sweep_pid, 0);
  const std::vector<Held> held = held_starts(root / "study" / "planted.sweep", 2, 60);
  ASSERT_EQ(held.size(), 2u) << testing_support::slurp(root / "err.txt");
  // The start on the first CPU was begun first: it also gets the third.
  std::vector<Held> start = held;
  if (mask_of(start[0].pid).count(cpus[1])) std::swap(start[0], start[1]);
  std::map<int, std::set<int>> want, got = masks_become(start, cpus, {{0, {0, 2}}, {1, {1, 3}}}, want);
  for (const auto& [s, mask] : want) EXPECT_EQ(text_of(got[s]), text_of(mask)) << "start " << s;
  for (const Held& h : held) testing_support::spit(h.folder / "release", "");
  int status = 0;
  ASSERT_EQ(waitpid(sweep_pid, &status, 0), sweep_pid);
  EXPECT_TRUE(WIFEXITED(status)) << status;
}

}  // namespace
