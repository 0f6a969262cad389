/*
 * Holds one process-wide set of hooks and a throw flag, both read only when text is printed or the
 * run ends. A hook therefore has to be installed before the end it serves.
 */
#include "base/ending.h"

#include <cstdio>
#include <cstdlib>

#include "base/managed_file.h"

namespace {

EndHooks hooks;
bool throws = false;

}  // namespace

void install_end_hooks(const EndHooks& given) {
  if (given.restore_screen) hooks.restore_screen = given.restore_screen;
  if (given.release_terminal) hooks.release_terminal = given.release_terminal;
  if (given.report) hooks.report = given.report;
  if (given.print) hooks.print = given.print;
}

void set_exit_throws(bool value) { throws = value; }
bool exit_throws() { return throws; }

void print_to_stdout(const char* text) {
  if (hooks.print) {
    hooks.print(text);
    return;
  }
  std::fputs(text, stdout);
  std::fflush(stdout);
}

void restore_screen_and_exit(int16_t status) {
  // Only a normal end gives the result files their names.
  if (status != 0) remove_result_temporaries_now();
  if (hooks.restore_screen) hooks.restore_screen(status);
  if (throws) throw RunExit{status};
  if (hooks.release_terminal) hooks.release_terminal(status);
  if (hooks.report) hooks.report(status);
  // std::exit flushes stdio and destroys statics but unwinds no stack, so destructors of the
  // callers' locals do not run.
  std::exit(status);
}
