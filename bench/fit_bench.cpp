// Benchmarks of the fit on three planted problems: the kernels with one
// thread and with every CPU the process may use, the plain one-thread
// arithmetic the fast kernels replace, a floor (the bare arithmetic of one
// log-likelihood evaluation), a whole run on S and the cost of the console
// calls in it. After the runs a summary gives every kernel as a ratio to the
// floor and its speed-up on all CPUs, measured in this one run.
#include <benchmark/benchmark.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/alloc.h"
#include "base/cpus.h"
#include "base/ending.h"
#include "base/managed_file.h"
#include "base/run_state.h"
#include "console/display.h"
#include "console/interact.h"
#include "console/keys.h"
#include "driver/run.h"
#include "fit/fit.h"
#include "fit/kernels.h"
#include "fit/likelihood.h"
#include "fit/thread_pool.h"
#include "kernel_floors.h"
#include "planted_problem.h"

namespace {

using bench::PlantedProblem;
using bench::ProblemShape;

PlantedProblem& problem(const ProblemShape& shape) {
  static std::map<std::string, std::unique_ptr<PlantedProblem>> made;
  auto& slot = made[shape.name];
  if (!slot) {
    console::set_display(&console::headless_display());
    fit::set_thread_count_for_testing(0);
    slot = std::make_unique<PlantedProblem>(shape);
  }
  slot->install();
  return *slot;
}

// Counts the cancel polls (no key is ever waiting) and the screen updates.
class CountingKeys final : public console::KeySource {
 public:
  bool key_waiting() override {
    ++polls;
    return false;
  }
  int read_key() override { return console::NO_KEY; }
  long polls = 0;
};
class CountingDisplay final : public console::Display {
 public:
  void show(const console::Screen& s, bool force) override {
    ++shows;
    console::headless_display().show(s, force);
  }
  void print(const char* text) override { console::headless_display().print(text); }
  void bell() override {}
  void shutdown(int) override {}
  long shows = 0;
};
CountingKeys counting_keys;
CountingDisplay counting_display;

// The bare arithmetic of one log-likelihood: per cell and variable a K-term
// dot product of floats summed in double and one logarithm.
double floor_log_likelihood(const PlantedProblem& p) {
  const int C = p.cells(), J = p.shape().items, K = p.shape().K;
  const float* scores = p.flat_scores.data();
  const float* levels = p.flat_levels.data();
  const int* answer = p.flat_answer.data();
  double total = 0.0;
  for (int c = 0; c < C; ++c) {
    double sum = 0.0;
    for (int j = 0; j < J; ++j) {
      const float* v = levels + answer[c * J + j];
      double q = 0.0;
      for (int k = 0; k < K; ++k) q += static_cast<double>(scores[c * K + k]) * static_cast<double>(v[k]);
      sum += std::log(q);
    }
    total += sum * p.flat_weights[c];
  }
  return total;
}

template <typename Body>
void with_plain_kernels(Body&& body) {
  // Any kernel tables the plain ones leave stale are taken in again by the
  // next fast call.
  fit::use_kernels(fit::plain_kernels());
  body();
  fit::use_kernels(fit::fast_kernels());
}

int threads_of(int arg) { return arg > 0 ? arg : fit::thread_count(); }

// The updates timed one call at a time, by the benchmarks of each problem and
// by the paired rounds; `reset` puts the planted model back before each call
// of an update that changes it.
struct Update {
  const char* name;
  void (*body)();
  bool reset;
};
// The EM updates timed as an EM fit runs them: with both sets' updates EM,
// the kernels read the rows as shares.
template <void (*update)()>
void as_em_fit() {
  RunSettings& s = run.settings;
  const int16_t gamma = s.gamma_algorithm, lambda = s.lambda_algorithm;
  s.gamma_algorithm = s.lambda_algorithm = 2;
  update();
  s.gamma_algorithm = gamma;
  s.lambda_algorithm = lambda;
}

const Update UPDATES[] = {
    {"compute_log_likelihood", [] { benchmark::DoNotOptimize(compute_log_likelihood()); }, false},
    {"gradient_P", [] { benchmark::DoNotOptimize(gradient_P()); }, false},
    {"fit_G_0", fit_G_0, true},
    {"fit_P_0", fit_P_0, true},
    {"fit_G_1", fit_G_1, true},
    {"fit_P_1", fit_P_1, true},
    {"fit_G_2", as_em_fit<fit_G_2>, true},
    {"fit_P_2", as_em_fit<fit_P_2>, true},
};

void register_kernels(const ProblemShape& shape) {
  const std::string P = shape.name;
  auto add = [&](const std::string& name, auto body, bool threaded, bool reset) {
    for (int arg : threaded ? std::vector<int>{1, 0} : std::vector<int>{1}) {
      benchmark::RegisterBenchmark((P + "/" + name + "/" + (arg ? "1" : "all")).c_str(),
                                   [shape, body, reset, arg](benchmark::State& state) {
                                     PlantedProblem& p = problem(shape);
                                     fit::set_thread_count_for_testing(threads_of(arg));
                                     for (auto _ : state) {
                                       if (reset) {
                                         state.PauseTiming();
                                         p.reset_model();
                                         state.ResumeTiming();
                                       }
                                       body(p);
                                     }
                                     state.counters["threads"] = threads_of(arg);
                                     state.counters["cells"] = p.cells();
                                     fit::set_thread_count_for_testing(0);
                                   })
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime()
          ->MinTime(0.3);
    }
  };
  add("floor", [](PlantedProblem& p) { benchmark::DoNotOptimize(floor_log_likelihood(p)); }, false, false);
  add("cell_log_likelihood", [](PlantedProblem& p) {
        fit::kernels().load_levels();
        for (int c = 1; c <= p.cells(); ++c) benchmark::DoNotOptimize(cell_log_likelihood(static_cast<int16_t>(c)));
      }, false, false);
  for (const bench::KernelFloor& kf : bench::kernel_floors())
    for (bool floor : {false, true}) {
      benchmark::RegisterBenchmark((P + "/" + (floor ? "floor_" : "kernel_") + kf.kernel + "/1").c_str(),
                                   [shape, kf, floor](benchmark::State& state) {
                                     PlantedProblem& p = problem(shape);
                                     fit::set_thread_count_for_testing(1);
                                     kf.prepare(p);
                                     for (auto _ : state) benchmark::DoNotOptimize((floor ? kf.floor_pass : kf.kernel_pass)(p));
                                     fit::set_thread_count_for_testing(0);
                                   })
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime()
          ->MinTime(0.3);
    }
  for (const Update& u : UPDATES) {
    add(u.name, [body = u.body](PlantedProblem&) { body(); }, true, u.reset);
    // The same update over the plain kernels, on one thread.
    if (shape.K <= 6) add(std::string("plain_") + u.name, [body = u.body](PlantedProblem&) { with_plain_kernels(body); },
                          false, u.reset);
  }
}

// A scratch folder with the S problem as a data and control file.
struct RunFolder {
  explicit RunFolder(const PlantedProblem& p) {
    char pattern[] = "/tmp/qum-bench-run-XXXXXX";
    if (!mkdtemp(pattern)) std::abort();
    path = pattern;
    p.write_data_file(path + "/s.dat");
    p.write_control_file(path + "/s.ctl", "s.dat", "PURE1", false);
  }
  ~RunFolder() {
    for (const char* name : {"s.dat", "s.ctl", "s.log", "s.cel", "s.gam", "s.lam", "scratch.tmp"})
      std::remove((path + "/" + name).c_str());
    rmdir(path.c_str());
  }
  std::string path;
};


void whole_run() {
  char program[] = "qum", control[] = "s.ctl";
  char* argv[] = {program, control, nullptr};
  discard_run_state();
  try {
    run_program(2, argv);
  } catch (const RunExit&) {
  }
}

// The whole program on S, from the control file to the result files, to
// convergence; the counters give the console calls of one run.
void register_whole_run() {
  for (int arg : {1, 0}) {
    benchmark::RegisterBenchmark((std::string("S/whole_run/") + (arg ? "1" : "all")).c_str(),
                                 [arg](benchmark::State& state) {
                                   PlantedProblem& p = problem(bench::PROBLEM_S);
                                   RunFolder folder(p);
                                   char back[4096];
                                   if (!getcwd(back, sizeof back) || chdir(folder.path.c_str()) != 0) std::abort();
                                   set_exit_throws(true);
                                   console::set_display(&counting_display);
                                   console::set_key_source(&counting_keys);
                                   fit::set_thread_count_for_testing(threads_of(arg));
                                   counting_keys.polls = counting_display.shows = 0;
                                   for (auto _ : state) whole_run();
                                   const double runs = static_cast<double>(state.iterations());
                                   state.counters["polls"] = counting_keys.polls / runs;
                                   state.counters["screen_updates"] = counting_display.shows / runs;
                                   state.counters["threads"] = threads_of(arg);
                                   discard_run_state();
                                   fit::set_thread_count_for_testing(0);
                                   console::set_key_source(nullptr);
                                   console::set_display(&console::headless_display());
                                   set_exit_throws(false);
                                   if (chdir(back) != 0) std::abort();
                                 })
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->MinTime(1.0);
  }
  // One cancel poll and one activity mark, as the fit makes them.
  benchmark::RegisterBenchmark("S/poll_cancel/1", [](benchmark::State& state) {
    problem(bench::PROBLEM_S);
    console::set_key_source(&counting_keys);
    for (auto _ : state) benchmark::DoNotOptimize(poll_cancel());
    console::set_key_source(nullptr);
  });
  benchmark::RegisterBenchmark("S/show_activity/1", [](benchmark::State& state) {
    problem(bench::PROBLEM_S);
    console::set_display(&counting_display);
    for (auto _ : state) show_activity();
    console::set_display(&console::headless_display());
  });
}

// Keeps every run's time (ns per iteration) and counters for the summary.
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.error_occurred) continue;
      times[r.run_name.function_name] = r.GetAdjustedRealTime() * 1e9 / benchmark::GetTimeUnitMultiplier(r.time_unit);
      for (const auto& [name, counter] : r.counters) counters[r.run_name.function_name][name] = counter.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> times;
  std::map<std::string, std::map<std::string, double>> counters;
};

