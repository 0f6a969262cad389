// Display selection and the headless display.
#include "console/display.h"

#include <unistd.h>

#include <cstdio>

#include "console/signals.h"
#include "console/terminal.h"

namespace console {

namespace {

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

Display& display() {
  if (!current) {
    install_signal_handlers();
    if (isatty(STDOUT_FILENO)) current = &terminal_display();
    else current = &headless_display();
  }
  return *current;
}

void set_display(Display* d) { current = d; }

}  // namespace console

void print_to_stdout(const char* text) { console::display().print(text); }

void present_screen(bool force) { console::display().show(console::screen(), force); }
