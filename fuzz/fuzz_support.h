// Shared by the fuzz targets: a display that shows and prints nothing, so a
// fuzz run stays silent whatever the input makes the program report.
#pragma once

#include <unistd.h>

#include <string>

#include "console/display.h"

namespace fuzz_support {

// A file of this fuzzing process in /tmp, for what a target writes.
inline std::string scratch_path(const char* suffix) {
  return "/tmp/qum-fuzz-" + std::to_string(getpid()) + suffix;
}

class SilentDisplay final : public console::Display {
 public:
  void show(const console::Screen&, bool) override {}
  void print(const char*) override {}
  void bell() override {}
  void shutdown(int) override {}
};

}  // namespace fuzz_support
