// The run sequence. Each step runs once, in this order; a step that meets a
// fatal condition ends the process through fatal_error (status 1).
#include "driver/run.h"

#include <cstdio>
#include <cstdlib>

#include "base/ending.h"
#include "base/managed_file.h"
#include "base/run_state.h"
#include "console/console.h"
#include "console/display.h"
#include "console/keys.h"
#include "console/screen.h"
#include "control/control.h"
#include "driver/end_of_run.h"
#include "driver/usage.h"
#include "fit/fit.h"
#include "intake/intake.h"
#include "model/model.h"
#include "tabulate/tabulate.h"

namespace {

// Prints the help or version text; a failed write ends with status 1.
[[noreturn]] void print_information(const char* text) {
  // fputs may only fill the stdout buffer, so a full disk or closed pipe can first show at the
  // flush; the text counts as written only when both calls succeed.
  bool written = std::fputs(text, stdout) >= 0;
  // The flush stands on the left of && so that it runs even when fputs has already failed.
  written = std::fflush(stdout) == 0 && written;
  if (!written) std::perror("qum: standard output");
  std::exit(written ? 0 : 1);
}

}  // namespace

void run_program(int argc, char** argv) {
  EndHooks hooks;
  hooks.report = [](int16_t status) { report_end_of_run(status); };
  install_end_hooks(hooks);
  note_run_start();
  // This comes before create_log_file, so asking for help or the version leaves no log behind. A
  // null answer lets the argument go on as the control file.
  if (argc >= 2)
    if (const char* information = information_for_argument(argv[1])) print_information(information);
  if (argc < 2 || !argv[1]) fatal_error("\nNo control file specified\n");
  const char* control_argument = argv[1];

  create_log_file(control_argument);
  setup_screen();
  log_line(run.title);
  log_line("");

  read_control_file(control_argument);
  check_statements();
  // The count is read after both reading and checking, so no later stage starts with a nonzero
  // count.
  if (run.error_count != 0) fatal_error("Fatal error(s) found in control file.");
  build_variable_order();
  print_control_summary();

  open_input_files();
  open_output_files();

  take_in_data();
  print_marginal_tables();
  note_dichotomous();

  allocate_model();
  read_start_lambda();
  read_start_gamma();
  // This first report shows the starting probabilities; the same call after fit_model shows the
  // fitted ones.
  print_lambda_report();

  fit_model();

  save_gamma_and_lambda();
  print_lambda_report();

  run.data_file = close_managed_file(run.data_file);
  report_lowest_free_memory();
  // A run that ends early in any stage above never gets here. The memory line must be logged
  // before the log is closed.
  commit_output_files();
  close_log_file();
  restore_screen_and_exit(0);
}

void report_lowest_free_memory() {
  format_message("%s%ld bytes.", FREE_MEMORY_LINE, static_cast<long>(run.lowest_free_memory));
  log_line(run.message_buffer);
  log_line("");
}
