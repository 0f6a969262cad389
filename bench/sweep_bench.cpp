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
// Each round measures all of these once; the rounds alternate their order
// (the sweep first, then the sweep last), and the figures are the medians
// and spreads of the per-round ratios (--rounds, default 2), beside the
// load average before and after each round.
// --collect must also write the sweep's tables again to the byte: the
// marginal likelihoods the sweep computed beside its starts are the ones
// computed in one process afterwards.
// The starts fit as qum-sweep fits by default (--fit em: EM, ACCELERATE),
// to the relative change given by --tolerance (default 1e-7, a TOLERANCE
// statement in the study's control file; at 1e-10 a start took about three
// times as long, and the sweep's own default is tighter still). Not a test:
// it takes minutes. Usage (from `make
// bench-sweep`):
//   qum_sweep_bench [--starts N] [--k LIST] [--rounds R] [--gradient] [--tolerance T] [--folder DIR]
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
  int rounds = 2;
  fs::path folder = fs::temp_directory_path() / "qum-sweep-bench";
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--starts") && i + 1 < argc) starts = std::atoi(argv[++i]);
    else if (!std::strcmp(argv[i], "--gradient")) gradient = true;
    else if (!std::strcmp(argv[i], "--tolerance") && i + 1 < argc) tolerance = argv[++i];
    else if (!std::strcmp(argv[i], "--k") && i + 1 < argc) ks = argv[++i];
    else if (!std::strcmp(argv[i], "--rounds") && i + 1 < argc) rounds = std::max(1, std::atoi(argv[++i]));
    else if (!std::strcmp(argv[i], "--folder") && i + 1 < argc) folder = argv[++i];
    else {
      std::fprintf(stderr, "usage: %s [--starts N] [--k LIST] [--rounds R] [--gradient] [--tolerance T] [--folder DIR]\n",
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

  const fs::path study = folder / "study";
  std::vector<std::string> base_args{sweep.string(), "-n", std::to_string(starts)};
  if (!ks.empty()) base_args.insert(base_args.end(), {"-k", ks});
  // The sweep's arguments into folder `out`, with more before the control file.
  auto sweep_args = [&](const std::string& out, std::vector<std::string> more) {
    std::vector<std::string> a = base_args;
    a.insert(a.end(), {"-o", out});
    a.insert(a.end(), more.begin(), more.end());
    a.push_back("l.ctl");
    return a;
  };
  struct Round {
    double sweep_wall = 0, starts_wall = 0, one_cpu_sum = 0, longest = 0, sequential_wall = 0, collect_one = 0,
           collect_all = 0;
    std::string load_before, load_after;
  };
  std::vector<std::string> folders;  // the start folders, from the first sweep's starts.csv
  const fs::path first = study / "l.sweep";
  std::string first_summary;

  // The sweep on every CPU into `out`: its wall time, and its starts' part
  // (until the last start's log was written; after it the sweep makes its
  // tables and any marginal likelihood still running).
  auto run_sweep = [&](const std::string& out, Round& r) {
    fs::remove_all(study / out);
    const auto begun = std::chrono::steady_clock::now();
    const auto files_begun = fs::file_time_type::clock::now();
    const int status = run_in(study, sweep_args(out, {}));
    r.sweep_wall = seconds_since(begun);
    if (status != 0) {
      std::fprintf(stderr, "qum-sweep ended with status %d\n", status);
      return false;
    }
    if (folders.empty()) {
      std::ifstream table(study / out / "starts.csv");
      std::string line;
      std::getline(table, line);
      while (std::getline(table, line)) folders.push_back(companion::csv_split(line)[8]);
      first_summary = slurp(study / out / "summary.csv");
    } else if (slurp(study / out / "summary.csv") != first_summary) {
      std::fprintf(stderr, "%s/summary.csv differs from the first sweep's\n", out.c_str());
      return false;
    }
    auto last_log = files_begun;
    for (const std::string& name : folders)
      last_log = std::max(last_log, fs::last_write_time(study / out / name / "l.log"));
    r.starts_wall = std::chrono::duration<double>(last_log - files_begun).count();
    return true;
  };

  // Each start alone on one CPU, as many at a time as there are CPUs, for
  // the one-CPU run times (a copy of each start folder).
  auto run_alone = [&](Round& r) {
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
        const fs::path from = first / folders[next];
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
      r.one_cpu_sum += took;
      r.longest = std::max(r.longest, took);
      free_cpus.push_back(it->second.cpu);
      running.erase(it);
    }
  };

  // The same starts one after another, each qum on every CPU: a copy of
  // each start folder at the same depth, so its data path still holds; the
  // same results as the first sweep's, to the byte.
  auto run_sequential = [&](Round& r) {
    const auto begun = std::chrono::steady_clock::now();
    for (const std::string& name : folders) {
      const fs::path from = first / name;
      const fs::path to = study / "one-by-one" / name;
      fs::create_directories(to);
      fs::copy_file(from / "l.ctl", to / "l.ctl", fs::copy_options::overwrite_existing);
      fs::copy_file(from / "start.lam", to / "start.lam", fs::copy_options::overwrite_existing);
      if (run_in(to, {qum.string(), "l.ctl"}) != 0) {
        std::fprintf(stderr, "qum failed in %s\n", to.c_str());
        return false;
      }
      for (const char* result : {"l.lam", "l.gam", "l.log"}) {
        if (slurp(from / result) != slurp(to / result)) {
          std::fprintf(stderr, "%s/%s differs between the sweep and qum on all CPUs\n", name.c_str(), result);
          return false;
        }
      }
    }
    r.sequential_wall = seconds_since(begun);
    return true;
  };

  // The tables with their marginal likelihoods alone, in one process
  // (qum-sweep --collect on the first sweep's folder), on one CPU and on
  // all: the same files as the sweep's, to the byte.
  auto run_collect = [&](Round& r) {
    const std::string starts_csv = slurp(first / "starts.csv"), summary_csv = slurp(first / "summary.csv");
    for (int cpu : {first_cpu(), -1}) {
      const auto begun = std::chrono::steady_clock::now();
      if (run_in(study, sweep_args("l.sweep", {"--collect"}), cpu) != 0) {
        std::fprintf(stderr, "qum-sweep --collect failed\n");
        return false;
      }
      (cpu >= 0 ? r.collect_one : r.collect_all) = seconds_since(begun);
      if (slurp(first / "starts.csv") != starts_csv || slurp(first / "summary.csv") != summary_csv) {
        std::fprintf(stderr, "qum-sweep --collect%s wrote other tables than the sweep\n", cpu >= 0 ? " on one CPU" : "");
        return false;
      }
    }
    return true;
  };

  // Rounds in alternating order (the sweep first, then the sweep last), so
  // that a machine that grows faster or slower over the minutes does not
  // favour one side.
  std::vector<Round> done;
  for (int round = 0; round < rounds; ++round) {
    Round r;
    r.load_before = load_average();
    const std::string out = round == 0 ? "l.sweep" : "l" + std::to_string(round + 1) + ".sweep";
    bool ok = true;
    if (round % 2 == 0) {
      ok = run_sweep(out, r);
      if (ok) run_alone(r);
      ok = ok && run_sequential(r) && run_collect(r);
    } else {
      ok = run_collect(r) && run_sequential(r);
      if (ok) run_alone(r);
      ok = ok && run_sweep(out, r);
    }
    if (!ok) return 1;
    r.load_after = load_average();
    done.push_back(r);
  }

  std::printf("| measure (s) |");
  for (size_t i = 0; i < done.size(); ++i) std::printf(" round %zu |", i + 1);
  std::printf("\n|---|");
  for (size_t i = 0; i < done.size(); ++i) std::printf("---:|");
  std::printf("\n");
  auto row = [&](const char* name, auto value, const char* format = " %.1f |") {
    std::printf("| %s |", name);
    for (const Round& r : done) std::printf(format, value(r));
    std::printf("\n");
  };
  auto packing = [&](const Round& r) { return (r.one_cpu_sum + r.collect_one) / cpus; };
  auto one_by_one = [&](const Round& r) { return r.sequential_wall + r.collect_all; };
  std::printf("| load average before / after |");
  for (const Round& r : done)
    std::printf(" %s / %s |", r.load_before.substr(0, r.load_before.find(' ')).c_str(),
                r.load_after.substr(0, r.load_after.find(' ')).c_str());
  std::printf("\n");
  row("sum of the starts' one-CPU run times", [](const Round& r) { return r.one_cpu_sum; });
  row("the tables with their marginal likelihoods on one CPU (qum-sweep --collect)",
      [](const Round& r) { return r.collect_one; });
  row("perfect packing of the whole sweep: (starts + tables, one CPU) / CPUs", packing);
  row("perfect packing of the starts alone: their sum / CPUs", [&](const Round& r) { return r.one_cpu_sum / cpus; });
  row("the longest start alone on one CPU", [](const Round& r) { return r.longest; });
  row("qum-sweep: to the last start's end", [](const Round& r) { return r.starts_wall; });
  row("qum-sweep: after the last start (its tables, marginal likelihoods still running)",
      [](const Round& r) { return r.sweep_wall - r.starts_wall; });
  row("qum-sweep wall time, to its tables", [](const Round& r) { return r.sweep_wall; });
  row("one after another: the starts, qum on all CPUs", [](const Round& r) { return r.sequential_wall; });
  row("one after another: then the tables, qum-sweep --collect on all CPUs",
      [](const Round& r) { return r.collect_all; });
  row("one after another: the whole", one_by_one);
  row("sweep wall / perfect packing of the whole sweep", [&](const Round& r) { return r.sweep_wall / packing(r); },
      " %.2f |");
  row("one after another / sweep wall", [&](const Round& r) { return one_by_one(r) / r.sweep_wall; }, " %.2f |");
  // The median and spread of the per-round ratios.
  auto summary = [&](const char* name, auto ratio, double goal, bool at_most) {
    std::vector<double> v;
    for (const Round& r : done) v.push_back(ratio(r));
    std::sort(v.begin(), v.end());
    const double median = v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
    const bool met = at_most ? median <= goal : median >= goal;
    std::printf("%s: median %.2f (%.2f-%.2f over %zu rounds; goal %s %.1f: %s)\n", name, median, v.front(), v.back(),
                v.size(), at_most ? "at most" : "at least", goal, met ? "met" : "missed");
  };
  std::printf("%d CPUs, %zu starts\n", cpus, folders.size());
  summary("sweep wall / perfect packing of the whole sweep", [&](const Round& r) { return r.sweep_wall / packing(r); },
          1.3, true);
  summary("one after another / sweep wall", [&](const Round& r) { return one_by_one(r) / r.sweep_wall; }, 1.5, false);
  return 0;
}
