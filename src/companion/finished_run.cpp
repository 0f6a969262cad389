// Reading a finished run back: the log after the control file's echo, the
// result files against the log and the study.
#include "companion/finished_run.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "base/managed_file.h"
#include "base/run_state.h"
#include "control/control.h"
#include "driver/run.h"
#include "fit/fit.h"
#include "model/model.h"

namespace companion {

namespace {

bool starts_with(const std::string& line, const char* prefix) {
  return line.compare(0, std::strlen(prefix), prefix) == 0;
}

// The text between a prefix and a final ".", or false when the line is not of that form.
bool text_between(const std::string& line, const char* prefix, std::string& out) {
  size_t n = std::strlen(prefix);
  if (!starts_with(line, prefix) || line.size() <= n || line.back() != '.') return false;
  out = line.substr(n, line.size() - n - 1);
  return true;
}

// The number right after a prefix ("Final log-likelihood is -1452.1732 ."),
// and its text as printed.
bool number_after(const std::string& line, const char* prefix, double& out, std::string* text = nullptr) {
  if (!starts_with(line, prefix)) return false;
  const char* start = line.c_str() + std::strlen(prefix);
  char* end = nullptr;
  double value = std::strtod(start, &end);
  if (end == start) return false;
  out = value;
  if (text) text->assign(start, static_cast<size_t>(end - start));
  return true;
}

// An update's label: "fit_", the parameter set (G scores, P probabilities),
// "_" and the algorithm's digit; or "SQUAREM", the extrapolation of ACCELERATE.
bool update_label(const char* label) {
  if (std::strcmp(label, SQUAREM_LABEL) == 0) return true;
  return std::strlen(label) == 7 && std::strncmp(label, "fit_", 4) == 0 && (label[4] == 'G' || label[4] == 'P') &&
         label[5] == '_' && label[6] >= '0' && label[6] <= '9';
}

// The updates that put back a step ending below its reference.
bool undoes_a_loss(const std::string& update) {
  return update == FIT_G_2_LABEL || update == FIT_P_0_LABEL || update == FIT_P_2_LABEL;
}

// Each line's `before` and `undone`, from the initial log-likelihood on.
void trace_lines(RunLog& log) {
  double standing = log.initial_log_likelihood.value_or(0.0);
  for (IterationLine& line : log.iterations) {
    line.before = standing;
    line.undone = undoes_a_loss(line.update) && line.log_likelihood < standing;
    if (!line.undone) standing = line.log_likelihood;
  }
}

bool iteration_line(const std::string& line, IterationLine& out) {
  char label[16] = {};
  int outer = 0, inner = 0;
  double ll = 0.0, change = 0.0;
  if (std::sscanf(line.c_str(), "%15s %d.%d %lf %lf", label, &outer, &inner, &ll, &change) != 5) return false;
  if (!update_label(label)) return false;
  out = IterationLine{label, outer, inner, ll, change};
  return true;
}

// Lines without their line ends (CR LF or LF); a last line without one counts.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t from = 0;
  while (from < text.size()) {
    size_t end = text.find('\n', from);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(from, end - from);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
    from = end + 1;
  }
  return lines;
}

std::vector<std::string> words(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string word;
  while (in >> word) out.push_back(word);
  return out;
}

// The probability table of J internal variables that begins at lines[at]
// (its title): per variable the rows of its levels, each the K values as
// printed. The title, a rule, an empty line, the "K =" header and an empty
// line come first; each variable's rows end with an empty line.
std::vector<std::vector<std::vector<std::string>>> probability_table(const std::vector<std::string>& lines,
                                                                      size_t at, size_t J) {
  std::vector<std::vector<std::vector<std::string>>> table;
  size_t i = at + 5;
  while (table.size() < J && i < lines.size()) {
    std::vector<std::vector<std::string>> variable;
    for (; i < lines.size() && lines[i].size() > 11; ++i) {
      std::vector<std::string> values = words(lines[i].substr(11));
      if (values.empty()) break;
      values.erase(values.begin());  // the level's code
      for (std::string& v : values)
        if (!v.empty() && v.back() == '*') v.pop_back();
      variable.push_back(values);
    }
    if (variable.empty()) break;
    table.push_back(variable);
    ++i;  // the empty line
  }
  return table;
}


bool exists(const std::string& path) {
  struct stat info;
  return lstat(path.c_str(), &info) == 0;
}

// The numbers of a result line after its fixed part: each one finite, the
// line holding exactly `count` of them. An empty message when they are.
std::string read_numbers(const char* text, size_t count, std::vector<double>& numbers) {
  const char* p = text;
  while (true) {
    while (*p == ' ') ++p;
    if (!*p) break;
    char* end = nullptr;
    errno = 0;
    double value = std::strtod(p, &end);
    if (end == p || !std::isfinite(value) || (*end && *end != ' '))
      return "holds \"" + std::string(p, std::strcspn(p, " ")) + "\" where a number belongs";
    numbers.push_back(value);
    p = end;
  }
  if (numbers.size() != count)
    return "holds " + std::to_string(numbers.size()) + " numbers, not " + std::to_string(count);
  return "";
}

struct Check {
  FinishedRun& run;
  bool fail(const std::string& file, const std::string& message) {
    run.finished = false;
    run.fault = study::Fault{file, 0, message};
    return false;
  }
};

// The probability file: K x J lines, the same values as the log's final table.
bool read_probabilities(const study::Study& study, FinishedRun& out, Check& check) {
  const std::string& path = study.files.probabilities;
  std::string text;
  if (!read_file_text(path.c_str(), text)) return check.fail(path, "cannot be read: has the study been run with qum to its end?");
  const std::vector<std::string> lines = split_lines(text);
  const auto& table = out.log.final_probabilities;
  const size_t K = static_cast<size_t>(study.settings.profiles);
  const size_t J = study.settings.internal.size();
  if (table.size() != J)
    return check.fail(study.files.log, "has no complete final table of pure type probabilities");
  if (lines.size() != K * J)
    return check.fail(path, "has " + std::to_string(lines.size()) + " lines, not " + std::to_string(K * J) +
                                " (pure types x internal variables)");
  out.probabilities.assign(K, std::vector<std::vector<double>>(J));
  for (size_t j = 0; j < J; ++j)
    for (size_t k = 0; k < K; ++k) {
      const size_t line = j * K + k;
      const size_t levels = table[j].size();
      std::vector<double>& values = out.probabilities[k][j];
      const std::string fault = read_numbers(lines[line].c_str(), levels, values);
      if (!fault.empty()) return check.fail(path, "line " + std::to_string(line + 1) + " " + fault);
      const std::vector<std::string> printed = words(lines[line]);
      for (size_t l = 0; l < levels; ++l)
        if (table[j][l].size() != K || table[j][l][k] != printed[l])
          return check.fail(path, "is not the file of the run the log " + study.files.log +
                                      " tells of: its probabilities differ from the log's (line " +
                                      std::to_string(line + 1) + "); run qum on the study again");
    }
  return true;
}

// The score file: one line per cell, its number, frequency and internal
// codes as qum writes them, then the K scores.
bool read_scores(const study::Study& study, FinishedRun& out, Check& check) {
  const std::string& path = study.files.scores;
  std::string text;
  if (!read_file_text(path.c_str(), text)) return check.fail(path, "cannot be read: has the study been run with qum to its end?");
  const std::vector<std::string> lines = split_lines(text);
  const size_t K = static_cast<size_t>(study.settings.profiles);
  if (lines.size() != study.cells.size())
    return check.fail(path, "has " + std::to_string(lines.size()) + " lines, the data gives " +
                                std::to_string(study.cells.size()) + " cells");
  std::vector<int8_t> codes;
  for (size_t c = 0; c < lines.size(); ++c) {
    const study::Cell& cell = study.cells[c];
    codes.assign(cell.codes.begin(), cell.codes.begin() + study.internal_count);
    std::string fixed;
    append_score_line_start(fixed, static_cast<int>(c + 1), static_cast<float>(cell.weight), codes.data(),
                            study.internal_count);
    if (lines[c].compare(0, fixed.size(), fixed) != 0)
      return check.fail(path, "line " + std::to_string(c + 1) + " is not cell " + std::to_string(c + 1) +
                                  " of this data; run qum on the study again");
    std::vector<double> scores;
    const std::string fault = read_numbers(lines[c].c_str() + fixed.size(), K, scores);
    if (!fault.empty()) return check.fail(path, "line " + std::to_string(c + 1) + " " + fault);
    out.scores.push_back(std::move(scores));
  }
  return true;
}

// The fit's count of outer iterations, its end and its trace, from the log.
void fit_course(const study::Study& study, FinishedRun& out) {
  const RunLog& log = out.log;
  const int limit = study.settings.outer_iteration_limit;
  if (!log.iterations.empty())
    out.outer_iterations = log.iterations.back().outer + 1;
  else if (log.final_log_likelihood)
    out.outer_iterations = log.cancelled || limit < 1 ? 0 : 1;
  double value = log.initial_log_likelihood.value_or(0.0);
  size_t next = 0;
  for (int i = 0; i < out.outer_iterations; ++i) {
    for (; next < log.iterations.size() && log.iterations[next].outer <= i; ++next)
      if (!log.iterations[next].undone) value = log.iterations[next].log_likelihood;
    out.outer_log_likelihoods.push_back(value);
  }
  if (!log.final_log_likelihood)
    out.end = FitEnd::NotReached;
  else if (log.cancelled)
    out.end = FitEnd::Cancelled;
  else if (out.outer_iterations >= limit)
    out.end = FitEnd::Limit;
  else
    out.end = FitEnd::Converged;
}

}  // namespace

