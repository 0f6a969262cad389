// The run: the fixed sequence of stages from the control file to the result
// files. It ends through restore_screen_and_exit (base/ending.h).
#pragma once

// The whole run; returns only through restore_screen_and_exit.
[[noreturn]] void run_program(int argc, char** argv);

// "Minimum amount of free RAM was %ld bytes." and an empty line: the last
// lines of the log of a completed run.
void report_lowest_free_memory();
inline constexpr const char* FREE_MEMORY_LINE = "Minimum amount of free RAM was ";
