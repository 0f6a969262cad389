// The one way a run ends. Every fatal condition, at any level, comes here:
// the result temporaries are removed unless the end is normal, the screen is
// put back, the terminal is left as it was found, the end-of-run summary is
// shown, and the process ends with the status.
//
// The floor cannot know the screen or the run sequence, so those steps are
// hooks: the console installs the screen and terminal steps, the run
// sequence the summary. A hook not installed is skipped.
#pragma once

#include <cstdint>

struct EndHooks {
  // Puts the screen model back for the shell: whole screen, normal colour,
  // cleared only after a normal end, cursor on the last line. Runs even when
  // the end comes back to the caller as RunExit.
  void (*restore_screen)(int16_t status) = nullptr;
  // Leaves the terminal as it was found (display and keyboard).
  void (*release_terminal)(int16_t status) = nullptr;
  // The summary shown on the terminal's own screen after the end.
  void (*report)(int16_t status) = nullptr;
  // Prints a text on standard output over whatever the screen shows (the
  // crash report, the allocator's message); plain stdout when not installed.
  void (*print)(const char* text) = nullptr;
};

// Each field given replaces the installed one; a null field keeps it.
void install_end_hooks(const EndHooks& hooks);

// Leaves the screen as the run ends and ends the process with the status.
[[noreturn]] void restore_screen_and_exit(int16_t status);

// Prints through the installed print hook.
void print_to_stdout(const char* text);

// For callers that run stages in their own process (tests, fuzzers, the
// study reader of the companions): restore_screen_and_exit throws this
// instead of ending the process, so a stage's fatal end comes back to the
// caller. The terminal is not released and no summary is shown then.
struct RunExit {
  int16_t status;
};
void set_exit_throws(bool throws);
bool exit_throws();