bool extrapolation_gained(const IterationLine& line) {
  return line.update == SQUAREM_LABEL && line.log_likelihood > line.before;
}

const char* fit_end_name(FitEnd end) {
  switch (end) {
    case FitEnd::Converged: return "converged";
    case FitEnd::Limit: return "limit";
    case FitEnd::Cancelled: return "cancelled";
    case FitEnd::NotReached: break;
  }
  return "not reached";
}

RunLog parse_run_log(const std::string& text, const study::Study& study) {
  RunLog log;
  const std::vector<std::string> lines = split_lines(text);
  for (const std::string& line : lines)
    if (!line.empty()) log.last_line = line;
  // The title, an empty line, the echo, an empty line, "End of control file.".
  const std::vector<std::string>& echo = study.control_echo;
  const size_t after = 2 + echo.size() + 2;
  log.echo_matches = lines.size() >= after && lines[0] == RunState{}.title && lines[1].empty() &&
                     std::equal(echo.begin(), echo.end(), lines.begin() + 2) && lines[after - 2].empty() &&
                     lines[after - 1] == END_OF_CONTROL_FILE;
  if (!log.echo_matches) return log;

  bool fitting = false;
  size_t last_table = 0;
  for (size_t i = after; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    IterationLine iteration;
    double value = 0.0;
    if (line.empty()) continue;
    if (fitting && iteration_line(line, iteration)) {
      log.iterations.push_back(iteration);
    } else if (starts_with(line, "Error: ")) {
      log.errors.push_back(line);
    } else if (line == CANCELLED_LINE) {
      log.cancelled = true;
    } else if (number_after(line, INITIAL_LOG_LIKELIHOOD_LINE, value)) {
      log.initial_log_likelihood = value;
      fitting = true;
    } else if (number_after(line, FINAL_LOG_LIKELIHOOD_LINE, value, &log.final_log_likelihood_text)) {
      log.final_log_likelihood = value;
      fitting = false;
    } else if (line == PROBABILITY_TABLE_TITLE && log.final_log_likelihood) {
      last_table = i;
    } else if (!text_between(line, SCORE_ALGORITHM_LINE, log.score_update)) {
      text_between(line, PROBABILITY_ALGORITHM_LINE, log.probability_update);
    }
  }
  trace_lines(log);
  if (last_table) log.final_probabilities = probability_table(lines, last_table, study.settings.internal.size());
  // The last lines: "Minimum amount of free RAM was N bytes." and an empty one.
  log.closed = log.final_log_likelihood && lines.size() >= after + 2 && lines.back().empty() &&
               starts_with(lines[lines.size() - 2], FREE_MEMORY_LINE);
  return log;
}

