// The run: the fixed sequence of stages from the control file to the result
// files, and the two ways it ends.
#pragma once

#include <cstdint>

// The whole run; returns only through restore_screen_and_exit.
[[noreturn]] void run_program(int argc, char** argv);

// Leaves the screen as the run ends (cleared only after a normal end) and
// ends the process with the status.
[[noreturn]] void restore_screen_and_exit(int16_t status);

// The data's way in, once the files are open: the records read, sorted and
// packed into cells, the cell file written, the record store given back and
// the levels of every variable counted.
void take_in_data();

// "Minimum amount of free RAM was %ld bytes." and an empty line.
void report_lowest_free_memory();

// For callers that run stages in their own process (tests, fuzzers, the
// companion programs): restore_screen_and_exit throws this instead of ending
// the process, so a stage's fatal end comes back to the caller.
struct RunExit {
  int16_t status;
};
void set_exit_throws(bool throws);