void print_summary(const SummaryReporter& r) {
  auto time = [&](const std::string& name) {
    auto it = r.times.find(name);
    return it == r.times.end() ? NAN : it->second;
  };
  const int cpus = fit::thread_count();
  std::printf("\nSummary (%d CPUs usable; times in ms, one call; x floor: one-thread time over the floor;\n"
              "speed-up: one thread over all CPUs; ns/unit: one-thread time per cell x variable x pure type)\n\n",
              cpus);
  std::printf("| problem | kernel | 1 thread | x floor | all CPUs | speed-up | ns/unit |\n");
  std::printf("|---|---|---:|---:|---:|---:|---:|\n");
  for (const ProblemShape* shape : {&bench::PROBLEM_S, &bench::PROBLEM_L, &bench::PROBLEM_W}) {
    const std::string P = shape->name;
    const double floor_ns = time(P + "/floor/1");
    auto cells_it = r.counters.find(P + "/floor/1");
    const double cells = cells_it == r.counters.end() ? NAN : cells_it->second.at("cells");
    const double units = cells * shape->items * shape->K;
    std::printf("| %s | floor | %.3f | 1.00 | | | %.2f |\n", P.c_str(), floor_ns / 1e6, floor_ns / units);
    for (const char* kernel : {"compute_log_likelihood", "cell_log_likelihood", "gradient_P", "fit_G_0", "fit_P_0",
                               "fit_G_1", "fit_P_1", "fit_G_2", "fit_P_2"}) {
      const double one = time(P + "/" + kernel + "/1");
      const double all = time(P + "/" + kernel + "/all");
      const bool all_cells = std::string(kernel) == "cell_log_likelihood";
      std::printf("| %s | %s%s | %.3f | %.2f | %s | %s | %.2f |\n", P.c_str(), kernel, all_cells ? " (every cell)" : "",
                  one / 1e6, one / floor_ns, std::isnan(all) ? "" : std::to_string(all / 1e6).substr(0, 7).c_str(),
                  std::isnan(all) ? "" : std::to_string(one / all).substr(0, 5).c_str(), one / units);
    }
  }
  std::printf("\nEach kernel over all its units on one thread, and its floor (the work its definition names, as\n"
              "bare loops); x floor: the kernel's time over the floor's:\n\n");
  std::printf("| problem | kernel | units | kernel | floor | x floor |\n|---|---|---|---:|---:|---:|\n");
  for (const ProblemShape* shape : {&bench::PROBLEM_S, &bench::PROBLEM_L, &bench::PROBLEM_W})
    for (const bench::KernelFloor& kf : bench::kernel_floors()) {
      const std::string P = shape->name;
      const double kernel = time(P + "/kernel_" + kf.kernel + "/1"), floor = time(P + "/floor_" + kf.kernel + "/1");
      if (std::isnan(kernel) || std::isnan(floor)) continue;
      std::printf("| %s | %s | %s | %.3f | %.3f | %.2f |\n", P.c_str(), kf.kernel, kf.units, kernel / 1e6,
                  floor / 1e6, kernel / floor);
    }
  std::printf("\nThe updates over the plain kernels, on one thread (x fast: their time over the fast kernels'):\n\n");
  std::printf("| problem | kernel | plain, 1 thread | x fast |\n|---|---|---:|---:|\n");
  for (const ProblemShape* shape : {&bench::PROBLEM_S, &bench::PROBLEM_L, &bench::PROBLEM_W}) {
    const std::string P = shape->name;
    for (const char* kernel :
         {"compute_log_likelihood", "gradient_P", "fit_G_0", "fit_P_0", "fit_G_1", "fit_P_1", "fit_G_2", "fit_P_2"}) {
      const double plain = time(P + "/plain_" + kernel + "/1");
      if (std::isnan(plain)) continue;
      std::printf("| %s | %s | %.3f | %.2f |\n", P.c_str(), kernel, plain / 1e6, plain / time(P + "/" + kernel + "/1"));
    }
  }
  const double run_one = time("S/whole_run/1"), run_all = time("S/whole_run/all");
  auto c = r.counters.find("S/whole_run/all");
  if (c != r.counters.end()) {
    const double polls = c->second.at("polls"), updates = c->second.at("screen_updates");
    const double console_ns = polls * time("S/poll_cancel/1") + updates * time("S/show_activity/1");
    std::printf("\nWhole run on S: %.1f ms on 1 thread, %.1f ms on %d (speed-up %.2f).\n", run_one / 1e6,
                run_all / 1e6, cpus, run_one / run_all);
    std::printf("Console calls in it: %.0f cancel polls, at most %.0f activity marks: %.3f ms, %.2f%% of the "
                "one-thread run, %.2f%% of the all-CPU run.\n",
                polls, updates, console_ns / 1e6, 100.0 * console_ns / run_one, 100.0 * console_ns / run_all);
  }
}

