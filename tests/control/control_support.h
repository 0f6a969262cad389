// Shared by the control file tests: a run with its log file and screen set
// up, a control file written and read, and the log as text.
#pragma once

#include <string>
#include <vector>

#include "base/run_state.h"
#include "console/console.h"
#include "control/control.h"
#include "support/run_fixture.h"

// The four-item survey control file used throughout the control file tests.
inline const char* const WORKED_EXAMPLE =
    "/* four items and one carried variable */\n"
    "INFILE survey.dat;\n"
    "INPUT ID Q1 Q2 Q3 Q4 AGE;\n"
    "INTERNAL Q1, Q2, Q3, Q4;\n"
    "EXTERNAL AGE;\n"
    "PROFILES = 3;\n"
    "INLAMBDA RANDOM;\n"
    "GAMMAFIT GRADIENT;\n";

class ControlTest : public testing_support::RunTest {
 protected:
  // Writes `text` as the control file `name` and reads it; the log goes to
  // the file named after the control file.
  void read_control(const std::string& text, const char* name = "run1.ctl") {
    write_file(name, text);
    create_log_file(name);
    setup_screen();
    read_control_file(name);
  }
  std::string log_text() { return read_file(run.log_file_name); }

  // Lines joined as the log file holds them (CR LF after each).
  static std::string dos(const std::vector<std::string>& lines) {
    std::string out;
    for (const std::string& line : lines) out += line + "\r\n";
    return out;
  }
  // What the reader logs after the last line of the file.
  static std::string end_of_file_lines() { return dos({"", "End of control file.", ""}); }
};
