// The sweep's speed on problem L (16,249 records, 40 items of 3 to 5 levels
// and 2 external variables, K = 6): N starts (default 30) by qum-sweep on
// every CPU this process may use (each start on one CPU while starts are
// queued, the last ones widened onto the CPUs the others leave), against
//   - perfect packing: the sum of the starts' one-CPU run times / CPUs
//     (the one-CPU times measured in the same run, the starts pinned one
//     to a CPU, CPUs at a time), and the goal of 1.3 x that;
//   - the same starts run one after another by qum on all CPUs (qum's own
//     threads), measured in the same run.
// The starts fit as qum-sweep fits by default (--fit em: EM, ACCELERATE),
// to the relative change given by --tolerance (default 1e-7, a TOLERANCE
// statement in the study's control file; at 1e-10 a start took about three
// times as long, and the sweep's own default is tighter still). Not a test:
// it takes minutes. Usage (from `make
// bench-sweep`):
//   qum_sweep_bench [--starts N] [--gradient] [--tolerance T] [--folder DIR]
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
#include <map>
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

// Starts the program in `dir` (pinned to `cpu` unless it is -1), output to
// /dev/null.
pid_t start_in(const fs::path& dir, const std::vector<std::string>& args, int cpu = -1) {
  pid_t pid = fork();
  if (pid == 0) {
    if (cpu >= 0) {
      cpu_set_t one;
      CPU_ZERO(&one);
      CPU_SET(cpu, &one);
      sched_setaffinity(0, sizeof one, &one);
    }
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
  return pid;
}

// Runs a program in `dir`, output to /dev/null; its exit status.
int run_in(const fs::path& dir, const std::vector<std::string>& args) {
  int status = 0;
  waitpid(start_in(dir, args), &status, 0);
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
  std::string tolerance = "1e-7";
  fs::path folder = fs::temp_directory_path() / "qum-sweep-bench";
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--starts") && i + 1 < argc) starts = std::atoi(argv[++i]);
    else if (!std::strcmp(argv[i], "--gradient")) gradient = true;
    else if (!std::strcmp(argv[i], "--tolerance") && i + 1 < argc) tolerance = argv[++i];
    else if (!std::strcmp(argv[i], "--folder") && i + 1 < argc) folder = argv[++i];
    else {
      std::fprintf(stderr, "usage: %s [--starts N] [--gradient] [--tolerance T] [--folder DIR]\n", argv[0]);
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
  std::ofstream(folder / "study" / "l.ctl", std::ios::app) << "TOLERANCE " << tolerance << ";\n";
  std::printf("problem L, K = %d, %d starts, qum-sweep --fit em (EM, ACCELERATE), TOLERANCE %s, %d CPUs; load "
              "average before: %s\n",
              problem.shape().K, starts, tolerance.c_str(), cpus, load_average().c_str());
  std::fflush(stdout);

  // 1. The sweep on every CPU.
  const fs::path study = folder / "study";
  auto begun = std::chrono::steady_clock::now();
  const auto files_begun = fs::file_time_type::clock::now();
  int status = run_in(study, {sweep.string(), "-n", std::to_string(starts), "l.ctl"});
  const double sweep_wall = seconds_since(begun);
  if (status != 0) {
    std::fprintf(stderr, "qum-sweep ended with status %d\n", status);
    return 1;
  }
  std::vector<std::string> folders;
  std::ifstream table(study / "l.sweep" / "starts.csv");
  std::string line;
  std::getline(table, line);
  while (std::getline(table, line)) folders.push_back(companion::csv_split(line)[8]);
  // The starts' part of the sweep: until the last start's log was written
  // (after it the sweep makes its tables and the marginal likelihood of each
  // K's best start, which no start takes part in).
  auto last_log = files_begun;
  for (const std::string& name : folders)
    last_log = std::max(last_log, fs::last_write_time(study / "l.sweep" / name / "l.log"));
  const double starts_wall = std::chrono::duration<double>(last_log - files_begun).count();

  // 1b. Each start alone on one CPU, as many at a time as there are CPUs,
  // for the one-CPU run times (a copy of each start folder).
  double one_cpu_sum = 0.0, longest = 0.0;
  {
    std::vector<int> free_cpus;
    cpu_set_t mask;
    sched_getaffinity(0, sizeof mask, &mask);
    for (int c = 0; c < CPU_SETSIZE; ++c)
      if (CPU_ISSET(c, &mask)) free_cpus.push_back(c);
    struct Alone {
      int cpu;
      std::chrono::steady_clock::time_point begun;
    };
    std::map<pid_t, Alone> running;
    size_t next = 0;
    while (next < folders.size() || !running.empty()) {
      while (next < folders.size() && !free_cpus.empty()) {
        const fs::path from = study / "l.sweep" / folders[next];
        const fs::path to = study / "alone" / folders[next];
        ++next;
        fs::create_directories(to);
        fs::copy_file(from / "l.ctl", to / "l.ctl", fs::copy_options::overwrite_existing);
        fs::copy_file(from / "start.lam", to / "start.lam", fs::copy_options::overwrite_existing);
        const int cpu = free_cpus.back();
        free_cpus.pop_back();
        running[start_in(to, {qum.string(), "l.ctl"}, cpu)] = {cpu, std::chrono::steady_clock::now()};
      }
      int child_status = 0;
      const pid_t done = wait(&child_status);
      auto it = running.find(done);
      if (it == running.end()) continue;
      const double took = seconds_since(it->second.begun);
      one_cpu_sum += took;
      longest = std::max(longest, took);
      free_cpus.push_back(it->second.cpu);
      running.erase(it);
    }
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

  const double packing = one_cpu_sum / cpus;
  std::printf("| measure | seconds |\n|---|---:|\n");
  std::printf("| sum of the %d one-CPU run times | %.1f |\n", starts, one_cpu_sum);
  std::printf("| perfect packing: sum / %d CPUs | %.1f |\n", cpus, packing);
  std::printf("| the longest start alone on one CPU | %.1f |\n", longest);
  std::printf("| qum-sweep: its starts (to the last start's end) | %.1f |\n", starts_wall);
  std::printf("| qum-sweep wall time (with its tables and marginal likelihoods) | %.1f |\n", sweep_wall);
  std::printf("| the same starts one after another, qum on %d CPUs | %.1f |\n", cpus, sequential_wall);
  std::printf("the sweep's starts / perfect packing: %.2f (goal 1.3: %s); one after another / the sweep's starts: "
              "%.2fx (goal 1.5: %s)\n",
              starts_wall / packing, starts_wall <= 1.3 * packing ? "met" : "missed", sequential_wall / starts_wall,
              sequential_wall >= 1.5 * starts_wall ? "met" : "missed");
  std::printf("with the tables: sweep wall / perfect packing %.2f; one after another / sweep wall %.2fx\n",
              sweep_wall / packing, sequential_wall / sweep_wall);
  std::printf("load average after: %s\n", load_average().c_str());
  std::printf("qum on %d CPUs, the starts' run times alone: %.1f s\n", cpus, sequential_runs);
  return 0;
}
