// The sweep's speed on problem L (16,249 records, 40 items of 3 to 5 levels
// and 2 external variables, K = 6): N starts (default 30) by qum-sweep on
// every CPU this process may use, each start pinned to one CPU, against
//   - the goal: 1.2 x (the sum of the starts' one-CPU run times / CPUs),
//     that is, the CPUs kept busy to the last start;
//   - the same starts run one after another by qum on all CPUs (qum's own
//     threads), measured in the same run.
// Not a test: it takes minutes. Usage (from `make bench-sweep`):
//   qum_sweep_bench [--starts N] [--gradient] [--folder DIR]
// It needs qum and qum-sweep one folder up from itself.
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "companion/csv.h"
#include "planted_problem.h"

namespace fs = std::filesystem;

namespace {

double seconds_since(std::chrono::steady_clock::time_point begun) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
}

// Runs a program in `dir`, output to /dev/null; its exit status.
int run_in(const fs::path& dir, const std::vector<std::string>& args) {
  pid_t pid = fork();
  if (pid == 0) {
    if (chdir(dir.c_str()) != 0) _exit(127);
    freopen("/dev/null", "r", stdin);
    freopen("/dev/null", "w", stdout);
    std::vector<std::string> copy = args;
    std::vector<char*> argv;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

}  // namespace

int main(int argc, char** argv) {
  int starts = 30;
  bool gradient = false;
  fs::path folder = fs::temp_directory_path() / "qum-sweep-bench";
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--starts") && i + 1 < argc) starts = std::atoi(argv[++i]);
    else if (!std::strcmp(argv[i], "--gradient")) gradient = true;
    else if (!std::strcmp(argv[i], "--folder") && i + 1 < argc) folder = argv[++i];
    else {
      std::fprintf(stderr, "usage: %s [--starts N] [--gradient] [--folder DIR]\n", argv[0]);
      return 2;
    }
  }
  const fs::path programs = fs::canonical("/proc/self/exe").parent_path().parent_path();
  const fs::path qum = programs / "qum", sweep = programs / "qum-sweep";
  if (!fs::exists(qum) || !fs::exists(sweep)) {
    std::fprintf(stderr, "qum and qum-sweep must be in %s\n", programs.c_str());
    return 1;
  }
  cpu_set_t set;
  sched_getaffinity(0, sizeof set, &set);
  const int cpus = CPU_COUNT(&set);

  // The study: problem L's records and a control file for them.
  fs::remove_all(folder);
  fs::create_directories(folder / "study");
  const bench::PlantedProblem problem(bench::PROBLEM_L);
  problem.write_data_file((folder / "study" / "l.dat").string());
  problem.write_control_file((folder / "study" / "l.ctl").string(), "l.dat", nullptr, gradient);
  std::printf("problem L, K = %d, %d starts, %s updates, %d CPUs; load average before: %s\n", problem.shape().K,
              starts, gradient ? "gradient" : "fixed-point", cpus, load_average().c_str());
  std::fflush(stdout);

  // 1. The sweep on every CPU.
  const fs::path study = folder / "study";
  auto begun = std::chrono::steady_clock::now();
  int status = run_in(study, {sweep.string(), "-n", std::to_string(starts), "l.ctl"});
  const double sweep_wall = seconds_since(begun);
  if (status != 0) {
    std::fprintf(stderr, "qum-sweep ended with status %d\n", status);
    return 1;
  }
  double one_cpu_sum = 0.0, longest = 0.0;
  std::vector<std::string> folders;
  std::ifstream table(study / "l.sweep" / "starts.csv");
  std::string line;
  std::getline(table, line);
  while (std::getline(table, line)) {
    std::vector<std::string> f = companion::csv_split(line);
    one_cpu_sum += std::atof(f[7].c_str());
    longest = std::max(longest, std::atof(f[7].c_str()));
    folders.push_back(f[8]);
  }

  // 2. The same starts one after another, each qum on every CPU: a copy of
  // each start folder at the same depth, so its data path still holds.
  const fs::path again = study / "one-by-one";
  begun = std::chrono::steady_clock::now();
  double sequential_runs = 0.0;
  for (const std::string& name : folders) {
    const fs::path from = study / "l.sweep" / name;
    const fs::path to = again / name;
    fs::create_directories(to);
    fs::copy_file(from / "l.ctl", to / "l.ctl", fs::copy_options::overwrite_existing);
    fs::copy_file(from / "start.lam", to / "start.lam", fs::copy_options::overwrite_existing);
    auto one = std::chrono::steady_clock::now();
    if (run_in(to, {qum.string(), "l.ctl"}) != 0) {
      std::fprintf(stderr, "qum failed in %s\n", to.c_str());
      return 1;
    }
    sequential_runs += seconds_since(one);
    // The same results as the sweep's, to the byte.
    for (const char* result : {"l.lam", "l.gam", "l.log"}) {
      std::ifstream a(from / result, std::ios::binary), b(to / result, std::ios::binary);
      std::stringstream sa, sb;
      sa << a.rdbuf();
      sb << b.rdbuf();
      if (sa.str() != sb.str()) {
        std::fprintf(stderr, "%s/%s differs between the sweep and qum on all CPUs\n", name.c_str(), result);
        return 1;
      }
    }
  }
  const double sequential_wall = seconds_since(begun);

  const double goal = 1.2 * one_cpu_sum / cpus;
  std::printf("| measure | seconds |\n|---|---:|\n");
  std::printf("| sum of the %d one-CPU run times | %.1f |\n", starts, one_cpu_sum);
  std::printf("| goal: 1.2 x sum / %d CPUs | %.1f |\n", cpus, goal);
  std::printf("| the longest start alone (no schedule ends before it) | %.1f |\n", longest);
  std::printf("| qum-sweep wall time | %.1f |\n", sweep_wall);
  std::printf("| the same starts one after another, qum on %d CPUs | %.1f |\n", cpus, sequential_wall);
  std::printf("sweep wall / goal: %.2f (%s); one after another / sweep: %.2fx\n", sweep_wall / goal,
              sweep_wall <= goal ? "met" : "missed", sequential_wall / sweep_wall);
  std::printf("load average after: %s\n", load_average().c_str());
  std::printf("qum on %d CPUs, the starts' run times alone: %.1f s\n", cpus, sequential_runs);
  return 0;
}
