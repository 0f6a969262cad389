// Signal handlers of the terminal front end. Everything a handler touches is
// a sig_atomic_t, a lock-free atomic or a copy made before the handler could
// need it, and every call it makes is async-signal-safe.
#include "console/signals.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "base/managed_file.h"

namespace console {

namespace {

volatile sig_atomic_t hold_depth = 0;
volatile sig_atomic_t pending_end = 0;  // the ending signal's number, 0: none
volatile sig_atomic_t pending_stop = 0;
volatile sig_atomic_t resizes = 0;
volatile sig_atomic_t resumes = 0;

std::atomic<const char*> screen_bytes{nullptr};
static_assert(std::atomic<const char*>::is_always_lock_free);
struct termios saved_mode;
volatile sig_atomic_t keyboard_changed = 0;
volatile sig_atomic_t log_descriptor = -1;

bool installed = false;

void write_all(int fd, const char* bytes, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, bytes, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return;
    }
    bytes += w;
    n -= static_cast<size_t>(w);
  }
}

// The log's last line, built without formatting.
const char* ending_line(int signal_number) {
  switch (signal_number) {
    case SIGINT: return "Run ended by signal SIGINT.\r\n";
    case SIGHUP: return "Run ended by signal SIGHUP.\r\n";
    default: return "Run ended by signal SIGTERM.\r\n";
  }
}

[[noreturn]] void end_now(int signal_number) {
  remove_result_temporaries_now();
  const int fd = log_descriptor;
  if (fd >= 0) {
    const char* line = ending_line(signal_number);
    write_all(fd, line, std::strlen(line));
  }
  restore_terminal_now();
  _exit(1);
}

// Gives the terminal back and stops the process the way SIGTSTP does by
// default; runs on when continued, with the screen to be taken again.
void stop_now() {
  restore_terminal_now();
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  struct sigaction ours {};
  sigaction(SIGTSTP, &default_action, &ours);
  sigset_t tstp, previous;
  sigemptyset(&tstp);
  sigaddset(&tstp, SIGTSTP);
  sigprocmask(SIG_UNBLOCK, &tstp, &previous);
  raise(SIGTSTP);
  sigprocmask(SIG_SETMASK, &previous, nullptr);
  sigaction(SIGTSTP, &ours, nullptr);
  resumes = resumes + 1;
}

void on_end(int signal_number) {
  if (hold_depth > 0) {
    pending_end = signal_number;
    return;
  }
  end_now(signal_number);
}

void on_stop(int) {
  int saved_errno = errno;
  if (hold_depth > 0) pending_stop = 1;
  else stop_now();
  errno = saved_errno;
}

void on_resume(int) { resumes = resumes + 1; }
void on_resize(int) { resizes = resizes + 1; }

void install(int signal_number, void (*handler)(int)) {
  struct sigaction old {};
  if (sigaction(signal_number, nullptr, &old) != 0) return;
  // A signal ignored when the run started (nohup, a background job of a
  // shell without job control) stays ignored.
  if (!(old.sa_flags & SA_SIGINFO) && old.sa_handler == SIG_IGN) return;
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  for (int s : {SIGINT, SIGTERM, SIGHUP, SIGTSTP, SIGCONT, SIGWINCH}) sigaddset(&action.sa_mask, s);
  action.sa_flags = SA_RESTART;
  sigaction(signal_number, &action, nullptr);
}

}  // namespace

void install_signal_handlers() {
  if (installed) return;
  installed = true;
  install(SIGINT, on_end);
  install(SIGTERM, on_end);
  install(SIGHUP, on_end);
  install(SIGTSTP, on_stop);
  install(SIGCONT, on_resume);
  install(SIGWINCH, on_resize);
}

void note_screen_taken(const char* bytes) { screen_bytes.store(bytes); }

void note_keyboard_changed(const struct termios* saved) {
  if (saved) {
    keyboard_changed = 0;
    saved_mode = *saved;
    keyboard_changed = 1;
  } else {
    keyboard_changed = 0;
  }
}

void restore_terminal_now() {
  int saved_errno = errno;
  const char* bytes = screen_bytes.exchange(nullptr);
  if (bytes) write_all(STDOUT_FILENO, bytes, std::strlen(bytes));
  if (keyboard_changed) {
    keyboard_changed = 0;
    tcsetattr(STDIN_FILENO, TCSANOW, &saved_mode);
  }
  errno = saved_errno;
}

void note_log_descriptor(int fd) { log_descriptor = fd; }

int resize_count() { return resizes; }
int resume_count() { return resumes; }

SignalHold::SignalHold() { hold_depth = hold_depth + 1; }

SignalHold::~SignalHold() {
  hold_depth = hold_depth - 1;
  if (hold_depth != 0) return;
  if (pending_end) end_now(pending_end);
  if (pending_stop) {
    pending_stop = 0;
    stop_now();
  }
}

}  // namespace console