// The one-thread against all-CPU figures, measured the way a shared machine
// allows: rounds of 1 thread, then all, then 1 ..., in this one process, each
// round the median of `calls` timed calls; the ratio is taken per pair of
// rounds, and its median and spread (lowest to highest) are reported beside
// the load average before and after, so a figure can be told from noise.
double load_average_now() {
  double one = NAN;
  if (FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf", &one) != 1) one = NAN;
    std::fclose(f);
  }
  return one;
}

double median_of(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n == 0 ? NAN : n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Pins the calling thread to `cpu` (or, with cpu < 0, gives it back the mask
// it had when the process began).
bool pin_to(int cpu) {
  static cpu_set_t everything;
  static const bool known = sched_getaffinity(0, sizeof everything, &everything) == 0;
  if (!known) return false;
  if (cpu < 0) return sched_setaffinity(0, sizeof everything, &everything) == 0;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  return sched_setaffinity(0, sizeof one, &one) == 0;
}

// The median time of `calls` calls of update u on `threads` threads, after
// one call that warms the pool and the caches; the planted model is put
// back before each call of an update that changes it.
double median_call_ms(const Update& u, int threads, int calls) {
  PlantedProblem& p = problem(bench::PROBLEM_L);
  fit::set_thread_count_for_testing(threads);
  std::vector<double> times;
  for (int call = -1; call < calls; ++call) {
    if (u.reset) p.reset_model();
    const auto begun = std::chrono::steady_clock::now();
    u.body();
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begun).count();
    if (call >= 0) times.push_back(ms);
  }
  return median_of(times);
}

// The speed of each CPU alone: the calling thread pinned to it in turn, the
// median of 15 one-thread likelihood passes of L there. The host of this
// machine may run some of its CPUs at half speed (its other guests' load),
// and which ones changes from minute to minute: a one-thread round is as
// fast as the CPU it ran on, and all CPUs together no faster than their sum,
// so the list says what the machine could give when a figure was taken.
void cpu_speeds() {
  problem(bench::PROBLEM_L);
  if (!pin_to(-1)) return;
  fit::set_thread_count_for_testing(1);
  std::printf("\nOne-thread likelihood pass of L on each CPU alone (ms, median of 15):");
  const std::vector<int> cpus = usable_cpus();
  for (int cpu : cpus) {
    if (!pin_to(cpu)) continue;
    std::vector<double> times;
    for (int pass = 0; pass < 16; ++pass) {
      const auto begun = std::chrono::steady_clock::now();
      benchmark::DoNotOptimize(compute_log_likelihood());
      if (pass > 0) times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begun).count());
    }
    std::printf(" %d: %.2f%s", cpu, median_of(times), cpu == cpus.back() ? "\n" : ",");
  }
  // Back to every CPU before the pool's workers, which take the mask of the
  // thread that makes them, are made.
  pin_to(-1);
  fit::set_thread_count_for_testing(0);
  std::fflush(stdout);
}

