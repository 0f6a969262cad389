// The printed table of pure type probabilities and the two result files of
// the model: the score file (one line per cell) and the probability file
// (one line per internal variable and pure type, readable as a start file).
#include <cstdarg>
#include <cstdio>
#include <string>

#include "base/managed_file.h"
#include "base/run_state.h"
#include "console/console.h"
#include "model/model.h"

namespace {

// Appends printf-formatted text. The table's lines grow with the number of
// pure types, beyond what the shared message buffer holds, so they are built
// here whole.
void append_formatted(std::string& line, const char* format, ...) __attribute__((format(printf, 2, 3)));
void append_formatted(std::string& line, const char* format, ...) {
  char piece[64];
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  int n = std::vsnprintf(piece, sizeof piece, format, args);
  va_end(args);
  if (n >= 0 && static_cast<size_t>(n) < sizeof piece) {
    line += piece;
  } else if (n > 0) {
    std::string big(static_cast<size_t>(n) + 1, '\0');
    std::vsnprintf(big.data(), big.size(), format, again);
    big.resize(static_cast<size_t>(n));
    line += big;
  }
  va_end(again);
}

const char* internal_variable_name(int j) {
  const char* name = run.settings.variable_names[run.settings.variable_order[j]];
  return name ? name : "";
}

}  // namespace

std::string score_line_start(int cell, double frequency, const int8_t* internal_codes, int J) {
  std::string line;
  append_formatted(line, "%05d %5.0lf   ", cell, frequency);
  for (int j = 0; j < J; ++j) append_formatted(line, "%2d", internal_codes[j]);
  return line;
}

void print_lambda_report() {
  const int K = run.settings.profiles;
  const int J = run.settings.internal_count;
  log_line("");
  log_line(PROBABILITY_TABLE_TITLE);
  log_line("-----------------------");
  log_line("");

  std::string line = "         K = ";
  for (int k = 1; k <= K; ++k) append_formatted(line, "%6d    ", k);
  log_line(line.c_str());
  log_line("");

  bool marked = false;
  for (int j = 1; j <= J; ++j) {
    for (int l = 1; l <= run.level_count[j]; ++l) {
      const int code = run.level_min[j] + l - 1;
      line.clear();
      if (l == 1) {
        append_formatted(line, "%-10.10s %d ", internal_variable_name(j), code);
      } else {
        append_formatted(line, "           %d ", code);
      }
      for (int k = 1; k <= K; ++k) {
        const double value = run.lambda[k][j][l];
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
    for (int c = 1; c <= run.cell_count; ++c) {
      write_text(scores, score_line_start(c, run.cell_weights[c], run.cell_codes[c] + 1, J).c_str());
      for (int k = 1; k <= K; ++k) write_formatted(scores, "%10.4lf", static_cast<double>(run.gamma[c][k]));
      write_newline(scores);
      check_written(scores);
    }
    flush_written(scores);
  }

  ManagedTextFile* probabilities = run.lambda_out_file;
  if (probabilities) {
    for (int j = 1; j <= J; ++j)
      for (int k = 1; k <= K; ++k) {
        for (int l = 1; l <= run.level_count[j]; ++l)
          write_formatted(probabilities, "%10.4lf", static_cast<double>(run.lambda[k][j][l]));
        write_newline(probabilities);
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
