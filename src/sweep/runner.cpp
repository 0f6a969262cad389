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
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <vector>

#include "base/managed_file.h"
#include "base/printable.h"
#include "fit/thread_pool.h"
#include "sweep/marginal_message.h"

namespace fs = std::filesystem;

namespace sweep {

namespace {

// What a slot runs: a start (qum), or the marginal likelihood of a
// finished start (a child process of the sweep itself).
struct Job {
  const Start* start = nullptr;
  bool marginal = false;
};

struct Running {
  pid_t pid = 0;
  Job job;
  int slot = 0;
  double started = 0.0;  // monotonic seconds
  int pipe = -1;         // a marginal likelihood's message comes in here
  std::string message;
};

// In a child, first: a sweep that is killed outright takes its children
// with it. A sweep killed before the signal was asked for is already gone:
// its child is then a child of another process and must not start at all.
void tie_to_sweep(const sigset_t& original, pid_t sweep_process) {
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (getppid() != sweep_process) _exit(125);
  sigprocmask(SIG_SETMASK, &original, nullptr);
}

// Forks a child born on one CPU: the sweep takes that CPU's mask for the
// moment of the fork. A child that pinned itself could do so after the
// sweep had already widened its mask (the sweep deals CPUs out as soon as
// nothing is queued), and would undo it.
pid_t fork_on(int cpu) {
  cpu_set_t own, one;
  const bool pinned = sched_getaffinity(0, sizeof own, &own) == 0;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  if (pinned) sched_setaffinity(0, sizeof one, &one);
  const pid_t pid = fork();
  if (pid != 0 && pinned) sched_setaffinity(0, sizeof own, &own);
  return pid;
}

// In the child: the start's folder, its output file, then qum.
[[noreturn]] void exec_start(const Start& start, const RunSetup& setup, const sigset_t& original,
                             pid_t sweep_process) {
  tie_to_sweep(original, sweep_process);
  if (chdir(start.folder.c_str()) != 0) _exit(126);
  int in = open("/dev/null", O_RDONLY);
  // Created new: a qum.out that is a link is replaced, never written through.
  int out = create_new_file(OUTPUT_FILE_NAME, 0644);
  if (in < 0 || out < 0) _exit(126);
  dup2(in, 0);
  dup2(out, 1);
  dup2(out, 2);
  std::string qum = setup.qum.string();
  std::string name = qum_argument(setup.control_name);
  char* argv[] = {qum.data(), name.data(), nullptr};
  execv(qum.c_str(), argv);
  std::fprintf(stderr, "qum-sweep: cannot run %s: %s\n", printable(qum).c_str(), std::strerror(errno));
  _exit(127);
}

// In the child (a copy of the sweep, which has no threads of its own): the
// marginal likelihood of a finished start, on the one CPU given and on every
// CPU the sweep adds to its mask later (its threads follow the mask at each
// of its passes over the cells; the result has the same bits on any number
// of them), sent to the sweep as a message. Anything that goes wrong ends
// the child with status 1, and the sweep computes it with the tables.
[[noreturn]] void compute_marginal(const Start& start, const RunSetup& setup, const sigset_t& original,
                                   pid_t sweep_process, int out) {
  tie_to_sweep(original, sweep_process);
  fit::follow_cpu_mask_at_every_job();
  std::string message;
  try {
    message = marginal_message(start_marginal(start, setup.control_name));
  } catch (...) {
    _exit(1);
  }
  for (size_t at = 0; at < message.size();) {
    const ssize_t wrote = write(out, message.data() + at, message.size() - at);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) _exit(1);
    at += static_cast<size_t>(wrote);
  }
  _exit(0);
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

// The starts and marginal likelihoods being run: the children, the slots
// (one CPU each) they hold, and the progress line.
class StartRunner {
 public:
  StartRunner(const std::vector<const Start*>& starts, RunSetup& setup, const sigset_t& original)
      : setup_(setup),
        original_(original),
        jobs_(setup.jobs < 1 ? 1 : setup.jobs),
        slot_busy_(static_cast<size_t>(jobs_), false),
        progress_(setup.progress),
        sweep_process_(getpid()) {
    for (const Start* start : starts) {
      queue_.push_back({start, false});
      ++starts_left_[start->K];
    }
    // A K whose starts all finished before: its marginal likelihoods first.
    for (int K : setup_.ks)
      if (!starts_left_.count(K)) queue_marginals(K);
  }

  bool queued() const { return !queue_.empty(); }
  bool busy() const { return queued() || !running_.empty(); }
  bool running() const { return !running_.empty(); }
  ComputedMarginals take_marginals() { return std::move(marginals_); }

