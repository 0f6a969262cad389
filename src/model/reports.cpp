// The printed table of pure type probabilities and the two result files of
// the model: the score file (one line per cell) and the probability file
// (one line per internal variable and pure type, readable as a start file).
#include <cstdio>
#include <string>

#include "base/line_text.h"
#include "base/managed_file.h"
#include "base/run_state.h"
#include "console/console.h"
#include "model/model.h"

namespace {

// Puts the model held in run into text: the probabilities as a table on the log, and scores and
// probabilities as rows of the two result files. Tables are walked from index 1, and each row is
// built in a string that is cleared and reused. A result file that is not open is skipped.
const char* internal_variable_name(int j) {
  const char* name = run.settings.variable_names[run.settings.variable_order[j]];
  return name ? name : "";
}

}  // namespace

// Appends without clearing line, and reads the codes from index 0, unlike the tables in run.
void append_score_line_start(std::string& line, int cell, float frequency, const int8_t* internal_codes, int J) {
  // "%05d %5.0lf   ", then "%2d" per code.
  append_int(line, cell, 5, true);
  line += ' ';
  append_fixed(line, frequency, 5, 0);
  line += "   ";
  for (int j = 0; j < J; ++j) append_int(line, internal_codes[j], 2);
}

void print_lambda_report() {
  const int K = run.settings.profiles;
  const int J = run.settings.internal_count;
  log_line("");
  log_line(PROBABILITY_TABLE_TITLE);
  log_line("-----------------------");
  log_line("");

  // The prefix is 13 characters, as wide as a row's name, blank, one-digit code and blank; each
  // number then takes 10 columns like the values below it.
  std::string line = "         K = ";
  for (int k = 1; k <= K; ++k) append_formatted(line, "%6d    ", k);
  log_line(line.c_str());
  log_line("");

  bool marked = false;
  for (int j = 1; j <= J; ++j) {
    for (int l = 1; l <= run.level_count[j]; ++l) {
      // Levels count from 1 and codes from level_min: with a lowest code of 3, level 2 is code 4.
      const int code = run.level_min[j] + l - 1;
      line.clear();
      if (l == 1) {
        append_formatted(line, "%-10.10s %d ", internal_variable_name(j), code);
      } else {
        append_formatted(line, "           %d ", code);
      }
      for (int k = 1; k <= K; ++k) {
        const double value = run.lambda[k][j][l];
        // A row counts as held when its own flag is off or when fit_lambda is off for the whole
        // model. The star takes the tenth column, so the values stay aligned.
        if (run.lambda_fit[k][j] == 1 && run.settings.fit_lambda) {
          append_formatted(line, "%10.4lf", value);
        } else {
          append_formatted(line, "%9.4lf*", value);
          marked = true;
        }
      }
      log_line(line.c_str());
    }
    log_line("");
  }
  if (marked) {
    log_line("* held fixed");
    log_line("");
  }
}

void save_gamma_and_lambda() {
  const int K = run.settings.profiles;
  const int J = run.settings.internal_count;
  progress_line("Saving scores and original data to disk..");

  ManagedTextFile* scores = run.gamma_out_file;
  if (scores) {
    std::string line;
    for (int c = 1; c <= run.cell_count; ++c) {
      line.clear();
      // The + 1 skips the unused entry 0, so the callee's index 0 is the first variable's code.
      append_score_line_start(line, c, run.cell_weights[c], run.cell_codes[c] + 1, J);
      for (int k = 1; k <= K; ++k) append_fixed(line, run.gamma[c][k], 10, 4);  // "%10.4lf"
      write_record(scores, line);
      check_written(scores);
    }
    flush_written(scores);
  }

  ManagedTextFile* probabilities = run.lambda_out_file;
  if (probabilities) {
    std::string line;
    // Variables outside, pure types inside: read_start_lambda takes its numbers in this same
    // order, so swapping the loops would assign them to the wrong rows.
    for (int j = 1; j <= J; ++j)
      for (int k = 1; k <= K; ++k) {
        line.clear();
        for (int l = 1; l <= run.level_count[j]; ++l) append_fixed(line, run.lambda[k][j][l], 10, 4);  // "%10.4lf"
        write_record(probabilities, line);
        check_written(probabilities);
      }
    flush_written(probabilities);
  }

  // Built whole: a long file name is never cut from the message.
  std::string saved = "Saved QUM scores and original data to ";
  saved += scores ? scores->name : "";
  log_line(saved.c_str());
  saved = "Saved pure type probabilities to ";
  saved += probabilities ? probabilities->name : "";
  log_line(saved.c_str());
}
