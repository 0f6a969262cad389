// Reading a run back. The control file and the data go through qum's own
// stages (reader, checks, variable order, data reader, sort and pack), so
// the report sees exactly what the run saw; the cell file those stages give
// is made in memory and compared with the run's.
#include "report/study.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include "base/alloc.h"
#include "base/managed_file.h"
#include "base/run_state.h"
#include "console/console.h"
#include "control/control.h"
#include "intake/intake.h"
#include "report/quiet_run.h"
#include "tabulate/tabulate.h"

namespace report {

namespace {

// Returns false when the file can't be opened or the stream goes bad, leaving `text` as it was.
// Binary mode keeps CR bytes, which the byte comparison of cell files in read_data depends on. An
// empty file counts as read and gives an empty text.
bool read_whole_file(const std::string& path, std::string& text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream all;
  all << in.rdbuf();
  if (in.bad()) return false;
  text = all.str();
  return true;
}

// Lines without their line ends (CR LF or LF); a last line without one counts.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t from = 0;
  while (from < text.size()) {
    // "a\r\nb" gives "a" and "b". With no final LF, `end` becomes the text's size, so `from` lands
    // past it and the loop stops; a closing LF adds no empty line after it.
    size_t end = text.find('\n', from);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(from, end - from);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
    from = end + 1;
  }
  return lines;
}

// Turns a failed read into a ReportError naming the file, so callers can treat the returned text
// as complete.
std::string result_file_text(const std::string& path) {
  std::string text;
  if (!read_whole_file(path, text))
    throw ReportError(path, "cannot be read: has the study been run with qum to its end?");
  return text;
}

// The numbers of a result line after its fixed part: each one finite, the
// line holding exactly `count` of them.
std::vector<double> read_numbers(const std::string& path, size_t line_number, const char* text, size_t count) {
  std::vector<double> numbers;
  const char* p = text;
  while (true) {
    while (*p == ' ') ++p;
    if (!*p) break;
    char* end = nullptr;
    errno = 0;
    double value = std::strtod(p, &end);
    // strtod also takes "nan" and "inf" and gives infinity on overflow, so finiteness is tested as
    // well. A number must be followed by a space or the end of the line: "0.5x" is refused, not
    // read as 0.5. The message quotes only up to the next space.
    if (end == p || !std::isfinite(value) || (*end && *end != ' '))
      throw ReportError(path, "line " + std::to_string(line_number) + " holds \"" +
                                  std::string(p, std::strcspn(p, " ")) + "\" where a number belongs");
    numbers.push_back(value);
    p = end;
  }
  if (numbers.size() != count)
    throw ReportError(path, "line " + std::to_string(line_number) + " holds " + std::to_string(numbers.size()) +
                                " numbers, not " + std::to_string(count));
  return numbers;
}

// Copies out of the global `run` what the report needs later, because read_study discards that
// state before it reads the result files. Null names become empty strings.
void copy_settings(Study& study) {
  const RunSettings& s = run.settings;
  Settings& out = study.settings;
  out.case_label = s.case_label ? s.case_label : "";
  out.no_id = s.no_id != 0;
  out.profiles = s.profiles;
  out.max_records = s.max_records;
  out.data_file = s.data_file_name ? s.data_file_name : "";
  // A start from a file is described by the file's name, any other by its label; the mask keeps
  // the label index within 0 to 3.
  auto start = [](int16_t mode, const char* file) {
    return mode == START_FILE ? std::string(file ? file : "") : std::string(START_LABELS[mode & 3]);
  };
  out.score_start = start(s.gamma_start, s.gamma_file_name);
  out.probability_start = start(s.lambda_start, s.lambda_file_name);
  out.fit_scores = s.fit_gamma != 0;
  out.fit_probabilities = s.fit_lambda != 0;
  out.score_algorithm = algorithm_label(s.gamma_algorithm);
  out.probability_algorithm = algorithm_label(s.lambda_algorithm);
  study.internal_count = s.internal_count;
}

// The result names follow qum's own rule for the control file's name; in a
// sweep's start folder qum was given the name from inside that folder.
void name_result_files(Study& study, const std::string& work_dir) {
  // Needs the control file already read, since the stem is built from the name held in the
  // settings: its directory part, then the bare name. The paths set here are what read_data and
  // the later readers open.
  const char* control = run.settings.control_file_name;
  OutputNameParts parts = split_output_name(control);
  study.name.assign(parts.name, parts.name_length);
  study.result_stem = std::string(control, parts.directory_length) + study.name;
  study.cell_path = study.result_stem + ".cel";
  study.score_path = study.result_stem + ".gam";
  study.probability_path = study.result_stem + ".lam";
  std::string folder = work_dir.empty() ? "" : work_dir + "/";
  // Prefix test. With work_dir "s1" and control path "s1/a.ctl", the log name is made from "a.ctl"
  // and "s1/" is put back in front of the result.
  const bool inside = !folder.empty() && study.control_path.rfind(folder, 0) == 0;
  char* log = log_name_for(study.control_path.c_str() + (inside ? folder.size() : 0));
  study.log_path = (inside ? folder : "") + log;
  // The name comes back as an allocated block that this function must release, once it has been
  // copied into log_path.
  release_block(log);
}

// The control file through the reader and the checks; a fault ends the
// program as the run would have ended.
void read_settings(Study& study, const std::string& work_dir) {
  set_stage_file(study.control_path);
  setup_screen();
  // Opened before the reader runs, so that the display's shutdown can find the "Error: " lines in
  // it if the control file is at fault.
  run.log_file = open_memory_file(study.control_path.c_str());
  read_control_file(study.control_path.c_str());
  check_statements();
  // Tested only after both the reader and the checks, so faults counted by either are on the log
  // before the process ends.
  if (run.error_count != 0) fatal_error("Fatal error(s) found in control file.");
  build_variable_order();
  copy_settings(study);
  name_result_files(study, work_dir);
}

// The data through the reader, the sort and the packing; the records are
// kept in data file order before the sort moves them.
void read_data(Study& study, const std::string& work_dir) {
  const RunSettings& s = run.settings;
  std::string data = s.data_file_name;
  // A relative data name is taken from the work folder: "d.dat" with work_dir "s1" becomes
  // "s1/d.dat". An absolute name stays as it is.
  if (!work_dir.empty() && !data.empty() && data[0] != '/') data = work_dir + "/" + data;
  study.data_path = data;
  set_stage_file(data);
  run.data_file = open_managed_file(data.c_str(), "rt");
  if (!run.data_file) fatal_error("Error opening input data file.");
  allocate_pattern_table();
  allocate_record_store();
  read_data_file();
  const int n = run.data_file->line_count;
  const int m = s.model_variable_count;
  // The run's arrays count from 1 and the study's vectors from 0, so model variable j is codes[j -
  // 1].
  for (int r = 1; r <= n; ++r) {
    Record record;
    record.key = run.record_keys[r];
    for (int j = 1; j <= m; ++j) record.codes.push_back(run.record_codes[r][j]);
    study.records.push_back(std::move(record));
  }
  sort_record_store();
  pack_records();

  run.cell_file = open_memory_file(study.cell_path.c_str());
  write_cell_file();
  std::string cells_now = memory_file_text(run.cell_file);
  // Closed and set to null before the run's cell file is read, as that read can throw and the
  // handler in read_study closes a cell file that is still set.
  run.cell_file = close_memory_file(run.cell_file);
  std::string cells_then = result_file_text(study.cell_path);
  if (cells_now != cells_then) {
    std::vector<std::string> a = split_lines(cells_now), b = split_lines(cells_then);
    size_t line = 0;
    while (line < a.size() && line < b.size() && a[line] == b[line]) ++line;
    throw ReportError(data, "the data changed since the run: the cell file it gives differs from " +
                                study.cell_path + " at line " + std::to_string(line + 1) +
                                "; run qum on the study again");
  }

  compute_level_ranges();
  count_levels();
  // Leads from a cell's codes to its number, so that records kept in file order can find their
  // cell after sorting and packing. The number counts from 1: record.cell 3 is study.cells[2].
  std::map<std::vector<int>, int> cell_of;
  for (int c = 1; c <= run.cell_count; ++c) {
    Cell cell;
    for (int j = 1; j <= m; ++j) cell.codes.push_back(run.cell_codes[c][j]);
    cell.frequency = run.cell_weights[c];
    cell_of[cell.codes] = c;
    study.cells.push_back(std::move(cell));
  }
  for (Record& record : study.records) record.cell = cell_of.at(record.codes);
  // Variables are stored in model order, the internal ones first; read_probabilities relies on
  // this when it indexes them by j.
  for (int j = 1; j <= m; ++j) {
    Variable v;
    v.name = s.variable_names[s.variable_order[j]];
    v.internal = j <= s.internal_count;
    v.level_min = run.level_min[j];
    for (int l = 1; l <= run.level_count[j]; ++l) v.level_weights.push_back(run.level_weights[j][l]);
    study.variables.push_back(std::move(v));
  }
  study.total_weight = run.total_weight;
}

// Needs the records and cells from read_data, whose counts must equal those in the log. An
// unfinished run is refused first, before the counts are compared.
void read_log(Study& study) {
  try {
    study.log = companion::read_run_log(study.log_path);
  } catch (const std::runtime_error& e) {
    throw ReportError(study.log_path, e.what());
  }
  const companion::RunLog& log = study.log;
  if (log.end == companion::FitEnd::NotReached)
    throw ReportError(study.log_path, "the run did not finish (the log has no final log-likelihood)");
  if (log.records != static_cast<int>(study.records.size()) || log.cells != static_cast<int>(study.cells.size()))
    throw ReportError(study.log_path, "the log tells of " + std::to_string(log.records) + " records and " +
                                          std::to_string(log.cells) + " cells, the data gives " +
                                          std::to_string(study.records.size()) + " and " +
                                          std::to_string(study.cells.size()) + "; run qum on the study again");
}

// One line per cell: its number, frequency and internal codes exactly as the
// run writes them, then the K scores.
void read_scores(Study& study) {
  const std::string& path = study.score_path;
  std::vector<std::string> lines = split_lines(result_file_text(path));
  const size_t k = static_cast<size_t>(study.settings.profiles);
  if (lines.size() != study.cells.size())
    throw ReportError(path, "has " + std::to_string(lines.size()) + " lines, the data gives " +
                                std::to_string(study.cells.size()) + " cells");
  for (size_t c = 0; c < lines.size(); ++c) {
    const Cell& cell = study.cells[c];
    char field[64];
    // Rebuilds the line's fixed part to prove that it belongs to this cell: cell 7 with frequency
    // 12 and codes 1 and 0 must begin "00007    12    1 0". Scores are parsed from just after it,
    // so the format must match the run's to the character.
    std::snprintf(field, sizeof field, "%05d %5.0lf   ", static_cast<int>(c + 1), cell.frequency);
    std::string fixed = field;
    for (int j = 0; j < study.internal_count; ++j) {
      std::snprintf(field, sizeof field, "%2d", cell.codes[j]);
      fixed += field;
    }
    if (lines[c].compare(0, fixed.size(), fixed) != 0)
      throw ReportError(path, "line " + std::to_string(c + 1) + " is not cell " + std::to_string(c + 1) +
                                  " of this data; run qum on the study again");
    // Pushed in cell order, so scores[c] belongs to cells[c].
    study.scores.push_back(read_numbers(path, c + 1, lines[c].c_str() + fixed.size(), k));
  }
}

// For each internal variable, one line per pure type with its levels.
void read_probabilities(Study& study) {
  const std::string& path = study.probability_path;
  std::vector<std::string> lines = split_lines(result_file_text(path));
  const size_t k = static_cast<size_t>(study.settings.profiles);
  const size_t j_count = static_cast<size_t>(study.internal_count);
  if (lines.size() != k * j_count)
    throw ReportError(path, "has " + std::to_string(lines.size()) + " lines, not " + std::to_string(k * j_count) +
                                " (pure types x internal variables)");
  study.probabilities.assign(k, std::vector<std::vector<double>>(j_count));
  for (size_t j = 0; j < j_count; ++j)
    for (size_t t = 0; t < k; ++t) {
      size_t line = j * k + t;
      study.probabilities[t][j] =
          read_numbers(path, line + 1, lines[line].c_str(), study.variables[j].level_weights.size());
    }
}

}  // namespace

// Settings come before data, and data before the result files, since each step checks against what
// the earlier ones stored. The stages share the global `run`, so it is discarded on entry and
// again once the study holds its own copies.
Study read_study(const std::string& control_path, const std::string& work_dir) {
  discard_run_state();
  Study study;
  study.control_path = control_path;
  try {
    read_settings(study, work_dir);
    read_data(study, work_dir);
  } catch (...) {
    // Reached by exceptions only; a fatal_error ends the process instead. The cell file is open
    // just while read_data compares it, hence the test.
    if (run.cell_file) run.cell_file = close_memory_file(run.cell_file);
    run.log_file = close_memory_file(run.log_file);
    discard_run_state();
    throw;
  }
  // Kept open through both stages because a fatal end in either one reads its error lines from
  // this log.
  run.log_file = close_memory_file(run.log_file);
  discard_run_state();
  read_log(study);
  read_scores(study);
  read_probabilities(study);
  return study;
}

}  // namespace report
