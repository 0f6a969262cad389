// The local runner. Signals are blocked and taken with sigtimedwait, so the
// loop that starts children, reaps them and draws the progress line is the
// only place that reacts to them.
#include "sweep/runner.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "base/managed_file.h"
#include "base/printable.h"

namespace fs = std::filesystem;

namespace sweep {

std::vector<int> usable_cpus() {
  std::vector<int> cpus;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0)
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
      if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
  if (cpus.empty()) cpus.push_back(0);
  return cpus;
}

namespace {

struct Running {
  pid_t pid = 0;
  const Start* start = nullptr;
  int slot = 0;
};

// In the child: the start's folder, its output file, one CPU, then qum.
[[noreturn]] void exec_start(const Start& start, const RunSetup& setup, int cpu, const sigset_t& original,
                             pid_t sweep_process) {
  // A sweep that is killed outright takes its starts with it. A sweep killed
  // before the signal was asked for is already gone: its child is then a
  // child of another process and must not start at all.
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (getppid() != sweep_process) _exit(125);
  sigprocmask(SIG_SETMASK, &original, nullptr);
  if (chdir(start.folder.c_str()) != 0) _exit(126);
  int in = open("/dev/null", O_RDONLY);
  // Created new: a qum.out that is a link is replaced, never written through.
  int out = create_new_file(OUTPUT_FILE_NAME, 0644);
  if (in < 0 || out < 0) _exit(126);
  dup2(in, 0);
  dup2(out, 1);
  dup2(out, 2);
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  sched_setaffinity(0, sizeof set, &set);
  std::string qum = setup.qum.string();
  std::string name = qum_argument(setup.control_name);
  char* argv[] = {qum.data(), name.data(), nullptr};
  execv(qum.c_str(), argv);
  std::fprintf(stderr, "qum-sweep: cannot run %s: %s\n", printable(qum).c_str(), std::strerror(errno));
  _exit(127);
}

std::string clock_text(double seconds) {
  long s = static_cast<long>(seconds + 0.5);
  char text[32];
  if (s >= 3600)
    std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
  else
    std::snprintf(text, sizeof text, "%ld:%02ld", s / 60, s % 60);
  return text;
}

int terminal_columns() {
  struct winsize size;
  if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return 80;
}

class ProgressLine {
 public:
  explicit ProgressLine(bool on) : on_(on), begun_(std::chrono::steady_clock::now()) {}

  void draw(const RunSetup& setup, int done_now) {
    if (!on_) return;
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - begun_).count();
    const int done = setup.done_before + done_now;
    std::string line = std::to_string(done) + "/" + std::to_string(setup.total) + " starts";
    for (const auto& [K, best] : setup.best) {
      char text[48];
      std::snprintf(text, sizeof text, "  K=%d %.4f", K, best);
      line += text;
    }
    line += "  " + clock_text(elapsed) + " elapsed";
    const int left = setup.total - done;
    if (done_now > 0 && left > 0)
      line += ", about " + clock_text(elapsed / done_now * left) + " left";
    const size_t width = static_cast<size_t>(terminal_columns() - 1);
    if (line.size() > width) line.resize(width);
    std::fprintf(stderr, "\r%s\033[K", line.c_str());
    std::fflush(stderr);
    shown_ = true;
  }

  // Takes the line away before other text goes to standard error.
  void clear() {
    if (on_ && shown_) std::fputs("\r\033[K", stderr);
    shown_ = false;
  }

 private:
  bool on_;
  bool shown_ = false;
  std::chrono::steady_clock::time_point begun_;
};

const char* signal_name(int signal) {
  switch (signal) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
  }
  return "a signal";
}

}  // namespace

void RunSetup::note_finished(int K, double log_likelihood) {
  auto known = best.find(K);
  if (known == best.end() || log_likelihood > known->second) best[K] = log_likelihood;
}

