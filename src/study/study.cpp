// Reading a study with qum's own stages inside this process. The stages log
// to a scratch file that is read back after every line (the display's show
// comes right after each log line), so an "Error:" line is taken while the
// control file line it concerns is still the one being read.
#include "study/study.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>

#include "base/alloc.h"
#include "base/ending.h"
#include "base/managed_file.h"
#include "base/run_state.h"
#include "console/console.h"
#include "console/display.h"
#include "control/control.h"
#include "fit/fit.h"
#include "intake/intake.h"

namespace study {

const char* start_label(StartMode mode) {
  switch (mode) {
    case StartMode::Default: return START_LABELS[START_DEFAULT];
    case StartMode::Random: return START_LABELS[START_RANDOM];
    case StartMode::Pure1: return START_LABELS[START_PURE1];
    case StartMode::File: break;
  }
  return "";
}

const char* update_label(Update update) {
  return algorithm_label(update == Update::Gradient ? 1 : update == Update::EM ? 2 : 0);
}

bool is_missing(const Settings& settings, int code) {
  return std::find(settings.missing_codes.begin(), settings.missing_codes.end(), code) != settings.missing_codes.end();
}

long long observed_free_levels(const Study& study) {
  long long free = 0;
  for (int j = 0; j < study.internal_count; ++j) {
    const Variable& v = study.variables[static_cast<size_t>(j)];
    const long long observed = std::count_if(v.level_weights.begin(), v.level_weights.end(), [](double w) { return w > 0.0; });
    free += std::max(observed - 1, 0LL);
  }
  return free;
}

std::string Fault::text() const {
  std::string out = file;
  if (line > 0) out.append(":").append(std::to_string(line));
  return out.append(": ").append(message);
}

std::string trimmed(const std::string& text) {
  const size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  const size_t last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

std::optional<std::string> crash_reason(const std::string& printed) {
  const size_t at = printed.find(CRASH_HEADING);
  if (at == std::string::npos) return std::nullopt;
  // The report ends at its empty line; what a failed run writes on standard
  // error may follow it in the same capture.
  const std::string rest = printed.substr(at + std::strlen(CRASH_HEADING));
  const size_t from = rest.find_first_not_of(" \t\r\n");
  if (from == std::string::npos) return std::string();
  const size_t end = rest.find("\n\n", from);
  return trimmed(rest.substr(from, end == std::string::npos ? std::string::npos : end - from));
}

namespace {

// Shows nothing; keeps what the stages print on standard output (a crash
// report) and takes the log's new lines after every show.
class QuietDisplay final : public console::Display {
 public:
  void show(const console::Screen&, bool) override {
    if (on_show) on_show();
  }
  void print(const char* text) override { printed += text; }
  void bell() override {}
  void shutdown(int) override {}
  std::string printed;
  std::function<void()> on_show;
};

// The message on one line: the allocator's report spans lines.
std::string one_line(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\n' || c == '\r' || c == '\t') c = ' ';
    if (c != ' ' || (!out.empty() && out.back() != ' ')) out += c;
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

// One protected call: puts back what it changed when it goes, whatever
// ended it.
class Protected {
 public:
  Protected(std::vector<Fault>& faults, std::vector<std::string>* logged)
      : faults_(faults), logged_(logged), display_(console::installed_display()), throws_(exit_throws()) {
    console::set_display(&quiet_);
    set_exit_throws(true);
    discard_run_state();
    quiet_.on_show = [this] { take_log(); };
  }
  ~Protected() {
    quiet_.on_show = nullptr;
    discard_run_state();
    console::set_display(display_);
    set_exit_throws(throws_);
  }
  Protected(const Protected&) = delete;
  Protected& operator=(const Protected&) = delete;

  // The log's lines since the last look; an "Error:" line becomes a fault.
  void take_log() {
    if (!run.log_file) return;
    const std::string text = scratch_file_text(run.log_file);
    size_t end;
    while ((end = text.find('\n', seen_)) != std::string::npos) {
      std::string line = text.substr(seen_, end - seen_);
      seen_ = end + 1;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (logged_) logged_->push_back(line);
      if (line.rfind("Error: ", 0) != 0) continue;
      const int at = context.control_lines && run.control_file ? run.control_file->line_count : 0;
      faults_.push_back({context.file, at, line.substr(7)});
    }
  }

  // The message of a fatal end, after the log's last lines.
  void take_fatal() {
    context.control_lines = false;
    take_log();
    std::string reason = crash_reason(quiet_.printed).value_or(trimmed(quiet_.printed));
    if (reason.empty()) reason = "qum's stages ended without a message";
    faults_.push_back({context.file, 0, one_line(reason)});
  }

  StageContext context;

 private:
  std::vector<Fault>& faults_;
  std::vector<std::string>* logged_;
  console::Display* display_;
  bool throws_;
  QuietDisplay quiet_;
  size_t seen_ = 0;
};

// A path as the caller can open it: `name` taken from inside `folder`.
std::string from_folder(const std::string& folder, const std::string& name) {
  if (folder.empty() || name.empty() || name[0] == '/') return name;
  return folder + (folder.back() == '/' ? "" : "/") + name;
}


ParameterSetting parameter_setting(int16_t start, const char* file, int16_t fit, int16_t algorithm) {
  ParameterSetting p;
  p.start = start == START_FILE     ? StartMode::File
            : start == START_RANDOM ? StartMode::Random
            : start == START_PURE1  ? StartMode::Pure1
                                    : StartMode::Default;
  p.file = text_or_empty(file);
  p.fit = fit != 0;
  // As the fit chooses: any index but 1 and 2 is the fixed-point update.
  p.update = algorithm == 1 ? Update::Gradient : algorithm == 2 ? Update::EM : Update::FixedPoint;
  return p;
}

Settings settings_of_run(const std::string& control) {
  const RunSettings& s = run.settings;
  Settings out;
  out.control_file = control;
  out.data_file = text_or_empty(s.data_file_name);
  out.no_id = s.no_id != 0;
  out.case_label = text_or_empty(s.case_label);
  for (int j = 1; j <= s.input_count; ++j) out.inputs.push_back(text_or_empty(s.variable_names[j]));
  for (int j = 1; j <= s.model_variable_count; ++j)
    (j <= s.internal_count ? out.internal : out.external).push_back(text_or_empty(s.variable_names[s.variable_order[j]]));
  out.scores = parameter_setting(s.gamma_start, s.gamma_file_name, s.fit_gamma, s.gamma_algorithm);
  out.probabilities = parameter_setting(s.lambda_start, s.lambda_file_name, s.fit_lambda, s.lambda_algorithm);
  out.profiles = s.profiles;
  out.max_records = s.max_records;
  if (s.seed_given) out.seed = s.seed;
  if (s.tolerance_given) out.tolerance = s.tolerance;
  if (s.iterations_given) out.iterations = s.iterations;
  out.accelerate = s.accelerate != 0;
  if (s.missing_given) out.missing_codes.assign(s.missing_codes, s.missing_codes + s.missing_count);
  out.outer_iteration_limit = outer_iteration_limit();
  out.relative_tolerance = fit_tolerance();
  return out;
}

Files files_of_run(const std::string& control, const std::string& folder) {
  const RunSettings& s = run.settings;
  Files f;
  f.control = from_folder(folder, control);
  char* log = log_name_for(control.c_str());  // qum names its log from its argument
  f.log = from_folder(folder, log);
  release_block(log);
  f.data = from_folder(folder, text_or_empty(s.data_file_name));
  f.score_start = from_folder(folder, text_or_empty(s.gamma_file_name));
  f.probability_start = from_folder(folder, text_or_empty(s.lambda_file_name));
  // The result files are named from the control file's name as given, in
  // its folder.
  const OutputNameParts parts = split_output_name(control.c_str());
  f.name.assign(parts.name, parts.name_length);
  f.stem = from_folder(folder, control.substr(0, parts.directory_length) + f.name);
  f.cells = f.stem + ".cel";
  f.scores = f.stem + ".gam";
  f.probabilities = f.stem + ".lam";
  return f;
}

// The data of the run state once the intake has run with the records kept.
void take_data(Study& study, const std::vector<std::string>& whole_keys) {
  const RunSettings& s = run.settings;
  const int m = s.model_variable_count;
  for (int j = 1; j <= m; ++j) {
    Variable v;
    v.name = text_or_empty(s.variable_names[s.variable_order[j]]);
    v.input = s.variable_order[j];
    v.internal = j <= s.internal_count;
    v.level_min = run.level_min[j];
    for (int l = 1; l <= run.level_count[j]; ++l) v.level_weights.push_back(run.level_weights[j][l]);
    if (run.missing_weights) v.missing_weight = run.missing_weights[j];
    study.variables.push_back(std::move(v));
  }
  study.internal_count = s.internal_count;
  for (int c = 1; c <= run.cell_count; ++c) {
    Cell cell;
    for (int j = 1; j <= m; ++j) cell.codes.push_back(run.cell_codes[c][j]);
    cell.weight = run.cell_weights[c];
    study.cells.push_back(std::move(cell));
  }
  study.records.resize(static_cast<size_t>(run.records_read));
  for (int r = 1; r <= run.records_read; ++r) {
    const int number = run.record_numbers[r];
    Record& record = study.records[static_cast<size_t>(number - 1)];
    record.key = s.no_id ? std::string(run.record_keys[r]) : whole_keys[static_cast<size_t>(number)];
    record.cell = run.record_cells[r];
    for (int j = 1; j <= m; ++j) record.codes.push_back(run.record_codes[r][j]);
  }
  study.total_weight = run.total_weight;
  study.more_records_follow = run.more_lines_follow != 0;
  study.has_data = true;
}

// The whole keys the data file reader reports, by record number.
std::vector<std::string>* whole_keys_now = nullptr;

}  // namespace

std::vector<Fault> call_stages(const std::function<void(StageContext& context)>& stages,
                               std::vector<std::string>* logged) {
  std::vector<Fault> faults;
  Protected guard(faults, logged);
  try {
    run.log_file = open_scratch_file("scratch log");
    if (!run.log_file) {
      faults.push_back({"", 0, "no temporary file can be made to hold what qum's stages write"});
      return faults;
    }
    setup_screen();
    stages(guard.context);
    guard.take_log();
  } catch (const RunExit&) {
    guard.take_fatal();
  }
  return faults;
}

Outcome<Study> read_study(const std::string& control, const ReadOptions& options) {
  Outcome<Study> outcome;
  Study study;
  const std::string path = from_folder(options.folder, control);
  if (!read_file_text(path.c_str(), study.control_text)) {
    outcome.faults.push_back({path, 0, "Error opening control file."});
    return outcome;
  }
  std::vector<std::string> logged;
  std::vector<std::string> whole_keys;
  outcome.faults = call_stages(
      [&](StageContext& context) {
        context = {path, true};
        read_control_file(path.c_str());
        // What the reader logged, without its closing "", "End of control
        // file." and "" (nothing is logged before it).
        if (logged.size() >= 3) study.control_echo.assign(logged.begin(), logged.end() - 3);
        context.control_lines = false;
        check_statements();
        if (run.error_count != 0) fatal_error("Fatal error(s) found in control file.");
        build_variable_order();
        study.settings = settings_of_run(control);
        study.files = files_of_run(control, options.folder);
        if (!options.data) return;

        context = {study.files.data, false};
        run.data_file = open_managed_file(study.files.data.c_str(), "rt");
        if (!run.data_file) fatal_error("Error opening input data file.");
        run.cell_file = open_scratch_file(study.files.cells.c_str());
        if (!run.cell_file) fatal_error("Error opening output model files.");
        whole_keys.assign(static_cast<size_t>(run.settings.max_records) + 1, std::string());
        whole_keys_now = &whole_keys;
        run.whole_key_read = [](int16_t record, const char* key, size_t length) {
          (*whole_keys_now)[static_cast<size_t>(record)].assign(key, length);
        };
        take_in_data({.write_cell_file = true, .keep_records = true});
        whole_keys_now = nullptr;
        study.cell_file_text = scratch_file_text(run.cell_file);
        take_data(study, whole_keys);
      },
      &logged);
  whole_keys_now = nullptr;
  if (outcome.faults.empty()) outcome.value = std::move(study);
  return outcome;
}

}  // namespace study
