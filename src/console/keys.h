// Where keys come from. The program only polls: `key_waiting` must be cheap
// enough for the hottest loops of the fit, and `read_key` waits for one key.
#pragma once

#include <cstddef>
#include <cstdint>

namespace console {

inline constexpr int KEY_ESC = 27;
inline constexpr int NO_KEY = -1;        // no key will ever come (end of input)
inline constexpr int KEY_SEQUENCE = 256;  // an arrow, function or other key sent as an escape sequence

class KeySource {
 public:
  virtual ~KeySource() = default;
  virtual bool key_waiting() = 0;
  // Waits for one key and returns it, without echo; NO_KEY when none can come.
  virtual int read_key() = 0;
};

// Turns the bytes a terminal sends into keys. A lone ESC is KEY_ESC; the
// escape sequences of arrow, function and editing keys (ESC [ ... final,
// ESC O x, and the Linux console's ESC [ [ x) are one KEY_SEQUENCE each.
// Bytes that arrive together are read together, so an ESC that is the last
// byte of what was read is a lone ESC; an ESC followed by anything but [ or O
// is an ESC and then that key. A sequence cut between two reads is finished
// from the next one.
class KeyDecoder {
 public:
  // Decodes `n` bytes read at once; appends at most `n` keys to `out` and
  // returns how many.
  size_t decode(const uint8_t* bytes, size_t n, int* out);

 private:
  enum class State : uint8_t { Ground, Escape, Csi, CsiFirst, Single };
  State state_ = State::Ground;
};

// Keys from standard input: a terminal is read raw and without echo (its
// state is put back by `restore_keyboard`); otherwise the bytes waiting on
// standard input are the keys. Looks at the input at most every 10 ms.
KeySource& stdin_keys();

KeySource& keys();
void set_key_source(KeySource* source);  // null: back to stdin_keys()

// Switches a terminal on standard input to raw input now. The terminal
// display does so when it first draws, so that keys typed before the fit
// polls them are neither echoed over the screen nor held back in a line.
void take_keyboard();

// Puts the terminal's input mode back as it was found. Safe to call often.
void restore_keyboard();

}  // namespace console
