// The study a sweep works on: the user's control file, read with qum's own
// reader, and its data, read with qum's own intake, in this process and
// without writing anything. What a sweep needs of it: the statements'
// effect (to check a start folder's control file against), the data and
// start score file paths, and every internal variable's number of levels.
#pragma once

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace sweep {

// A fault of the control file or the data, as qum reports it: every line is
// one message ("study.ctl:7: Error: INTERNAL variable Q9 not found.").
struct StudyError : std::runtime_error {
  explicit StudyError(std::vector<std::string> lines);
  std::vector<std::string> lines;
};

// What a control file's statements leave in qum's settings, as far as a
// start folder's control file must keep them.
struct StudySettings {
  std::string data_file;             // INFILE as written
  bool no_id = false;
  std::string gamma_file;            // INGAMMA's file, empty when none
  int gamma_start = 0;               // StartMode of the scores
  int lambda_start = 0;              // StartMode of the probabilities
  std::string lambda_file;
  int fit_gamma = 1, fit_lambda = 1;
  int gamma_algorithm = 0, lambda_algorithm = 0;
  int profiles = 0;
  int max_records = 0;               // as read, before the checks' default
  bool seed_given = false;
  uint32_t seed = 0;
  std::string case_label;
  std::vector<std::string> variables;
  std::vector<int> internal_flags, external_flags;
  int error_count = 0;
  bool operator==(const StudySettings&) const = default;
};

struct Study {
  std::filesystem::path control;     // absolute path of the control file
  std::string control_name;          // its own name part ("study.ctl")
  std::string control_text;          // its bytes
  StudySettings settings;
  std::filesystem::path data;        // absolute path of the data file
  std::filesystem::path gamma;       // absolute path of INGAMMA's file, or empty
  std::string inputs_hash;           // FNV-1a of the data (and start score) file's bytes, 16 hex digits
  std::vector<int> levels;           // L(j) of internal variables 1..J, in model order
  int records = 0;                   // records read
};

// Reads the control file and the data as qum would when started in the
// working directory. Throws StudyError with qum's messages.
Study read_study(const std::filesystem::path& control);

// The settings a control file leaves (for a start folder's control file).
// Throws StudyError when qum would not read it.
StudySettings read_settings(const std::filesystem::path& control);

}  // namespace sweep
