// Reading a study in this process with qum's own stages: the control file
// reader and its checks, then the data file reader, the sort, the packing
// and the level ranges. qum's stages log to a log file and end a run through
// fatal_error; here the log is a scratch file that is read back for its
// "Error:" lines, and the end of a run is caught, so nothing of the study's
// folder is touched and every fault is reported the way qum reports it.
#include "sweep/study.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "base/ending.h"
#include "base/managed_file.h"
#include "base/run_state.h"
#include "companion/crash_report.h"
#include "console/console.h"
#include "console/display.h"
#include "control/control.h"
#include "intake/intake.h"
#include "tabulate/tabulate.h"

namespace fs = std::filesystem;

namespace sweep {

StudyError::StudyError(std::vector<std::string> l)
    : std::runtime_error(l.empty() ? std::string("study error") : l.front()), lines(std::move(l)) {}

namespace {

// Shows nothing; keeps what qum would print on standard output, and after
// every log line lets the reading look at what was logged.
class QuietDisplay final : public console::Display {
 public:
  void show(const console::Screen&, bool) override {
    if (on_show) on_show();
  }
  void print(const char* text) override { printed += text; }
  void bell() override {}
  void shutdown(int) override {}
  std::string printed;
  void (*on_show)() = nullptr;
};

QuietDisplay quiet;

// One use of qum's stages in this process, from a fresh run state back to a
// fresh run state. Errors are collected with the control file line being
// read when they were logged.
struct StageReading {
  std::string label;                 // the file the messages concern
  bool reading_control = false;      // errors then carry the control file line
  std::vector<std::string> messages;
  std::string log_path;
  int log_fd = -1;
  off_t seen = 0;
  std::string partial;

  static StageReading* current;

  explicit StageReading(std::string file_label) : label(std::move(file_label)) {
    console::set_display(&quiet);
    set_exit_throws(true);
    discard_run_state();
    quiet.printed.clear();
    std::string pattern = (fs::temp_directory_path() / "qum-sweep-log-XXXXXX").string();
    int fd = mkstemp(pattern.data());
    if (fd < 0) throw StudyError({"qum-sweep: cannot create a scratch file in " + fs::temp_directory_path().string()});
    close(fd);
    log_path = pattern;
    run.log_file = open_managed_file(log_path.c_str(), "wt");
    log_fd = open(log_path.c_str(), O_RDONLY);
    if (!run.log_file || log_fd < 0) throw StudyError({"qum-sweep: cannot write the scratch file " + log_path});
    current = this;
    quiet.on_show = [] { current->take_log(); };
    setup_screen();
  }

  ~StageReading() {
    quiet.on_show = nullptr;
    current = nullptr;
    discard_run_state();
    if (log_fd >= 0) close(log_fd);
    unlink(log_path.c_str());
  }

  // The lines logged since the last look; "Error:" lines become messages.
  void take_log() {
    char buffer[4096];
    ssize_t n;
    while ((n = pread(log_fd, buffer, sizeof buffer, seen)) > 0) {
      seen += n;
      partial.append(buffer, static_cast<size_t>(n));
    }
    size_t end;
    while ((end = partial.find('\n')) != std::string::npos) {
      std::string line = partial.substr(0, end);
      partial.erase(0, end + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.rfind("Error: ", 0) != 0) continue;
      std::string where = label;
      if (reading_control && run.control_file) where.append(":").append(std::to_string(run.control_file->line_count));
      messages.push_back(where + ": " + line);
    }
  }

  // The text of qum's crash report, or whatever else it printed.
  void take_fatal() {
    take_log();
    std::string text = companion::crash_reason(quiet.printed).value_or(companion::trimmed(quiet.printed));
    if (text.empty()) text = "qum's stages ended without a message";
    messages.push_back(label + ": " + text);
  }