// `only`: the updates to time (empty: all), by name.
void paired_rounds(int rounds, int calls, const std::vector<std::string>& only) {
  cpu_speeds();
  const int all = fit::thread_count();
  std::printf("\nPaired rounds on L: %d rounds of 1 thread then %d, each round the median of %d calls; the\n"
              "speed-up is the median of the %d per-pair ratios, with their lowest and highest (spread); load\n"
              "average (1 minute) of the machine before and after each update's rounds.\n\n",
              rounds, all, calls, rounds);
  std::printf("| update | 1 thread (ms) | %d threads (ms) | speed-up | spread | load average |\n", all);
  std::printf("|---|---:|---:|---:|---|---|\n");
  for (const Update& u : UPDATES) {
    if (!only.empty() && std::find(only.begin(), only.end(), u.name) == only.end()) continue;
    std::vector<double> one, every, ratio;
    const double load_before = load_average_now();
    for (int round = 0; round < rounds; ++round) {
      double medians[2];
      for (int side = 0; side < 2; ++side) medians[side] = median_call_ms(u, side == 0 ? 1 : all, calls);
      one.push_back(medians[0]);
      every.push_back(medians[1]);
      ratio.push_back(medians[0] / medians[1]);
    }
    fit::set_thread_count_for_testing(0);
    const auto spread = std::minmax_element(ratio.begin(), ratio.end());
    std::printf("| %s | %.3f | %.3f | %.2fx | %.2f-%.2f | %.1f, %.1f |\n", u.name, median_of(one), median_of(every),
                median_of(ratio), *spread.first, *spread.second, load_before, load_average_now());
    std::fflush(stdout);
  }
  cpu_speeds();
}