RunReport run_starts(const std::vector<const Start*>& starts, RunSetup setup) {
  RunReport report;
  sigset_t wanted, original;
  sigemptyset(&wanted);
  for (int s : {SIGCHLD, SIGINT, SIGTERM, SIGHUP}) sigaddset(&wanted, s);
  sigprocmask(SIG_BLOCK, &wanted, &original);

  const int jobs = setup.jobs < 1 ? 1 : setup.jobs;
  std::vector<Running> running;
  std::vector<bool> slot_busy(static_cast<size_t>(jobs), false);
  size_t next = 0;
  int done_now = 0;
  ProgressLine progress(setup.progress);

  auto reap = [&](bool wait_all) {
    for (;;) {
      int status = 0;
      pid_t pid = waitpid(-1, &status, wait_all ? 0 : WNOHANG);
      if (pid <= 0) return;
      for (size_t i = 0; i < running.size(); ++i) {
        if (running[i].pid != pid) continue;
        const Start& start = *running[i].start;
        slot_busy[static_cast<size_t>(running[i].slot)] = false;
        running.erase(running.begin() + static_cast<long>(i));
        if (report.signal) break;  // ended by the sweep's own stop
        StartResult result = read_start(start, setup.control_name);
        ++done_now;
        if (result.finished) {
          setup.note_finished(start.K, result.log_likelihood_value);
        } else {
          progress.clear();
          std::string how;
          if (WIFSIGNALED(status)) how = " (qum ended by signal " + std::to_string(WTERMSIG(status)) + ")";
          // The reason is qum's own report or a log line: text from files.
          std::fprintf(stderr, "qum-sweep: %s failed: %s%s\n", start.name.c_str(), printable(result.reason).c_str(),
                       how.c_str());
        }
        break;
      }
    }
  };

  const pid_t sweep_process = getpid();
  while (next < starts.size() || !running.empty()) {
    while (!report.signal && next < starts.size() && static_cast<int>(running.size()) < jobs) {
      int slot = 0;
      while (slot_busy[static_cast<size_t>(slot)]) ++slot;
      const Start& start = *starts[next++];
      const int cpu = setup.cpus[static_cast<size_t>(slot) % setup.cpus.size()];
      pid_t pid = fork();
      if (pid == 0) exec_start(start, setup, cpu, original, sweep_process);
      if (pid < 0) {
        progress.clear();
        std::fprintf(stderr, "qum-sweep: cannot start a process for %s: %s\n", start.name.c_str(), std::strerror(errno));
        continue;
      }
      slot_busy[static_cast<size_t>(slot)] = true;
      running.push_back({pid, &start, slot});
    }
    progress.draw(setup, done_now);
    if (running.empty()) break;

    timespec tick{0, 200 * 1000 * 1000};
    const int signal = sigtimedwait(&wanted, nullptr, &tick);
    if (signal == SIGINT || signal == SIGTERM || signal == SIGHUP) {
      report.signal = signal;
      for (const Running& r : running) kill(r.pid, SIGTERM);
      progress.clear();
      std::fprintf(stderr, "qum-sweep: %s: ending %zu running start%s\n", signal_name(signal), running.size(),
                   running.size() == 1 ? "" : "s");
      // qum ends at once on SIGTERM; one that does not is killed after 10 s.
      for (int tick_count = 0; !running.empty() && tick_count < 500; ++tick_count) {
        reap(false);
        if (!running.empty()) {
          timespec pause{0, 20 * 1000 * 1000};
          nanosleep(&pause, nullptr);
        }
      }
      for (const Running& r : running) kill(r.pid, SIGKILL);
      reap(true);
      break;
    }
    reap(false);
  }
  if (!report.signal) progress.draw(setup, done_now);  // the last count, shown before it goes
  progress.clear();
  // After a stop the signals stay blocked: a second Ctrl-C must not end the
  // sweep before it has written its tables.
  if (!report.signal) sigprocmask(SIG_SETMASK, &original, nullptr);
  return report;
}

}  // namespace sweep
