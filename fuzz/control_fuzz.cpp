// libFuzzer target: arbitrary bytes as a control file, read and, when no
// fault was counted, checked, ordered and summarised. Nothing may crash,
// overrun or end the process (fatal paths throw RunExit here).
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "base/alloc.h"
#include "base/ending.h"
#include "base/managed_file.h"
#include "base/run_state.h"
#include "console/console.h"
#include "console/display.h"
#include "control/control.h"
#include "fuzz_support.h"

namespace {

using fuzz_support::SilentDisplay;

SilentDisplay silent;

const std::string& control_path() {
  static const std::string path = "/tmp/qum-control-fuzz-" + std::to_string(getpid()) + ".ctl";
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  console::set_display(&silent);
  set_exit_throws(true);
  discard_run_state();

  FILE* out = std::fopen(control_path().c_str(), "wb");
  if (!out) return 0;
  if (size) std::fwrite(data, 1, size, out);
  std::fclose(out);

  try {
    setup_screen();
    read_control_file(control_path().c_str());
    check_statements();
    if (run.error_count == 0) {
      build_variable_order();
      print_control_summary();
    }
  } catch (const RunExit&) {
    // A fatal path of the run: fine, as long as it did not end the process.
  }
  discard_run_state();
  std::remove(control_path().c_str());
  return 0;
}