// The same paired rounds with the one-thread side taken on every CPU in turn.
// On a host that runs some of this machine's CPUs at half speed, a
// one-thread round is as fast as the CPU it lands on, while all the threads
// together run on every CPU, fast and slow: so a round here is, for each CPU
// c, the median of `calls` one-thread calls pinned to c followed by the
// median of `calls` calls on all threads. If the work of a call is W and CPU
// c does s_c of it a millisecond, one thread on c takes T1(c) = W / s_c and
// all threads at best W / (s_1 + ... + s_n), which is the harmonic mean of the
// T1(c) over n: so the round's speed-up is that harmonic mean over the mean
// of the all-thread times taken beside them, n at best on any mix of CPU
// speeds as long as each CPU keeps, beside the others busy, the speed it has
// alone (this host's CPUs do not: with the others busy each did about half
// the work it did alone, so here the figure stays below n). The table also
// gives the ratio against the fastest CPU's time (the
// figure a one-thread round gets when it lands on a fast CPU).
void paired_each_cpu(int rounds, int calls, const std::vector<std::string>& only) {
  cpu_speeds();
  const int all = fit::thread_count();
  const std::vector<int> cpus = usable_cpus();
  std::printf("\nPaired rounds on L, the one-thread side on each of the %zu CPUs in turn: %d rounds; a round is,\n"
              "per CPU, the median of %d one-thread calls pinned to it, then the median of %d calls on %d threads.\n"
              "Speed-up: the harmonic mean of the one-thread times over the mean of the %d-thread times (at best\n"
              "%zu where each CPU keeps its speed beside the others busy), the median of the rounds' figures\n"
              "with their lowest and highest; against the fastest CPU: its one-thread time over the same mean;\n"
              "load average (1 minute) before and after each update's rounds.\n\n",
              cpus.size(), rounds, calls, calls, all, all, cpus.size());
  std::printf("| update | 1 thread, harmonic mean (ms) | fastest-slowest CPU (ms) | %d threads (ms) | speed-up | spread |"
              " against the fastest CPU | load average |\n", all);
  std::printf("|---|---:|---|---:|---:|---|---:|---|\n");
  for (const Update& u : UPDATES) {
    if (!only.empty() && std::find(only.begin(), only.end(), u.name) == only.end()) continue;
    std::vector<double> harmonic, fastest, slowest, every, ratio, against_fastest;
    const double load_before = load_average_now();
    for (int round = 0; round < rounds; ++round) {
      double inverse_sum = 0.0, all_sum = 0.0, low = INFINITY, high = 0.0;
      int taken = 0;
      for (int cpu : cpus) {
        if (!pin_to(cpu)) continue;
        const double one = median_call_ms(u, 1, calls);
        pin_to(-1);  // all threads run on every CPU, the calling one too
        const double many = median_call_ms(u, all, calls);
        inverse_sum += 1.0 / one;
        all_sum += many;
        low = std::min(low, one);
        high = std::max(high, one);
        ++taken;
      }
      if (taken == 0) continue;
      const double mean_all = all_sum / taken;
      harmonic.push_back(taken / inverse_sum);
      fastest.push_back(low);
      slowest.push_back(high);
      every.push_back(mean_all);
      ratio.push_back(taken / inverse_sum / mean_all);
      against_fastest.push_back(low / mean_all);
    }
    fit::set_thread_count_for_testing(0);
    if (ratio.empty()) continue;
    const auto spread = std::minmax_element(ratio.begin(), ratio.end());
    std::printf("| %s | %.3f | %.3f-%.3f | %.3f | %.2fx | %.2f-%.2f | %.2fx | %.1f, %.1f |\n", u.name,
                median_of(harmonic), median_of(fastest), median_of(slowest), median_of(every), median_of(ratio),
                *spread.first, *spread.second, median_of(against_fastest), load_before, load_average_now());
    std::fflush(stdout);
  }
  cpu_speeds();
}

}  // namespace

