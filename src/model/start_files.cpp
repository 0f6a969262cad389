// Start values read from the files named by INLAMBDA and INGAMMA. Both files
// are streams of decimal numbers in free layout, consumed one at a time in a
// fixed order; a number that cannot be read counts as missing, and one
// beyond the float range ends the run.
#include <cctype>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/managed_file.h"
#include "base/run_state.h"
#include "console/console.h"
#include "model/model.h"

namespace {

// Reads numbers from a start file as the C library's "%lf" conversion reads
// decimal notation: white space, an optional sign, digits with an optional
// point (at least one digit), an optional exponent with digits. Once a read
// fails, at the end of the file or at text that is not a number, every later
// read fails too.
class NumberReader {
 public:
  explicit NumberReader(ManagedTextFile* file) : file_(file), stream_(file->stream) {}

  bool next(double& value) {
    if (failed_) return false;
    std::string text;
    int ch = skip_space();
    if (ch == '+' || ch == '-') {
      text += static_cast<char>(ch);
      ch = std::getc(stream_);
    }
    int digits = 0;
    while (is_digit(ch)) {
      text += static_cast<char>(ch);
      ++digits;
      ch = std::getc(stream_);
    }
    if (ch == '.') {
      text += '.';
      ch = std::getc(stream_);
      while (is_digit(ch)) {
        text += static_cast<char>(ch);
        ++digits;
        ch = std::getc(stream_);
      }
    }
    if (digits == 0) return fail(ch);
    if (ch == 'e' || ch == 'E') {
      text += 'e';
      ch = std::getc(stream_);
      if (ch == '+' || ch == '-') {
        text += static_cast<char>(ch);
        ch = std::getc(stream_);
      }
      int exponent_digits = 0;
      while (is_digit(ch)) {
        text += static_cast<char>(ch);
        ++exponent_digits;
        ch = std::getc(stream_);
      }
      if (exponent_digits == 0) return fail(ch);
    }
    if (ch != EOF) std::ungetc(ch, stream_);
    value = std::strtod(text.c_str(), nullptr);
    ++count_;
    // Its float would be infinite, and a row holding it would normalise to
    // NaN.
    if (std::fabs(value) > static_cast<double>(FLT_MAX))
      fatal_error(format_text("Start value %ld in %s is out of range.", count_, file_->name).c_str());
    return true;
  }

 private:
  static bool is_digit(int ch) { return ch >= '0' && ch <= '9'; }

  int skip_space() {
    int ch = std::getc(stream_);
    while (ch != EOF && std::isspace(static_cast<unsigned char>(ch))) ch = std::getc(stream_);
    return ch;
  }

  bool fail(int ch) {
    if (ch != EOF) std::ungetc(ch, stream_);
    else file_->at_end = 1;  // the read met the end of the file
    failed_ = true;
    return false;
  }

  ManagedTextFile* file_;
  FILE* stream_;
  bool failed_ = false;
  long count_ = 0;  // numbers read so far
};

}  // namespace

void read_start_lambda() {
  if (!run.lambda_in_file) return;
  log_line("reading pure type probabilities from disk..");
  NumberReader numbers(run.lambda_in_file);
  const int K = run.settings.profiles;
  const int J = run.settings.internal_count;
  for (int j = 1; j <= J; ++j) {
    for (int k = 1; k <= K; ++k) {
      float* row = run.lambda[k][j];
      for (int l = 1; l <= run.level_count[j]; ++l) {
        double value;
        if (numbers.next(value)) {
          // A negative number holds its row at the number's size.
          if (value < 0.0) {
            value = std::fabs(value);
            run.lambda_fit[k][j] = 0;
          }
          row[l] = static_cast<float>(value);
        } else {
          row[l] = -1.0f;
        }
      }
      normalize_lambda_row(static_cast<int16_t>(k), static_cast<int16_t>(j));
    }
  }
  progress_line("Initial pure type probabilities input from disk.");
}

void read_start_gamma() {
  // A file named by INGAMMA and then replaced by a start mode is not read:
  // the record-to-cell numbers it needs are kept only for a file start.
  if (!run.gamma_in_file || run.settings.gamma_start != START_FILE || !run.record_cells) return;
  log_line("reading QUM scores from disk..");
  NumberReader numbers(run.gamma_in_file);
  const int K = run.settings.profiles;
  const int N = run.data_file ? run.data_file->line_count : 0;
  for (int r = 1; r <= N; ++r) {
    const int16_t c = run.record_cells[r];
    if (c < 1 || c > run.cell_count) continue;
    float* row = run.gamma[c];
    for (int k = 1; k <= K; ++k) {
      double value;
      row[k] = numbers.next(value) ? static_cast<float>(value) : 0.0f;
    }
    normalize_gamma_row(c);
  }
  progress_line("Initial QUM scores input from disk.");
}
