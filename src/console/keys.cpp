// Keys from standard input, polled without blocking.
#include "console/keys.h"

#include <poll.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "console/display.h"
#include "console/signals.h"

namespace console {

size_t KeyDecoder::decode(const uint8_t* bytes, size_t n, int* out) {
  size_t count = 0;
  size_t i = 0;
  while (i < n) {
    uint8_t b = bytes[i];
    switch (state_) {
      case State::Ground:
        if (b == KEY_ESC && i + 1 < n) state_ = State::Escape;
        else out[count++] = b;
        ++i;
        break;
      case State::Escape:
        if (b == '[') {
          state_ = State::CsiFirst;
          ++i;
        } else if (b == 'O') {
          state_ = State::Single;
          ++i;
        } else {
          // Not a sequence: the ESC was a key of its own; `b` is looked at anew.
          out[count++] = KEY_ESC;
          state_ = State::Ground;
        }
        break;
      case State::CsiFirst:
        if (b == '[') {
          state_ = State::Single;
          ++i;
          break;
        }
        state_ = State::Csi;
        [[fallthrough]];
      case State::Csi:
        if (b >= 0x20 && b <= 0x3F) {
          ++i;
        } else {
          out[count++] = KEY_SEQUENCE;
          state_ = State::Ground;
          if (b >= 0x40 && b <= 0x7E) ++i;  // the final byte; anything else ends it unfinished
        }
        break;
      case State::Single:
        out[count++] = KEY_SEQUENCE;
        state_ = State::Ground;
        ++i;
        break;
    }
  }
  return count;
}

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
        // A signal (a resize, a resume) woke the wait: redraw and wait on.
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
    return keys_[head_++];
  }

  // A terminal is switched to raw input on first use, and again after the
  // process was stopped and continued (the stop gave the terminal back).
  void prepare() {
    if (prepared_) {
      if (raw_ && resume_count() != resumes_seen_) {
        resumes_seen_ = resume_count();
        make_raw();
      }
      return;
    }
    prepared_ = true;
    install_signal_handlers();
    if (!isatty(STDIN_FILENO)) return;
    if (tcgetattr(STDIN_FILENO, &saved_) != 0) return;
    resumes_seen_ = resume_count();
    if (make_raw()) {
      raw_ = true;
      std::atexit([] { restore_keyboard(); });
    }
  }

  void restore() {
    if (raw_) {
      SignalHold hold;
      note_keyboard_changed(nullptr);
      tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_);
      raw_ = false;
    }
  }

 private:
  bool make_raw() {
    SignalHold hold;
    struct termios raw = saved_;
    raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    if (tcsetattr(STDIN_FILENO, TCSANOW, &raw) != 0) return false;
    note_keyboard_changed(&saved_);
    return true;
  }

  void fill() {
    head_ = 0;
    tail_ = 0;
    ssize_t n = ::read(STDIN_FILENO, bytes_, sizeof bytes_);
    if (n > 0) tail_ = static_cast<int>(decoder_.decode(bytes_, static_cast<size_t>(n), keys_));
    else if (n == 0 || (errno != EINTR && errno != EAGAIN)) ended_ = true;
  }

  uint8_t bytes_[256];
  int keys_[256];
  KeyDecoder decoder_;
  int head_ = 0, tail_ = 0;
  bool ended_ = false;
  bool looked_ = false;
  long long last_look_ms_ = 0;
  bool prepared_ = false;
  bool raw_ = false;
  int resumes_seen_ = 0;
  struct termios saved_ {};
};

StdinKeys the_stdin_keys;
KeySource* current = nullptr;

}  // namespace

KeySource& stdin_keys() { return the_stdin_keys; }

KeySource& keys() { return current ? *current : the_stdin_keys; }

void set_key_source(KeySource* source) { current = source; }

void take_keyboard() { the_stdin_keys.prepare(); }

void restore_keyboard() { the_stdin_keys.restore(); }

}  // namespace console