FinishedRun read_finished_run(const study::Study& study) {
  FinishedRun out;
  Check check{out};
  const study::Files& files = study.files;
  std::string text;
  if (!read_file_text(files.log.c_str(), text)) {
    check.fail(files.log, "cannot be read: has the study been run with qum?");
    return out;
  }
  out.log = parse_run_log(text, study);
  fit_course(study, out);
  if (!out.log.echo_matches) {
    check.fail(files.log, "is not the log of a run of this control file (it does not begin with its lines); "
                          "run qum on the study again");
    return out;
  }
  if (!out.log.closed) {
    check.fail(files.log, out.log.final_log_likelihood
                              ? "the run did not finish (the log does not end as a completed run's: " +
                                    out.log.last_line + ")"
                              : "the run did not finish (the log has no final log-likelihood)");
    return out;
  }
  for (const std::string* result : {&files.cells, &files.scores, &files.probabilities})
    if (exists(*result + RESULT_TEMPORARY_SUFFIX)) {
      check.fail(*result, "the run did not finish: its temporary " + *result + RESULT_TEMPORARY_SUFFIX +
                              " is still there (the run was killed before it renamed its results)");
      return out;
    }
  if (!read_probabilities(study, out, check)) return out;
  if (study.has_data) {
    std::string cells;
    if (!read_file_text(files.cells.c_str(), cells)) {
      check.fail(files.cells, "cannot be read: has the study been run with qum to its end?");
      return out;
    }
    if (cells != study.cell_file_text) {
      const std::vector<std::string> now = split_lines(study.cell_file_text), then = split_lines(cells);
      // A cell file whose cells are not those of the score file beside it is
      // another run's (a run stopped between its renames leaves such a set):
      // the fault is the set, not the data.
      long cell_file_cells = 0;
      for (const std::string& row : then)
        if (row.size() >= 5)
          cell_file_cells = std::max(cell_file_cells, std::strtol(row.c_str() + row.size() - 5, nullptr, 10));
      std::string scores;
      if (read_file_text(files.scores.c_str(), scores)) {
        const long score_file_cells = static_cast<long>(split_lines(scores).size());
        if (score_file_cells != cell_file_cells) {
          check.fail(files.cells, "does not belong with " + files.scores + ": it numbers " +
                                      std::to_string(cell_file_cells) + " cells, the score file holds " +
                                      std::to_string(score_file_cells) +
                                      "; the result files are of different runs; run qum on the study again");
          return out;
        }
      }
      size_t line = 0;
      while (line < now.size() && line < then.size() && now[line] == then[line]) ++line;
      check.fail(files.data, "the data changed since the run: the cell file it gives differs from " + files.cells +
                                 " at line " + std::to_string(line + 1) + "; run qum on the study again");
      return out;
    }
    if (!read_scores(study, out, check)) return out;
  } else if (!exists(files.cells) || !exists(files.scores)) {
    check.fail(exists(files.cells) ? files.scores : files.cells, "is not there: the run's results are not complete");
    return out;
  }
  out.finished = true;
  return out;
}

}  // namespace companion