  [[noreturn]] void fail() { throw StudyError(messages); }
};

StageReading* StageReading::current = nullptr;

std::string text_or_empty(const char* text) { return text ? text : ""; }

StudySettings snapshot() {
  const RunSettings& s = run.settings;
  StudySettings out;
  out.data_file = text_or_empty(s.data_file_name);
  out.no_id = s.no_id != 0;
  out.gamma_file = text_or_empty(s.gamma_file_name);
  out.gamma_start = s.gamma_start;
  out.lambda_start = s.lambda_start;
  out.lambda_file = text_or_empty(s.lambda_file_name);
  out.fit_gamma = s.fit_gamma;
  out.fit_lambda = s.fit_lambda;
  out.gamma_algorithm = s.gamma_algorithm;
  out.lambda_algorithm = s.lambda_algorithm;
  out.profiles = s.profiles;
  out.max_records = s.max_records;
  out.seed_given = s.seed_given != 0;
  out.seed = s.seed;
  out.case_label = text_or_empty(s.case_label);
  for (int j = 1; j <= s.input_count; ++j) {
    out.variables.push_back(text_or_empty(s.variable_names[j]));
    out.internal_flags.push_back(s.internal_flags[j]);
    out.external_flags.push_back(s.external_flags[j]);
  }
  out.error_count = run.error_count;
  return out;
}

// The control file through the reader and the checks; the settings as read.
StudySettings read_control(StageReading& reading, const fs::path& control) {
  StudySettings settings;
  try {
    reading.reading_control = true;
    read_control_file(control.c_str());
    reading.take_log();
    reading.reading_control = false;
    settings = snapshot();
    check_statements();
    reading.take_log();
    if (run.error_count != 0) fatal_error("Fatal error(s) found in control file.");
    build_variable_order();
  } catch (const RunExit&) {
    reading.reading_control = false;
    reading.take_fatal();
    reading.fail();
  }
  return settings;
}

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

StudySettings read_settings(const fs::path& control) {
  StageReading reading(control.string());
  return read_control(reading, control);
}

Study read_study(const fs::path& control) {
  Study study;
  study.control = fs::absolute(control).lexically_normal();
  study.control_name = control.filename().string();
  {
    std::ifstream probe(control, std::ios::binary);
    if (!probe || fs::is_directory(control))
      throw StudyError({control.string() + ": Error opening control file."});
  }
  study.control_text = slurp(control);

  StageReading reading(control.string());
  study.settings = read_control(reading, control);

  // The data and the start score file, named as qum names them: relative to
  // the working directory.
  const RunSettings& s = run.settings;
  study.data = fs::absolute(s.data_file_name).lexically_normal();
  reading.label = s.data_file_name;
  run.data_file = open_managed_file(s.data_file_name, "rt");
  if (!run.data_file) {
    reading.messages.push_back(reading.label + ": Error opening input data file.");
    reading.fail();
  }
  if (s.gamma_file_name) {
    study.gamma = fs::absolute(s.gamma_file_name).lexically_normal();
    ManagedTextFile* gamma = open_managed_file(s.gamma_file_name, "rt");
    if (!gamma) {
      reading.messages.push_back(std::string(s.gamma_file_name) + ": Error opening input gamma file.");
      reading.fail();
    }
    close_managed_file(gamma);
  }
  try {
    allocate_pattern_table();
    allocate_record_store();
    read_data_file();
    sort_record_store();
    pack_records();
    compute_level_ranges();
  } catch (const RunExit&) {
    reading.take_fatal();
    reading.fail();
  }
  study.records = run.data_file->line_count;
  // The inputs' bytes name the plan too: a sweep resumed on changed data
  // must not keep results of the old data.
  uint64_t hash = 0xcbf29ce484222325ULL;
  for (const fs::path& input : {study.data, study.gamma}) {
    if (input.empty()) continue;
    for (unsigned char byte : slurp(input)) hash = (hash ^ byte) * 0x100000001b3ULL;
  }
  char hex[20];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(hash));
  study.inputs_hash = hex;
  for (int j = 1; j <= s.internal_count; ++j) study.levels.push_back(run.level_count[j]);
  return study;
}

}  // namespace sweep
