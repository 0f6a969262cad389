// Keys from standard input, polled without blocking.
#include "console/keys.h"

#include <poll.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "console/display.h"

namespace console {

namespace {

class StdinKeys final : public KeySource {
 public:
  bool key_waiting() override {
    if (head_ < tail_) return true;
    if (ended_) return false;
    // The clock read is a vDSO call; the system call happens at most every
    // 10 ms, however often the fit polls.
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    long long now_ms = static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
    if (looked_ && now_ms - last_look_ms_ < 10) return false;
    looked_ = true;
    last_look_ms_ = now_ms;
    prepare();
    struct pollfd p = {STDIN_FILENO, POLLIN, 0};
    int r = ::poll(&p, 1, 0);
    if (r <= 0) {
      if (r < 0 && errno != EINTR) ended_ = true;
      return false;
    }
    if (p.revents & POLLNVAL) {
      ended_ = true;
      return false;
    }
    fill();
    return head_ < tail_;
  }

  int read_key() override {
    while (head_ >= tail_) {
      if (ended_) return NO_KEY;
      prepare();
      present_screen(true);
      struct pollfd p = {STDIN_FILENO, POLLIN, 0};
      int r = ::poll(&p, 1, -1);
      if (r < 0) {
        if (errno == EINTR) continue;
        ended_ = true;
        return NO_KEY;
      }
      if (p.revents & POLLNVAL) {
        ended_ = true;
        return NO_KEY;
      }
      fill();
    }
    return buffer_[head_++];
  }

  void restore() {
    if (raw_) {
      tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_);
      raw_ = false;
    }
  }

 private:
  // A terminal is switched to raw input on first use.
  void prepare() {
    if (prepared_) return;
    prepared_ = true;
    if (!isatty(STDIN_FILENO)) return;
    if (tcgetattr(STDIN_FILENO, &saved_) != 0) return;
    struct termios raw = saved_;
    raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    if (tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0) {
      raw_ = true;
      std::atexit([] { restore_keyboard(); });
    }
  }

  void fill() {
    head_ = 0;
    tail_ = 0;
    ssize_t n = ::read(STDIN_FILENO, buffer_, sizeof buffer_);
    if (n > 0) tail_ = static_cast<int>(n);
    else if (n == 0 || (errno != EINTR && errno != EAGAIN)) ended_ = true;
  }

  unsigned char buffer_[256];
  int head_ = 0, tail_ = 0;
  bool ended_ = false;
  bool looked_ = false;
  long long last_look_ms_ = 0;
  bool prepared_ = false;
  bool raw_ = false;
  struct termios saved_ {};
};

StdinKeys the_stdin_keys;
KeySource* current = nullptr;

}  // namespace

KeySource& stdin_keys() { return the_stdin_keys; }

KeySource& keys() { return current ? *current : the_stdin_keys; }

void set_key_source(KeySource* source) { current = source; }

void restore_keyboard() { the_stdin_keys.restore(); }

}  // namespace console
