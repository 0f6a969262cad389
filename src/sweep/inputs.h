// What a sweep takes from the user's study: the study itself (read by the
// study API, with its data), the absolute paths of its data and start score
// file (the start folders name them from where they lie), a hash of their
// bytes (a sweep resumed on changed inputs must not keep old results) and
// every internal variable's number of levels.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "study/study.h"

namespace sweep {

// A fault that stops the sweep before anything starts: every line is one
// message ("study.ctl:7: INTERNAL variable Q9 not found.").
struct StudyError : std::runtime_error {
  explicit StudyError(std::vector<std::string> lines);
  std::vector<std::string> lines;
};

// Throws StudyError with the faults' texts when there are any.
void throw_faults(const std::vector<study::Fault>& faults);

struct Inputs {
  study::Study study;                // the user's control file and its data
  std::filesystem::path control;     // absolute path of the control file
  std::string control_name;          // its own name part ("study.ctl")
  std::filesystem::path data;        // absolute path of the data file
  std::filesystem::path gamma;       // absolute path of INGAMMA's file, or empty
  std::string inputs_hash;           // FNV-1a of the data (and start score) file's bytes, 16 hex digits
  std::vector<int> levels;           // L(j) of internal variables 1..J, in model order
};

// Reads the control file and the data as qum would when started in the
// working directory. Throws StudyError with qum's messages.
Inputs read_inputs(const std::filesystem::path& control);

}  // namespace sweep