// --write-problem=DIR: problem L as l.dat, start.lam, gradient.ctl and
// fixed.ctl in DIR, for whole runs of the program (bench/whole_runs.py).
bool write_problem(int argc, char** argv) {
  const std::string flag = "--write-problem=";
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind(flag, 0) != 0) continue;
    const std::string dir = arg.substr(flag.size());
    PlantedProblem& p = problem(bench::PROBLEM_L);
    p.write_data_file(dir + "/l.dat");
    p.write_start_file(dir + "/start.lam");
    p.write_control_file(dir + "/gradient.ctl", "l.dat", "start.lam", true);
    p.write_control_file(dir + "/fixed.ctl", "l.dat", "start.lam", false);
    return true;
  }
  return false;
}

// --paired[=ROUNDS]: only the paired rounds (default 9 rounds of 5 calls).
int paired_only(int argc, char** argv) {
  const std::string flag = "--paired";
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == flag) return 9;
    if (arg.rfind(flag + "=", 0) == 0) return std::max(1, std::atoi(arg.c_str() + flag.size() + 1));
  }
  return 0;
}

// --write-maximum-problems=DIR: problems M and B as m.dat, m.ctl, b.dat and
// b.ctl in DIR (control files without a start or an update statement), for
// the fits to the maximum (bench/maximum.py).
bool write_maximum_problems(int argc, char** argv) {
  const std::string flag = "--write-maximum-problems=";
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind(flag, 0) != 0) continue;
    const std::string dir = arg.substr(flag.size());
    for (const ProblemShape* shape : {&bench::PROBLEM_M, &bench::PROBLEM_B}) {
      const std::string name = shape == &bench::PROBLEM_M ? "m" : "b";
      PlantedProblem p(*shape);
      p.write_data_file(dir + "/" + name + ".dat");
      p.write_control_file(dir + "/" + name + ".ctl", (name + ".dat").c_str(), nullptr, false);
    }
    return true;
  }
  return false;
}

