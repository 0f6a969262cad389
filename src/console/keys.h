// Where keys come from. The program only polls: `key_waiting` must be cheap
// enough for the hottest loops of the fit, and `read_key` waits for one key.
#pragma once

namespace console {

inline constexpr int KEY_ESC = 27;
inline constexpr int NO_KEY = -1;  // no key will ever come (end of input)

class KeySource {
 public:
  virtual ~KeySource() = default;
  virtual bool key_waiting() = 0;
  // Waits for one key and returns it, without echo; NO_KEY when none can come.
  virtual int read_key() = 0;
};

// Keys from standard input: a terminal is read raw and without echo (its
// state is put back by `restore_keyboard`); otherwise the bytes waiting on
// standard input are the keys. Looks at the input at most every 10 ms.
KeySource& stdin_keys();

KeySource& keys();
void set_key_source(KeySource* source);  // null: back to stdin_keys()

// Puts the terminal's input mode back as it was found. Safe to call often.
void restore_keyboard();

}  // namespace console
