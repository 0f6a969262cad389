// Signals that concern the terminal. An ending signal (SIGINT, SIGTERM,
// SIGHUP) writes "Run ended by signal %s." as the last line of the log,
// removes the temporaries of the result files, puts the terminal back as it
// was found and ends the run with status 1; SIGTSTP puts it back and stops, and after SIGCONT the screen and the
// keyboard mode are taken again and redrawn; SIGWINCH asks for a redraw. The
// handlers do only async-signal-safe work: they write a fixed byte string,
// call write, unlink, tcsetattr, raise, _exit, or bump a counter that the display and the
// keyboard look at when they next run.
#pragma once

#include <termios.h>

// How the log's line after an ending signal begins (the handler writes the
// whole line as a fixed string).
inline constexpr const char* SIGNAL_END_LINE = "Run ended by signal ";

namespace console {

// Installs the handlers (once; later calls do nothing).
void install_signal_handlers();

// What a handler has to undo. `bytes`: a fixed string that gives the screen
// back (null: the screen is not taken). `saved`: the input mode to put back
// on standard input (null: it was not changed); the handlers keep a copy.
void note_screen_taken(const char* bytes);
void note_keyboard_changed(const struct termios* saved);
// The log's descriptor, for the last line an ending signal writes (-1: none,
// or the log takes no more lines). The log must hold only whole lines
// whenever no SignalHold lives.
void note_log_descriptor(int fd);

// Puts the screen and the keyboard back now, as the handlers do.
void restore_terminal_now();

// Counters the handlers bump: a changed window size, a resumed process.
// A reader keeps the value it last acted on and compares.
int resize_count();
int resume_count();

// While one lives, an ending or stopping signal waits until the last one is
// gone, so that a frame half written or a log line half flushed is finished
// first. Nests.
class SignalHold {
 public:
  SignalHold();
  ~SignalHold();
  SignalHold(const SignalHold&) = delete;
  SignalHold& operator=(const SignalHold&) = delete;
};

}  // namespace console
