// The local runner. Signals are blocked and taken with sigtimedwait, so the
// loop that starts children, reaps them and draws the progress line is the
// only place that reacts to them.
#include "sweep/runner.h"

#include "base/clock.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include "base/managed_file.h"
#include "base/printable.h"

namespace fs = std::filesystem;

namespace sweep {

namespace {

struct Running {
  pid_t pid = 0;
  const Start* start = nullptr;
  int slot = 0;
  double started = 0.0;  // monotonic seconds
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
  explicit ProgressLine(bool on) : on_(on), begun_(monotonic_seconds()) {}

  void draw(const RunSetup& setup, int done_now) {
    if (!on_) return;
    const double elapsed = monotonic_seconds() - begun_;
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
  double begun_;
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

namespace {

// The starts being run: the children, the slots (one CPU each) they hold,
// and the progress line.
class StartRunner {
 public:
  StartRunner(const std::vector<const Start*>& starts, RunSetup& setup, const sigset_t& original)
      : starts_(starts),
        setup_(setup),
        original_(original),
        jobs_(setup.jobs < 1 ? 1 : setup.jobs),
        slot_busy_(static_cast<size_t>(jobs_), false),
        progress_(setup.progress),
        sweep_process_(getpid()) {}

  bool busy() const { return next_ < starts_.size() || !running_.empty(); }
  bool running() const { return !running_.empty(); }

  // Starts children until every slot is busy or no start is left.
  void start_more() {
    while (next_ < starts_.size() && static_cast<int>(running_.size()) < jobs_) {
      int slot = 0;
      while (slot_busy_[static_cast<size_t>(slot)]) ++slot;
      const Start& start = *starts_[next_++];
      const int cpu = setup_.cpus[static_cast<size_t>(slot) % setup_.cpus.size()];
      pid_t pid = fork();
      if (pid == 0) exec_start(start, setup_, cpu, original_, sweep_process_);
      if (pid < 0) {
        progress_.clear();
        std::fprintf(stderr, "qum-sweep: cannot start a process for %s: %s\n", start.name.c_str(),
                     std::strerror(errno));
        continue;
      }
      slot_busy_[static_cast<size_t>(slot)] = true;
      running_.push_back({pid, &start, slot, monotonic_seconds()});
    }
  }

  // Once nothing is queued, the CPUs that ended starts leave free are
  // dealt out to the starts still running, the longest-running first, each
  // keeping its own; no CPU is given to two starts. qum takes up a wider
  // mask at its next outer iteration, and a start's files do not depend on
  // its CPUs. Dealt again whenever a start ends.
  void widen_when_queue_empty() {
    if (next_ < starts_.size() || running_.empty() || running_.size() == dealt_for_) return;
    dealt_for_ = running_.size();
    std::vector<const Running*> order;
    for (const Running& r : running_) order.push_back(&r);
    std::stable_sort(order.begin(), order.end(),
                     [](const Running* a, const Running* b) { return a->started < b->started; });
    std::vector<cpu_set_t> sets(order.size());
    std::vector<bool> held(setup_.cpus.size(), false);
    for (size_t i = 0; i < order.size(); ++i) {
      CPU_ZERO(&sets[i]);
      const size_t own = static_cast<size_t>(order[i]->slot) % setup_.cpus.size();
      CPU_SET(setup_.cpus[own], &sets[i]);
      held[own] = true;
    }
    size_t next = 0;
    for (size_t c = 0; c < setup_.cpus.size(); ++c) {
      if (held[c]) continue;
      CPU_SET(setup_.cpus[c], &sets[next]);
      next = (next + 1) % order.size();
    }
    for (size_t i = 0; i < order.size(); ++i) sched_setaffinity(order[i]->pid, sizeof sets[i], &sets[i]);
  }

  void draw() { progress_.draw(setup_, done_now_); }
  void clear() { progress_.clear(); }

  // Takes the children that ended (all of them with `wait_all`); a start
  // that ended on its own is read back and counted.
  void reap(bool wait_all) {
    for (;;) {
      int status = 0;
      const pid_t pid = waitpid(-1, &status, wait_all ? 0 : WNOHANG);
      if (pid <= 0) return;
      for (size_t i = 0; i < running_.size(); ++i) {
        if (running_[i].pid != pid) continue;
        const Start& start = *running_[i].start;
        slot_busy_[static_cast<size_t>(running_[i].slot)] = false;
        running_.erase(running_.begin() + static_cast<long>(i));
        if (!stopping_) count_ended(start, status);
        break;
      }
    }
  }

  // Ends the running children after a signal: SIGTERM, then SIGKILL for
  // one still there after 10 s (qum ends at once on SIGTERM).
  void stop(int signal) {
    stopping_ = true;
    for (const Running& r : running_) kill(r.pid, SIGTERM);
    progress_.clear();
    std::fprintf(stderr, "qum-sweep: %s: ending %zu running start%s\n", signal_name(signal), running_.size(),
                 running_.size() == 1 ? "" : "s");
    for (int tick_count = 0; !running_.empty() && tick_count < 500; ++tick_count) {
      reap(false);
      if (!running_.empty()) {
        timespec pause{0, 20 * 1000 * 1000};
        nanosleep(&pause, nullptr);
      }
    }
    for (const Running& r : running_) kill(r.pid, SIGKILL);
    reap(true);
  }

 private:
  void count_ended(const Start& start, int status) {
    StartResult result = read_start(start, setup_.control_name);
    ++done_now_;
    if (result.finished) {
      setup_.note_finished(start.K, result.log_likelihood_value);
      return;
    }
    progress_.clear();
    std::string how;
    if (WIFSIGNALED(status)) how = " (qum ended by signal " + std::to_string(WTERMSIG(status)) + ")";
    // The reason is qum's own report or a log line: text from files.
    std::fprintf(stderr, "qum-sweep: %s failed: %s%s\n", start.name.c_str(), printable(result.reason).c_str(),
                 how.c_str());
  }

  const std::vector<const Start*>& starts_;
  RunSetup& setup_;
  const sigset_t& original_;
  const int jobs_;
  std::vector<Running> running_;
  std::vector<bool> slot_busy_;
  size_t next_ = 0;
  size_t dealt_for_ = 0;  // the running starts the CPUs were last dealt to
  int done_now_ = 0;
  bool stopping_ = false;  // the sweep's own stop ends the children; they are not counted
  ProgressLine progress_;
  pid_t sweep_process_;  // the sweep itself, which every child checks is still its parent
};

}  // namespace

RunReport run_starts(const std::vector<const Start*>& starts, RunSetup setup) {
  RunReport report;
  sigset_t wanted, original;
  sigemptyset(&wanted);
  for (int s : {SIGCHLD, SIGINT, SIGTERM, SIGHUP}) sigaddset(&wanted, s);
  sigprocmask(SIG_BLOCK, &wanted, &original);

  StartRunner runner(starts, setup, original);
  while (runner.busy()) {
    runner.start_more();
    runner.widen_when_queue_empty();
    runner.draw();
    if (!runner.running()) break;
    timespec tick{0, 200 * 1000 * 1000};
    const int signal = sigtimedwait(&wanted, nullptr, &tick);
    if (signal == SIGINT || signal == SIGTERM || signal == SIGHUP) {
      report.signal = signal;
      runner.stop(signal);
      break;
    }
    runner.reap(false);
  }
  if (!report.signal) runner.draw();  // the last count, shown before it goes
  runner.clear();
  // After a stop the signals stay blocked: a second Ctrl-C must not end the
  // sweep before it has written its tables.
  if (!report.signal) sigprocmask(SIG_SETMASK, &original, nullptr);
  return report;
}

}  // namespace sweep
