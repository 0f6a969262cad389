// Reading a run's log back: every line is matched against the few forms the
// fit writes; anything else is passed over, so a log of any run reads.
#include "companion/run_log.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace companion {

namespace {

// A line shorter than the prefix compares unequal, so no length check is needed first.
bool starts_with(const std::string& line, const char* prefix) {
  return line.compare(0, std::strlen(prefix), prefix) == 0;
}

// The text between a prefix and a final ".", or false when the line is not of that form.
bool text_between(const std::string& line, const char* prefix, std::string& out) {
  // Only the one final "." is dropped, so dots inside the text stay. A line that is just the
  // prefix and "." gives an empty text, and on a mismatch `out` keeps its value.
  size_t n = std::strlen(prefix);
  if (!starts_with(line, prefix) || line.size() <= n || line.back() != '.') return false;
  out = line.substr(n, line.size() - n - 1);
  return true;
}

// A number right after a prefix ("Final log-likelihood is -1452.1732 .").
bool number_after(const std::string& line, const char* prefix, double& out) {
  if (!starts_with(line, prefix)) return false;
  const char* start = line.c_str() + std::strlen(prefix);
  char* end = nullptr;
  // strtod skips leading blanks and stops at the first character that is no part of a number, so
  // the " ." after the value does no harm. An `end` still at `start` means no number was there.
  double value = std::strtod(start, &end);
  if (end == start) return false;
  out = value;
  return true;
}

// A leading count followed by a fixed text ("300 records read from study.dat.").
bool count_before(const std::string& line, const char* text, int& out) {
  const char* start = line.c_str();
  char* end = nullptr;
  // For "300 records read from study.dat." this gives 300 and leaves `end` at " records read from
  // study.dat.", which must begin with `text`, its leading blank included.
  long value = std::strtol(start, &end, 10);
  if (end == start || !starts_with(std::string(end), text)) return false;
  out = static_cast<int>(value);
  return true;
}

bool iteration_line(const std::string& line, IterationLine& out) {
  char label[16] = {};
  int outer = 0, inner = 0;
  double ll = 0.0, change = 0.0;
  // "fit_P_1 6.002 -1452.72058 0.0000033" gives outer 6 and inner 2, since %d reads "002" as
  // decimal. The width 15 leaves room in `label` for the closing null, and a line missing any of
  // the five items is refused.
  if (std::sscanf(line.c_str(), "%15s %d.%d %lf %lf", label, &outer, &inner, &ll, &change) != 5) return false;
  if (std::strncmp(label, "fit_", 4) != 0) return false;
  out = IterationLine{label, outer, inner, ll, change};
  return true;
}

}  // namespace

const char* fit_end_name(FitEnd end) {
  switch (end) {
    case FitEnd::Converged: return "converged";
    case FitEnd::Limit: return "limit";
    case FitEnd::Cancelled: return "cancelled";
    case FitEnd::NotReached: break;
  }
  return "not reached";
}

// Each line goes to the first form that fits. A repeated log-likelihood line overwrites the
// earlier value, while the record and cell counts keep their first match.
RunLog parse_run_log(const std::string& text) {
  RunLog log;
  bool cancelled = false;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    // getline splits at LF only. A CR left on would defeat the exact "*cancelled*" match and the
    // final "." test, and would make a blank line count as the last one.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    log.last_line = line;
    IterationLine iteration;
    double value = 0.0;
    if (iteration_line(line, iteration)) {
      log.iterations.push_back(iteration);
    } else if (starts_with(line, "Error: ")) {
      log.errors.push_back(line);
    } else if (line == "*cancelled*") {
      cancelled = true;
    } else if (number_after(line, "Initial log-likelihood is ", value)) {
      log.has_initial = true;
      log.initial_log_likelihood = value;
    } else if (number_after(line, "Final log-likelihood is ", value)) {
      log.has_final = true;
      log.final_log_likelihood = value;
    } else if (text_between(line, "Algorithm for QUM scores is ", log.score_algorithm) ||
               text_between(line, "Algorithm for pure type probabilities is ", log.probability_algorithm)) {
    } else if (log.records < 0 && count_before(line, " records read from ", log.records)) {
    } else if (log.cells < 0) {
      count_before(line, " unique data patterns.", log.cells);
    }
  }
  // Outer iterations count from 0, so a last line of 6.002 means 7 were begun.
  if (!log.iterations.empty()) log.outer_iterations = log.iterations.back().outer + 1;
  // The order decides: without a final log-likelihood even a cancelled run is NotReached, and a
  // cancelled run is never reported as Limit. A last line of outer 499 gives 500 and so meets the
  // limit.
  if (!log.has_final)
    log.end = FitEnd::NotReached;
  else if (cancelled)
    log.end = FitEnd::Cancelled;
  else if (log.outer_iterations >= OUTER_ITERATION_LIMIT)
    log.end = FitEnd::Limit;
  else
    log.end = FitEnd::Converged;
  return log;
}

RunLog read_run_log(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read the log " + path);
  std::stringstream text;
  // For an empty file this sets the fail state on `text`, not on `in`, so an empty log parses to
  // the defaults and does not throw.
  text << in.rdbuf();
  if (in.bad()) throw std::runtime_error("cannot read the log " + path);
  return parse_run_log(text.str());
}

}  // namespace companion
