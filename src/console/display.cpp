// Display selection and the headless display.
#include "console/display.h"

#include <unistd.h>

#include <cstdio>

#include "base/ending.h"
#include "console/keys.h"
#include "console/signals.h"
#include "console/terminal.h"

namespace console {

namespace {

// Each print is flushed at once, so the text is out even if the process ends abruptly afterwards.
class HeadlessDisplay final : public Display {
 public:
  void show(const Screen&, bool) override {}
  void print(const char* text) override {
    std::fputs(text, stdout);
    std::fflush(stdout);
  }
  void bell() override {}
  void shutdown(int) override { std::fflush(stdout); }
};

Display* current = nullptr;

}  // namespace

Display& headless_display() {
  static HeadlessDisplay headless;
  return headless;
}

// The choice is made once and kept. A display set beforehand skips both the terminal test and the
// installing of signal handlers here, and setting null makes the next call choose again.
Display& display() {
  if (!current) {
    install_signal_handlers();
    if (isatty(STDOUT_FILENO)) current = &terminal_display();
    else current = &headless_display();
  }
  return *current;
}

void set_display(Display* d) { current = d; }

Display* installed_display() { return current; }

}  // namespace console

namespace {

// The console's steps of the run's end (see base/ending.h).
void restore_screen_for_end(int16_t status) {
  // This changes only the screen model. After a failure (status not 0) the contents are kept, and
  // the cursor goes to row 24 in either case.
  auto& s = console::screen();
  s.set_whole_screen_area();
  s.set_attribute(7);
  if (status == 0) s.clear_area();
  s.move_cursor(1, 24);
  s.set_cursor_shape(console::CursorShape::Underline);
}

void release_terminal_at_end(int16_t status) {
  console::display().shutdown(status);
  console::restore_keyboard();
}

void print_on_display(const char* text) { console::display().print(text); }

// The variable exists for its initialiser, which registers the three hooks during static
// initialisation, so the ending code in base can reach the console without calling it by name.
[[maybe_unused]] const bool end_hooks_installed = [] {
  EndHooks hooks;
  hooks.restore_screen = restore_screen_for_end;
  hooks.release_terminal = release_terminal_at_end;
  hooks.print = print_on_display;
  install_end_hooks(hooks);
  return true;
}();

}  // namespace

void present_screen(bool force) { console::display().show(console::screen(), force); }