// --trial-pairs[=ROUNDS]: fit_P_1 on L with its line search trying one step
// a pass against two steps a pass, in alternating rounds on one thread and
// on all (each round the median of 5 calls a side): the ratio of one step
// a pass to two, median and spread, with the load average.
int trial_pair_rounds(int argc, char** argv) {
  const std::string flag = "--trial-pairs";
  int rounds = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == flag) rounds = 9;
    if (arg.rfind(flag + "=", 0) == 0) rounds = std::max(1, std::atoi(arg.c_str() + flag.size() + 1));
  }
  if (rounds == 0) return 0;
  problem(bench::PROBLEM_L);
  const Update fit_p_1 = {"fit_P_1", fit_P_1, true};
  const int all = fit::thread_count();
  std::printf("| fit_P_1 on | one step a pass (ms) | two (ms) | ratio | spread | load average |\n|---|---:|---:|---:|---|---|\n");
  for (int threads : {1, all}) {
    std::vector<double> sides[2], ratio;
    const double load_before = load_average_now();
    for (int round = 0; round < rounds; ++round) {
      for (int side = 0; side < 2; ++side) {
        fit::set_trial_pairs_for_testing(side == 1);
        sides[side].push_back(median_call_ms(fit_p_1, threads, 5));
      }
      ratio.push_back(sides[0].back() / sides[1].back());
    }
    const auto spread = std::minmax_element(ratio.begin(), ratio.end());
    std::printf("| %d threads | %.3f | %.3f | %.3fx | %.3f-%.3f | %.1f, %.1f |\n", threads, median_of(sides[0]),
                median_of(sides[1]), median_of(ratio), *spread.first, *spread.second, load_before, load_average_now());
    std::fflush(stdout);
  }
  fit::set_trial_pairs_for_testing(true);
  fit::set_thread_count_for_testing(0);
  return rounds;
}

// --only=NAME[,NAME...]: the paired rounds of these updates alone.
std::vector<std::string> only_updates(int argc, char** argv) {
  const std::string flag = "--only=";
  std::vector<std::string> names;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind(flag, 0) != 0) continue;
    for (size_t at = flag.size(); at <= arg.size();) {
      const size_t comma = std::min(arg.find(',', at), arg.size());
      if (comma > at) names.push_back(arg.substr(at, comma - at));
      at = comma + 1;
    }
  }
  return names;
}

// --each-cpu: the paired rounds' one-thread side taken on every CPU in turn.
bool each_cpu(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    if (std::string(argv[i]) == "--each-cpu") return true;
  return false;
}

int main(int argc, char** argv) {
  if (write_problem(argc, argv)) return 0;
  if (write_maximum_problems(argc, argv)) return 0;
  if (trial_pair_rounds(argc, argv)) return 0;
  if (const int rounds = paired_only(argc, argv)) {
    if (each_cpu(argc, argv)) paired_each_cpu(rounds, 3, only_updates(argc, argv));
    else paired_rounds(rounds, 5, only_updates(argc, argv));
    return 0;
  }
  for (const ProblemShape* shape : {&bench::PROBLEM_S, &bench::PROBLEM_L, &bench::PROBLEM_W}) register_kernels(*shape);
  register_whole_run();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  print_summary(reporter);
  paired_rounds(9, 5, {});
  benchmark::Shutdown();
  return 0;
}
