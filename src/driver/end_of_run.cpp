// The end-of-run summary and warnings.
#include "driver/end_of_run.h"

#include <cstdarg>
#include <cstdio>
#include <fstream>

#include "base/clock.h"
#include "base/printable.h"
#include "base/run_state.h"
#include "console/console.h"
#include "console/display.h"
#include "fit/fit.h"
#include "model/model.h"

namespace {

// Caps the error lines copied into the summary, not the count: a log with 13 of them gives 10
// lines and then "(3 more errors in the log)".
constexpr int MAX_ERROR_LINES = 10;

// "1 record", "2 records".
std::string counted(long n, const char* noun) {
  // Only exactly 1 drops the "s", so zero reads "0 records".
  return format_text("%ld %s%s", n, noun, n == 1 ? "" : "s");
}

// Builds the account of a run that ended with status 0: one line on the fit, then one line for
// each output file that has a name.
std::string fit_summary() {
  // Cancellation is tested first, so a cancelled run is called that even when its iteration count
  // has also reached the limit. "converged" is what remains when neither test holds, not something
  // read from the fit itself.
  const char* ending = run.cancel_confirmed                              ? "cancelled"
                       : run.outer_iteration >= outer_iteration_limit() ? "stopped at the limit, not converged"
                                                                     : "converged";
  // The strings made by counted() are temporaries that last until this whole statement ends, so
  // their c_str() pointers stay valid while format_text reads them.
  std::string line = format_text("%s: K=%d, %s, %s; final log-likelihood %.4f after %s (%s) in %.1f s\n",
                               text_or_empty(run.settings.control_file_name), run.settings.profiles,
                               counted(run.records_read, "record").c_str(), counted(run.cell_count, "cell").c_str(),
                               static_cast<double>(run.log_likelihood),
                               counted(run.outer_iteration, "outer iteration").c_str(), ending,
                               monotonic_seconds() - run.started_seconds);
  const struct {
    const char* what;
    const char* name;
  } files[] = {
      {"log", run.log_file_name},
      {"cells", run.cell_file_name},
      {"scores", run.gamma_out_name},
      {"probabilities", run.lambda_out_name},
  };
  // A null name leaves its file out of the list.
  for (const auto& f : files)
    if (f.name) line += format_text("  %-14s %s\n", f.what, f.name);
  return line;
}

// The "Error:" lines of the run's log, read back from disk (every line is
// flushed as it is logged).
std::string error_summary() {
  std::string out;
  // Added before the log is looked at, so the reason is still reported when the run has no log.
  if (run.open_failure) out += std::string(run.open_failure) + "\n";
  if (!run.log_file || !run.log_file_name) return out;
  // Opened in binary so the bytes arrive as written; the carriage return before each line feed is
  // then removed by hand below.
  std::ifstream log(run.log_file_name, std::ios::binary);
  int errors = 0;
  std::string line;
  while (std::getline(log, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Only the first 7 characters are compared, so the words must start the line; a shorter line
    // never matches.
    if (line.compare(0, 7, "Error: ") != 0) continue;
    // The count goes on past the cap, because the line after the loop needs the full total.
    if (++errors <= MAX_ERROR_LINES) out += line + "\n";
  }
  if (errors > MAX_ERROR_LINES) out += format_text("(%d more errors in the log)\n", errors - MAX_ERROR_LINES);
  out += std::string("Log file: ") + run.log_file_name + "\n";
  return out;
}

// The pure types whose probabilities agree on every level of every
// internal variable.
std::vector<std::vector<int>> identical_pure_types() {
  const int K = run.settings.profiles;
  const int J = run.settings.internal_count;
  // Without the probability or level tables, or with fewer than two pure types, there is nothing
  // to compare.
  if (!run.lambda || !run.level_count || K < 2) return {};
  // Two types match only if every probability is exactly equal, with no tolerance; one differing
  // level is enough to keep them apart. Variables and levels both count from 1.
  return identical_groups(K, [&](int a, int b) {
    for (int j = 1; j <= J; ++j)
      for (int l = 1; l <= run.level_count[j]; ++l)
        if (run.lambda[a][j][l] != run.lambda[b][j][l]) return false;
    return true;
  });
}

// The records whose every internal answer is missing: no score update has
// anything to fit them to.
long records_answering_nothing() {
  // With no table of answer counts the result is 0, which the caller treats as no warning.
  if (!run.cell_answered) return 0;
  double records = 0.0;
  // Sums cell weights rather than counting cells, since one cell can stand for several records:
  // two unanswered cells weighing 3 and 4 give 7.
  for (int c = 1; c <= run.cell_count; ++c)
    if (run.cell_answered[c] == 0) records += static_cast<double>(run.cell_weights[c]);
  return static_cast<long>(records);
}

}  // namespace

// Must run before the fit summary is built, which subtracts this reading from the clock to get the
// elapsed seconds.
void note_run_start() { run.started_seconds = monotonic_seconds(); }

std::string end_of_run_summary(int status) { return status == 0 ? fit_summary() : error_summary(); }

std::vector<std::string> end_of_run_warnings() {
  const RunSettings& s = run.settings;
  std::vector<std::string> warnings = s.ignored_words;
  // The total can exceed the number of warnings kept; with 25 counted and 20 kept, one more line
  // reports the other 5.
  if (s.ignored_word_count > static_cast<long>(s.ignored_words.size()))
    warnings.push_back(format_text("Warning: %s: %ld more words were ignored", text_or_empty(s.control_file_name),
                                   s.ignored_word_count - static_cast<long>(s.ignored_words.size())));
  for (const std::vector<int>& group : identical_pure_types())
    warnings.push_back("Warning: pure types " + numbers_text(group) + " " + IDENTICAL_TYPES_ADVICE);
  if (run.more_lines_follow)
    warnings.push_back(format_text("Warning: records past RECORDS %d in %s were not read", run.settings.max_records,
                                 text_or_empty(run.settings.data_file_name)));
  if (run.cut_key_sharing > 0)
    warnings.push_back(format_text("Warning: %d records of %s share a case key cut to %d characters; qum-report's "
                                   "CSV files carry the whole keys",
                                   run.cut_key_sharing, text_or_empty(run.settings.data_file_name), run.key_length));
  // The declaration is also the test, so a count of zero adds no warning.
  if (const long unanswered = records_answering_nothing())
    warnings.push_back(format_text(
        "Warning: %ld records answer no internal variable; their scores are their start values", unanswered));
  return warnings;
}

void report_end_of_run(int status) {
  // Names and log lines come from files and the command line: their control
  // characters are shown escaped. Off a terminal only a failure's account is
  // written, on standard error: standard output carries the crash report
  // alone.
  std::string summary = printable(end_of_run_summary(status), true);
  // The display is tried before the status is tested, so a successful run's summary is shown too.
  // Standard error is used only when the display did not take the text and the run failed.
  if (!summary.empty() && !console::display().print_after_end(summary.c_str()) && status != 0) {
    std::fputs(summary.c_str(), stderr);
    std::fflush(stderr);
  }
  // Warnings concern finished results, so a failed run stops here.
  if (status != 0) return;
  for (const std::string& warning : end_of_run_warnings()) std::fprintf(stderr, "%s\n", printable(warning).c_str());
  std::fflush(stderr);
}
