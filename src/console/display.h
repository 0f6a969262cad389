// The seam between the screen model and whatever shows it. With standard
// output not a terminal, nothing of the screen is shown anywhere and
// standard output carries only the texts the program prints there (crash
// report and allocation messages). With a terminal, the screen is drawn on
// it.
#pragma once

#include "console/screen.h"

namespace console {

class Display {
 public:
  virtual ~Display() = default;
  // Shows the screen; may skip the drawing when the last one was very recent
  // unless `force` is set.
  virtual void show(const Screen& screen, bool force) = 0;
  // A text printed on standard output over whatever the screen shows.
  virtual void print(const char* text) = 0;
  virtual void bell() = 0;
  // Last call before the process ends: leaves the terminal as it was found.
  virtual void shutdown(int status) = 0;
  // After shutdown: a text for the user on the terminal's own screen. Only
  // a terminal shows it (and says so); standard output elsewhere carries
  // nothing more.
  virtual bool print_after_end(const char*) { return false; }
};

// The display of the process: chosen from standard output on first use.
Display& display();
// For tests and for the terminal front end.
void set_display(Display* display);
// The display set, or null while none is (display() then chooses one).
Display* installed_display();

// Headless display: draws nothing, prints plain text on standard output.
Display& headless_display();

}  // namespace console

// Shows the screen model on the display (throttled unless forced).
void present_screen(bool force = false);
