// After reading: the statement checks, the order of the model variables and
// the control file summary on the title row and the log.
#include <cstring>
#include <string>

#include "base/alloc.h"
#include "base/run_state.h"
#include "console/console.h"
#include "console/screen.h"
#include "control/control.h"

const char START_LABELS[4][80] = {
    "Default (equal values)",
    "From dataset",
    "Random",
    "Pure Type I",
};

const char ALGORITHM_LABELS[3][80] = {
    "Morvath 1974",
    "Gradient",
    "EM",
};

const char* algorithm_label(int16_t algorithm) {
  return ALGORITHM_LABELS[(algorithm >= 0 && algorithm <= 2) ? algorithm : 0];
}

namespace {

// Formatted whole: these lines name files, and a cut name points elsewhere.
void log_formatted_line(const char* format, const char* text) {
  log_line(format_text(format, text_or_empty(text)).c_str());
}

void log_count_line(const char* format, int value) {
  format_message(format, value);
  log_line(run.message_buffer);
}

// The fit line: the algorithm's label when the set is fitted, else "No".
void log_fit_line(const char* head, int16_t fit, int16_t algorithm) {
  const char* label = fit ? algorithm_label(algorithm) : "No";
  format_message("%s%s", head, label);
  log_line(run.message_buffer);
}

void log_start_line(int16_t start, const char* file_format, const char* file_name,
                    const char* mode_format) {
  if (start == START_FILE)
    log_formatted_line(file_format, file_name);
  else
    log_formatted_line(mode_format, START_LABELS[(start >= 0 && start <= 3) ? start : 0]);
}

void log_variable_lines(int from, int to) {
  const RunSettings& s = run.settings;
  for (int j = from; j <= to; ++j)
    log_formatted_line("     %-10.10s", s.variable_names[s.variable_order[j]]);
}

// K is refused here, before any data is read, when a table of the run could
// not take it: the allocator would refuse it only once the data are read
// and the model is built. A score row holds K + 1 floats and every table of
// per-type rows K + 1 entries of 4 bytes; a score update also takes rows of
// K + 1 doubles.
void check_profiles_fit_blocks() {
  const RunSettings& s = run.settings;
  const int most = static_cast<int>(MAX_BLOCK_SIZE / TABLE_ENTRY_SIZE) - 1;
  const int most_fitted = static_cast<int>(MAX_BLOCK_SIZE / sizeof(double)) - 1;
  if (s.profiles > most) {
    format_message("PROFILES %d is more than %d, the most pure types a run can hold.", s.profiles, most);
    note_error(run.message_buffer);
  } else if (s.fit_gamma && s.profiles > most_fitted) {
    format_message("PROFILES %d is more than %d, the most pure types whose scores can be fitted; "
                   "with INGAMMA ... NOFIT a run holds up to %d.",
                   s.profiles, most_fitted, most);
    note_error(run.message_buffer);
  }
}

}  // namespace

void check_statements() {
  RunSettings& s = run.settings;
  if (s.input_count == 0) note_error("INPUT statement missing or invalid.");
  if (s.internal_count == 0) note_error("INTERNAL statement missing or invalid.");
  if (!s.data_file_name) note_error("INFILE statement missing or invalid.");
  if (s.profiles == 0) note_error("PROFILES statement missing or invalid.");
  check_profiles_fit_blocks();
  if (s.records_invalid) note_error("RECORDS statement invalid.");
  if (s.seed_invalid) note_error("SEED statement invalid.");
  if (s.missing_invalid) note_error("MISSING statement invalid.");
  if (s.tolerance_invalid) note_error("TOLERANCE statement invalid.");
  if (s.iterations_invalid) note_error("ITERATIONS statement invalid.");
  // The extrapolation is made for the EM steps, whose log-likelihood can
  // only rise: it falls back on them whenever it would lose.
  if (s.accelerate && ((s.fit_gamma && s.gamma_algorithm != 2) || (s.fit_lambda && s.lambda_algorithm != 2)))
    note_error("ACCELERATE statement needs the EM updates (EM;).");
  if (s.internal_count > 0 && s.external_count > 0) {
    for (int j = 1; j <= s.input_count; ++j) {
      if (s.internal_flags[j] && s.external_flags[j]) {
        format_message("Variable %s defined as both INTERNAL and EXTERNAL.", s.variable_names[j]);
        note_error(run.message_buffer);
      }
    }
  }
  s.model_variable_count = static_cast<int16_t>(s.internal_count + s.external_count);
  if (s.max_records == 0) {
    s.max_records = 4001;
    log_line("Default maximum #subjects assumed.");
  }
}

void build_variable_order() {
  RunSettings& s = run.settings;
  int internal = 0, external = 0;
  for (int j = 1; j <= s.input_count; ++j) {
    if (s.internal_flags[j]) {
      ++internal;
      s.variable_order[internal] = static_cast<uint8_t>(j);
    } else if (s.external_flags[j]) {
      ++external;
      s.variable_order[s.internal_count + external] = static_cast<uint8_t>(j);
    }
  }
}

void print_control_summary() {
  const RunSettings& s = run.settings;
  const char* name = text_or_empty(s.control_file_name);

  // Centred on the title row; a name too long to centre starts at column 1.
  auto& screen = console::screen();
  screen.set_whole_screen_area();
  const long length = static_cast<long>(std::strlen(name));
  screen.move_cursor(static_cast<int>((81 - length) / 2), 1);
  screen.set_attribute(15);
  screen.write(name);

  log_line("\nControl file summary");
  log_line("");
  log_formatted_line("      Control file name : %s", name);
  log_formatted_line("             Case label : %s", s.case_label);
  log_formatted_line("        Input data file : %s", s.data_file_name);
  log_start_line(s.gamma_start, "       Input gamma file : %s", s.gamma_file_name,
                 "     Initial QUM scores : %s");
  log_fit_line("         Fit QUM scores : ", s.fit_gamma, s.gamma_algorithm);
  log_start_line(s.lambda_start, "      Input lambda file : %s", s.lambda_file_name,
                 " Initial pure type prob : %s");
  log_fit_line("     Fit Pure Type Prob : ", s.fit_lambda, s.lambda_algorithm);
  log_count_line("    #internal variables : %d", s.internal_count);
  log_count_line("    #external variables : %d", s.external_count);
  log_count_line("   max #records to read : %d", s.max_records);
  log_count_line("              #profiles : %d", s.profiles);
  if (s.missing_given) {
    std::string codes;
    for (int i = 0; i < s.missing_count; ++i) {
      if (i > 0) codes += ' ';
      codes += std::to_string(s.missing_codes[i]);
    }
    log_formatted_line("   Missing answer codes : %s", codes.c_str());
  }
  if (s.tolerance_given) {
    format_message("              Tolerance : %g", s.tolerance);
    log_line(run.message_buffer);
  }
  if (s.iterations_given) log_count_line("   Max outer iterations : %d", s.iterations);
  if (s.accelerate) log_line("           Acceleration : SQUAREM");

  if (s.internal_count > 0) {
    log_line("");
    log_line("");
    log_count_line("%d internal variables:", s.internal_count);
    log_variable_lines(1, s.internal_count);
  }
  if (s.external_count > 0) {
    log_line("");
    log_line("");
    log_count_line("  %d external variables:", s.external_count);
    log_variable_lines(s.internal_count + 1, s.model_variable_count);
  }
  show_free_memory();
}
