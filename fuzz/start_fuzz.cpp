// libFuzzer target of the start-file readers: arbitrary bytes as a start
// probability file and a start score file for a small generated study, read
// after the real intake, then a few outer iterations of the fit chosen by
// the first bytes. Nothing may crash, hang or end the process (fatal paths
// throw RunExit here), and every score and probability that the readers and
// the fit leave lies in [0, 1]. The fit runs in a child process (see below),
// so the fuzzer is guided by what the readers do.
//
// Input: byte 0 gives K, byte 1 the algorithms, fit flags and start modes,
// byte 2 the study (variables, records, codes); the rest is the probability
// file up to its first '#' and the score file after it.
#include <sched.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/ending.h"
#include "base/managed_file.h"
#include "base/run_state.h"
#include "console/console.h"
#include "console/keys.h"
#include "fit/fit.h"
#include "fuzz_support.h"
#include "intake/intake.h"
#include "model/model.h"
#include "tabulate/tabulate.h"

namespace {

using fuzz_support::SilentDisplay;

void check(bool condition) {
  if (!condition) __builtin_trap();
}

// No key is ever pressed: the fit is never cancelled.
class NoKeys final : public console::KeySource {
 public:
  bool key_waiting() override { return false; }
  int read_key() override { return console::NO_KEY; }
};

// Every fit here ends within a bounded time (three outer iterations, each
// inner loop bounded). The fit runs in a child process that sets an alarm:
// when it is still running after FIT_SECONDS, it traps once WATCH_TICKS more
// milliseconds have passed, so a fit that never ends is found as a crash.
inline constexpr unsigned FIT_SECONDS = 1;
inline constexpr int WATCH_TICKS = 2000;

volatile sig_atomic_t watch_ticks = 0;

void on_fit_alarm(int) {
  watch_ticks = watch_ticks + 1;
  if (watch_ticks > WATCH_TICKS) __builtin_trap();
}

SilentDisplay silent;
NoKeys no_keys;
char variable_names[4][3] = {"V1", "V2", "V3", "V4"};
char case_label[] = "ID";

inline constexpr int OUTER_ITERATIONS = 3;

std::string temp_path(const char* extension) {
  return "/tmp/qum-start-fuzz-" + std::to_string(getpid()) + extension;
}

void write_text_file(const std::string& path, const uint8_t* bytes, size_t size) {
  FILE* out = std::fopen(path.c_str(), "wb");
  if (!out) return;
  if (size) std::fwrite(bytes, 1, size, out);
  std::fclose(out);
}

// A study of J variables with 2 to 4 levels each and N records, its codes
// drawn by a small linear congruential generator from the seed byte.
std::string study(uint8_t seed, int J) {
  uint32_t state = seed * 2654435761u + 1;
  auto draw = [&](int n) {
    state = state * 1103515245u + 12345u;
    return static_cast<int>((state >> 16) % static_cast<uint32_t>(n));
  };
  const int N = 6 + seed % 20;
  std::string text;
  for (int r = 1; r <= N; ++r) {
    text += "R" + std::to_string(r);
    for (int j = 1; j <= J; ++j) text += " " + std::to_string(1 + draw(2 + (j + seed) % 3));
    text += "\n";
  }
  return text;
}

bool in_unit_interval(float value) { return std::isfinite(value) && value >= 0.0f && value <= 1.0f; }

void check_scores_and_probabilities(int J) {
  for (int c = 1; c <= run.cell_count; ++c)
    for (int k = 1; k <= run.settings.profiles; ++k) check(in_unit_interval(run.gamma[c][k]));
  for (int k = 1; k <= run.settings.profiles; ++k)
    for (int j = 1; j <= J; ++j)
      for (int l = 1; l <= run.level_count[j]; ++l) check(in_unit_interval(run.lambda[k][j][l]));
}

}  // namespace

