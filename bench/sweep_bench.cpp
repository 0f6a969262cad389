// The sweep's speed on problem L (16,249 records, 40 items of 3 to 5 levels
// and 2 external variables, K = 6, or the K of --k): N starts (default 30)
// per K by qum-sweep on every CPU this process may use (each start on one
// CPU while starts are queued, the last ones widened onto the CPUs the
// others leave; a K's marginal likelihood as soon as its starts have
// ended), its whole wall time (to its tables) against
//   - perfect packing: all the work of the sweep on one CPU, spread evenly
//     over the CPUs with no gap: the sum of the starts' one-CPU run times
//     (measured in the same run, the starts pinned one to a CPU, CPUs at a
//     time) plus the one-CPU time of its tables with their marginal
//     likelihoods (qum-sweep --collect pinned to one CPU), over the CPUs;
//     and the goal of 1.3 x that. The marginal likelihood's CPU time on
//     many threads is not counted: past the one-CPU time it is threads
//     waiting for each other, not work the sweep must do. The starts'
//     packing alone (without the tables) is given beside it;
//   - the same work one after another: the starts by qum on all CPUs (qum's
//     own threads), then the tables by qum-sweep --collect on all CPUs,
//     measured in the same run.
// --collect must also write the sweep's tables again to the byte: the
// marginal likelihoods the sweep computed beside its starts are the ones
// computed in one process afterwards.
// The starts fit as qum-sweep fits by default (--fit em: EM, ACCELERATE),
// to the relative change given by --tolerance (default 1e-7, a TOLERANCE
// statement in the study's control file; at 1e-10 a start took about three
// times as long, and the sweep's own default is tighter still). Not a test:
// it takes minutes. Usage (from `make
// bench-sweep`):
//   qum_sweep_bench [--starts N] [--k LIST] [--gradient] [--tolerance T] [--folder DIR]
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

// Runs a program in `dir` (pinned to `cpu` unless it is -1), output to
// /dev/null; its exit status.
int run_in(const fs::path& dir, const std::vector<std::string>& args, int cpu = -1) {
  int status = 0;
  waitpid(start_in(dir, args, cpu), &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string slurp(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The lowest CPU this process may use.
int first_cpu() {
  cpu_set_t set;
  sched_getaffinity(0, sizeof set, &set);
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &set)) return c;
  return 0;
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
  std::string ks;
  fs::path folder = fs::temp_directory_path() / "qum-sweep-bench";
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--starts") && i + 1 < argc) starts = std::atoi(argv[++i]);
    else if (!std::strcmp(argv[i], "--gradient")) gradient = true;
    else if (!std::strcmp(argv[i], "--tolerance") && i + 1 < argc) tolerance = argv[++i];
    else if (!std::strcmp(argv[i], "--k") && i + 1 < argc) ks = argv[++i];
    else if (!std::strcmp(argv[i], "--folder") && i + 1 < argc) folder = argv[++i];
    else {
      std::fprintf(stderr, "usage: %s [--starts N] [--k LIST] [--gradient] [--tolerance T] [--folder DIR]\n",
                   argv[0]);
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
  std::printf("problem L, K = %s, %d starts per K, qum-sweep --fit em (EM, ACCELERATE), TOLERANCE %s, %d CPUs; load "
              "average before: %s\n",
              ks.empty() ? std::to_string(problem.shape().K).c_str() : ks.c_str(), starts, tolerance.c_str(), cpus,
              load_average().c_str());
  std::fflush(stdout);

  // 1. The sweep on every CPU.
  const fs::path study = folder / "study";
  auto begun = std::chrono::steady_clock::now();
  const auto files_begun = fs::file_time_type::clock::now();
  std::vector<std::string> sweep_args{sweep.string(), "-n", std::to_string(starts)};
  if (!ks.empty()) sweep_args.insert(sweep_args.end(), {"-k", ks});
  std::vector<std::string> collect_args = sweep_args;
  sweep_args.push_back("l.ctl");
  collect_args.insert(collect_args.end(), {"--collect", "l.ctl"});
  int status = run_in(study, sweep_args);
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
      if (slurp(from / result) != slurp(to / result)) {
        std::fprintf(stderr, "%s/%s differs between the sweep and qum on all CPUs\n", name.c_str(), result);
        return 1;
      }
    }
  }
  const double sequential_wall = seconds_since(begun);

  // 3. The tables with their marginal likelihoods alone, in one process
  // (qum-sweep --collect), on one CPU and on all: the same files as the
  // sweep's, to the byte.
  const fs::path tables = study / "l.sweep";
  const std::string starts_csv = slurp(tables / "starts.csv"), summary_csv = slurp(tables / "summary.csv");
  double collect_one = 0.0, collect_all = 0.0;
  for (int cpu : {first_cpu(), -1}) {
    begun = std::chrono::steady_clock::now();
    if (run_in(study, collect_args, cpu) != 0) {
      std::fprintf(stderr, "qum-sweep --collect failed\n");
      return 1;
    }
    (cpu >= 0 ? collect_one : collect_all) = seconds_since(begun);
    if (slurp(tables / "starts.csv") != starts_csv || slurp(tables / "summary.csv") != summary_csv) {
      std::fprintf(stderr, "qum-sweep --collect%s wrote other tables than the sweep\n", cpu >= 0 ? " on one CPU" : "");
      return 1;
    }
  }

  const double starts_packing = one_cpu_sum / cpus, packing = (one_cpu_sum + collect_one) / cpus;
  const double after_starts = sweep_wall - starts_wall, one_by_one = sequential_wall + collect_all;
  std::printf("| measure | seconds |\n|---|---:|\n");
  std::printf("| sum of the %zu one-CPU run times of the starts | %.1f |\n", folders.size(), one_cpu_sum);
  std::printf("| the tables with their marginal likelihoods on one CPU (qum-sweep --collect) | %.1f |\n", collect_one);
  std::printf("| perfect packing of the whole sweep: (starts + tables, one CPU) / %d CPUs | %.1f |\n", cpus, packing);
  std::printf("| perfect packing of the starts alone: their sum / %d CPUs | %.1f |\n", cpus, starts_packing);
  std::printf("| the longest start alone on one CPU | %.1f |\n", longest);
  std::printf("| qum-sweep: to the last start's end | %.1f |\n", starts_wall);
  std::printf("| qum-sweep: after the last start (its tables, marginal likelihoods still running) | %.1f |\n",
              after_starts);
  std::printf("| qum-sweep wall time, to its tables | %.1f |\n", sweep_wall);
  std::printf("| one after another: the starts, qum on %d CPUs | %.1f |\n", cpus, sequential_wall);
  std::printf("| one after another: then the tables, qum-sweep --collect on %d CPUs | %.1f |\n", cpus, collect_all);
  std::printf("| one after another: the whole | %.1f |\n", one_by_one);
  std::printf("sweep wall / perfect packing of the whole sweep: %.2f (goal 1.3: %s); of the starts alone: %.2f\n",
              sweep_wall / packing, sweep_wall <= 1.3 * packing ? "met" : "missed", sweep_wall / starts_packing);
  std::printf("one after another / sweep wall: %.2fx (goal 1.5: %s)\n", one_by_one / sweep_wall,
              one_by_one >= 1.5 * sweep_wall ? "met" : "missed");
  std::printf("the sweep's time after its last start: %.1f%% of its wall time\n", 100.0 * after_starts / sweep_wall);
  std::printf("load average after: %s\n", load_average().c_str());
  std::printf("qum on %d CPUs, the starts' run times alone: %.1f s\n", cpus, sequential_runs);
  return 0;
}