  // Starts children until every slot is busy or nothing is queued.
  void start_more() {
    while (!queue_.empty() && static_cast<int>(running_.size()) < jobs_) {
      int slot = 0;
      while (slot_busy_[static_cast<size_t>(slot)]) ++slot;
      const Job job = queue_.front();
      queue_.pop_front();
      const int cpu = setup_.cpus[static_cast<size_t>(slot) % setup_.cpus.size()];
      Running r{0, job, slot, monotonic_seconds(), -1, {}};
      int ends[2] = {-1, -1};
      if (job.marginal && pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) {
        // No way to hear the result: the tables compute it.
        continue;
      }
      const pid_t pid = fork_on(cpu);
      if (pid == 0) {
        if (!job.marginal) exec_start(*job.start, setup_, original_, sweep_process_);
        close(ends[0]);
        fcntl(ends[1], F_SETFL, 0);
        compute_marginal(*job.start, setup_, original_, sweep_process_, ends[1]);
      }
      if (job.marginal) {
        close(ends[1]);
        r.pipe = ends[0];
      }
      if (pid < 0) {
        if (job.marginal) {
          close(r.pipe);
          continue;
        }
        progress_.clear();
        std::fprintf(stderr, "qum-sweep: cannot start a process for %s: %s\n", job.start->name.c_str(),
                     std::strerror(errno));
        start_ended(job.start->K);
        continue;
      }
      r.pid = pid;
      slot_busy_[static_cast<size_t>(slot)] = true;
      running_.push_back(std::move(r));
      changed_ = true;
    }
  }

  // Takes in what the marginal likelihoods' children have sent so far (a
  // message may be larger than a pipe holds).
  void listen() {
    for (Running& r : running_)
      if (r.pipe >= 0) drain(r);
  }

  // Once nothing is queued, the CPUs that ended starts leave free are
  // dealt out to the children still running (starts and marginal
  // likelihoods), the longest-running first, each keeping its own; no CPU
  // is given to two. qum takes up a wider mask at its next outer iteration,
  // a marginal likelihood at its next pass over the cells, and neither's
  // results depend on its CPUs. Dealt again whenever a child begins or ends.
  void widen_when_queue_empty() {
    if (queued() || running_.empty() || !changed_) return;
    changed_ = false;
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
        Running r = std::move(running_[i]);
        slot_busy_[static_cast<size_t>(r.slot)] = false;
        running_.erase(running_.begin() + static_cast<long>(i));
        changed_ = true;
        if (r.job.marginal) {
          take_marginal(r, status);
        } else if (!stopping_) {
          count_ended(*r.job.start, status);
          start_ended(r.job.start->K);
        }
        break;
      }
    }
  }

  // Ends the running children after a signal: SIGTERM, then SIGKILL for
  // one still there after 10 s (qum ends at once on SIGTERM).
  void stop(int signal) {
    stopping_ = true;
    size_t starts = 0;
    for (const Running& r : running_) {
      kill(r.pid, SIGTERM);
      starts += r.job.marginal ? 0 : 1;
    }
    progress_.clear();
    std::fprintf(stderr, "qum-sweep: %s: ending %zu running start%s\n", signal_name(signal), starts,
                 starts == 1 ? "" : "s");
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
  // Once the last start of a K has ended, the K's marginal likelihoods go
  // ahead of the starts still queued: each is one job that can use many
  // CPUs, and the CPUs that come free at the end are dealt to it.
  void start_ended(int K) {
    if (--starts_left_[K] == 0) queue_marginals(K);
  }

  void queue_marginals(int K) {
    if (!setup_.marginal_starts_of) return;
    const std::vector<const Start*> wanted = setup_.marginal_starts_of(K);
    for (auto at = wanted.rbegin(); at != wanted.rend(); ++at) queue_.push_front({*at, true});
  }

  void drain(Running& r) {
    char buffer[1 << 16];
    for (;;) {
      const ssize_t got = read(r.pipe, buffer, sizeof buffer);
      if (got > 0) {
        r.message.append(buffer, static_cast<size_t>(got));
        continue;
      }
      if (got < 0 && errno == EINTR) continue;
      return;  // nothing more for now, or the end
    }
  }

  // The child has ended: its message is whole, and kept if it holds an outcome.
  void take_marginal(Running& r, int status) {
    drain(r);
    close(r.pipe);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return;
    if (std::optional<MarginalOutcome> outcome = read_marginal_message(r.message))
      marginals_[r.job.start->name] = std::move(*outcome);
  }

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

  RunSetup& setup_;
  const sigset_t& original_;
  const int jobs_;
  std::deque<Job> queue_;              // marginal likelihoods first, then starts, larger K first
  std::map<int, int> starts_left_;     // per K, its starts not yet ended in this run
  ComputedMarginals marginals_;
  std::vector<Running> running_;
  std::vector<bool> slot_busy_;
  bool changed_ = true;  // children began or ended since the CPUs were last dealt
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
    runner.listen();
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
  report.marginals = runner.take_marginals();
  // After a stop the signals stay blocked: a second Ctrl-C must not end the
  // sweep before it has written its tables.
  if (!report.signal) sigprocmask(SIG_SETMASK, &original, nullptr);
  return report;
}

}  // namespace sweep