// One thread for the fit, so that its child process is a whole copy.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
      if (CPU_ISSET(cpu, &set)) {
        CPU_ZERO(&set);
        CPU_SET(cpu, &set);
        sched_setaffinity(0, sizeof set, &set);
        break;
      }
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  if (size < 3) return 0;
  console::set_display(&silent);
  console::set_key_source(&no_keys);
  set_exit_throws(true);
  discard_run_state();

  const uint8_t flags = bytes[1];
  RunSettings& s = run.settings;
  const int J = 1 + bytes[2] % 4;
  s.profiles = static_cast<int16_t>(1 + bytes[0] % 4);
  s.gamma_algorithm = flags & 1;
  s.lambda_algorithm = (flags >> 1) & 1;
  s.fit_gamma = (flags >> 2) & 1 ? 0 : 1;
  s.fit_lambda = (flags >> 3) & 1 ? 0 : 1;
  s.lambda_start = (flags >> 4) & 1 ? START_PURE1 : START_FILE;
  s.gamma_start = (flags >> 5) & 1 ? START_DEFAULT : START_FILE;
  s.max_records = 100;
  s.input_count = static_cast<int16_t>(J);
  s.internal_count = static_cast<int16_t>(J);
  s.model_variable_count = static_cast<int16_t>(J);
  s.case_label = case_label;
  s.variable_names[0] = case_label;
  for (int j = 1; j <= J; ++j) {
    s.variable_names[j] = variable_names[j - 1];
    s.variable_order[j] = static_cast<uint8_t>(j);
  }

  const uint8_t* text = bytes + 3;
  const size_t text_size = size - 3;
  size_t split = 0;
  while (split < text_size && text[split] != '#') ++split;
  const std::string data_path = temp_path(".dat"), lambda_path = temp_path(".lam"), gamma_path = temp_path(".gam");
  const std::string data = study(bytes[2], J);
  write_text_file(data_path, reinterpret_cast<const uint8_t*>(data.data()), data.size());
  write_text_file(lambda_path, text, split);
  write_text_file(gamma_path, text + split + (split < text_size), text_size - split - (split < text_size));

  try {
    run.data_file = open_managed_file(data_path.c_str(), "rt");
    run.lambda_in_file = open_managed_file(lambda_path.c_str(), "rt");
    run.gamma_in_file = open_managed_file(gamma_path.c_str(), "rt");
    run.cell_file = open_managed_file(fuzz_support::scratch_path(".cel").c_str(), "wt");
    check(run.data_file && run.lambda_in_file && run.gamma_in_file && run.cell_file);
    take_in_data();

    allocate_model();
    if (s.lambda_start != START_FILE) run.lambda_in_file = close_managed_file(run.lambda_in_file);
    read_start_lambda();
    read_start_gamma();

    // What the readers leave is on the simplex.
    check_scores_and_probabilities(J);

    const pid_t child = fork();
    if (child == 0) {
      std::signal(SIGALRM, on_fit_alarm);
      itimerval timer = {};
      timer.it_value.tv_sec = FIT_SECONDS;
      timer.it_interval.tv_usec = 1000;
      setitimer(ITIMER_REAL, &timer, nullptr);
      // The outer iterations as the fitting driver makes them.
      void (*update_lambda)() = s.lambda_algorithm == 1 ? fit_P_1 : fit_P_0;
      void (*update_gamma)() = s.gamma_algorithm == 1 ? fit_G_1 : fit_G_0;
      try {
        compute_log_likelihood();
        for (int outer = 0; outer < OUTER_ITERATIONS; ++outer) {
          run.outer_iteration = static_cast<int16_t>(outer);
          if (s.fit_gamma && (s.gamma_start != START_FILE || outer > 0)) update_gamma();
          if (s.fit_lambda) update_lambda();
        }
        check_scores_and_probabilities(J);
      } catch (const RunExit&) {
      }
      _exit(0);
    }
    check(child > 0);
    int status = 0;
    pid_t waited;
    while ((waited = waitpid(child, &status, 0)) < 0 && errno == EINTR) {
      // the fuzzer's own timer interrupts the wait
    }
    check(waited == child);
    if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
      std::fprintf(stderr, "the fit's child process ended with status %#x\n", static_cast<unsigned>(status));
      __builtin_trap();
    }
  } catch (const RunExit&) {
    // A fatal path of the run (a start value out of range): fine, as long as
    // it did not end the process.
  }

  discard_run_state();
  console::set_key_source(nullptr);
  std::remove(fuzz_support::scratch_path(".cel").c_str());
  std::remove(data_path.c_str());
  std::remove(lambda_path.c_str());
  std::remove(gamma_path.c_str());
  return 0;
}
