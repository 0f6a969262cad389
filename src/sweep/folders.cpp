// Start folders: their control file (the user's statements, then the few
// that make the start), their start file, and reading back what qum left.
#include "sweep/folders.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include <cstdio>
#include <optional>

#include "base/managed_file.h"
#include "base/printable.h"
#include "companion/whole_writes.h"
#include "console/signals.h"
#include "sweep/starts.h"

namespace fs = std::filesystem;

namespace sweep {

namespace {

// The file's bytes; `ok` false (and nothing) when it cannot be read.
std::string slurp(const fs::path& path, bool& ok) {
  std::string text;
  ok = read_file_text(path.c_str(), text);
  return text;
}

std::string slurp(const fs::path& path) {
  bool ok = false;
  return slurp(path, ok);
}

void write_file(const fs::path& path, const std::string& text) {
  if (!companion::write_file_whole(path.string(), text)) throw StudyError({"qum-sweep: cannot write " + path.string()});
}

// A control file word cannot hold a separator, a quote or a byte beyond
// ASCII, and cannot begin a comment.
bool control_word(const std::string& word) {
  if (word.empty() || word.rfind("/*", 0) == 0) return false;
  for (unsigned char c : word)
    if (c <= 32 || c >= 128 || c == ',' || c == ';' || c == '=' || c == '\'' || c == '"' || c == '`') return false;
  return true;
}

// The path from a start folder to a file, as a control file can name it.
std::string path_from_folder(const fs::path& file, const fs::path& folder, const std::string& what) {
  const fs::path relative = fs::weakly_canonical(file).lexically_relative(fs::weakly_canonical(folder));
  const std::string word = relative.string();
  if (!control_word(word))
    throw StudyError({"qum-sweep: " + file.string() + ": the " + what + "'s path from the start folders (" + word +
                      ") holds a blank, comma, semicolon, equal sign, quote or non-ASCII byte, which a control file "
                      "cannot name"});
  return word;
}

const char* start_mode_word(study::StartMode mode) {
  switch (mode) {
    case study::StartMode::Random: return "RANDOM";
    case study::StartMode::Pure1: return "PURE1";
    default: return "DEFAULT";
  }
}

int digits_of(int n) {
  int d = 1;
  while (n >= 10) n /= 10, ++d;
  return d;
}

// A seed for qum's own generator when the user's scores start at random
// without SEED: the start must repeat, and draws from the clock would not.
uint32_t score_seed(uint64_t seed, int K, int start) {
  StartGenerator generator(seed ^ 0x5343'4f52'4553ULL, K, start);  // "SCORES"
  return static_cast<uint32_t>(generator.next() % 2147483648ULL);
}

// The statements that make the start, after the user's own.
std::string added_statements(const Inputs& inputs, int K, int start, uint64_t seed, const std::string& data,
                             const std::string& gamma, Fit fit) {
  const study::Settings& s = inputs.study.settings;
  std::string text = "\n/* Added by qum-sweep: K = " + std::to_string(K) + ", start " + std::to_string(start) +
                     ", seed " + std::to_string(seed) + ", inputs " + inputs.inputs_hash + ". */\n";
  text += "INFILE " + data + (s.no_id ? " NOID" : "") + ";\n";
  if (!gamma.empty()) {
    text += "INGAMMA " + gamma + ";\n";
    if (s.scores.start != study::StartMode::File) text += std::string("INGAMMA ") + start_mode_word(s.scores.start) + ";\n";
  }
  text += "PROFILES " + std::to_string(K) + ";\n";
  text += std::string("INLAMBDA ") + START_FILE_NAME + ";\n";
  if (s.scores.start == study::StartMode::Random && !s.seed)
    text += "SEED " + std::to_string(score_seed(seed, K, start)) + ";\n";
  if (fit == Fit::Maximum) {
    text += "EM;\nACCELERATE;\n";
    if (!s.tolerance) text += std::string("TOLERANCE ") + MAXIMUM_TOLERANCE + ";\n";
    if (!s.iterations) text += "ITERATIONS " + std::to_string(MAXIMUM_ITERATIONS) + ";\n";
  }
  return text;
}

// What the start folder's control file must leave in qum's settings.
study::Settings expected_settings(const Inputs& inputs, int K, int start, uint64_t seed, const std::string& data,
                                  const std::string& gamma, Fit fit) {
  study::Settings s = inputs.study.settings;
  s.data_file = data;
  if (!gamma.empty()) s.scores.file = gamma;
  s.profiles = K;
  s.probabilities.start = study::StartMode::File;
  s.probabilities.file = START_FILE_NAME;
  if (s.scores.start == study::StartMode::Random && !s.seed) s.seed = score_seed(seed, K, start);
  if (fit == Fit::Maximum) {
    s.scores.update = s.probabilities.update = study::Update::EM;
    s.accelerate = true;
    if (!s.tolerance) s.tolerance = std::stod(MAXIMUM_TOLERANCE);
    s.relative_tolerance = *s.tolerance;
    if (!s.iterations) s.iterations = MAXIMUM_ITERATIONS;
    s.outer_iteration_limit = *s.iterations;
  }
  return s;
}

}  // namespace

Plan make_plan(const Inputs& inputs, const fs::path& dir, const std::vector<int>& ks, int starts_per_k, uint64_t seed,
               Fit fit) {
  Plan plan;
  plan.dir = fs::absolute(dir).lexically_normal();
  plan.seed = seed;
  plan.starts_per_k = starts_per_k;
  plan.ks = ks;
  plan.fit = fit;
  const int width = std::max(2, digits_of(starts_per_k));
  for (int K : ks) {
    const fs::path k_folder = plan.dir / ("k" + std::to_string(K));
    // Every start folder of a K lies as deep, so the paths are the same.
    const fs::path any_start = k_folder / "s";
    const std::string data = path_from_folder(inputs.data, any_start, "data file");
    const std::string gamma = inputs.gamma.empty() ? "" : path_from_folder(inputs.gamma, any_start, "start score file");
    for (int n = 1; n <= starts_per_k; ++n) {
      std::string number = std::to_string(n);
      number = "s" + std::string(static_cast<size_t>(std::max(0, width - static_cast<int>(number.size()))), '0') + number;
      Start start;
      start.K = K;
      start.number = n;
      start.name = std::string("k").append(std::to_string(K)).append("/").append(number);
      start.folder = k_folder / number;
      std::string text = inputs.study.control_text;
      if (!text.empty() && text.back() != '\n' && text.back() != '\r') text += '\n';
      start.control_text = text + added_statements(inputs, K, n, seed, data, gamma, fit);
      start.start_text = start_file_text(draw_start(seed, K, n, inputs.levels));
      plan.starts.push_back(std::move(start));
    }
  }
  // The added statements must be read as statements: a control file that
  // ends inside a comment or inside a statement without its ";" would take
  // them in. One start of every K is read back with qum's reader.
  std::string scratch = (fs::temp_directory_path() / "qum-sweep-check-XXXXXX").string();
  if (!mkdtemp(scratch.data())) throw StudyError({"qum-sweep: cannot make a scratch folder in " + fs::temp_directory_path().string()});
  const fs::path check = scratch;
  for (size_t i = 0; i < plan.starts.size(); i += static_cast<size_t>(starts_per_k)) {
    const Start& start = plan.starts[i];
    const fs::path control = check / inputs.control_name;
    write_file(control, start.control_text);
    const study::Outcome<study::Study> read = study::read_study(control.string(), {.folder = "", .data = false});
    const std::string data = path_from_folder(inputs.data, start.folder, "data file");
    const std::string gamma = inputs.gamma.empty() ? "" : path_from_folder(inputs.gamma, start.folder, "start score file");
    study::Settings expected = expected_settings(inputs, start.K, start.number, seed, data, gamma, fit);
    expected.control_file = control.string();
    if (!read || !(read.value->settings == expected)) {
      fs::remove_all(check);
      throw StudyError({"qum-sweep: " + inputs.control.string() +
                        ": the statements qum-sweep adds after the file's own would not be read as written "
                        "(does the file end in a statement without its \";\"?)"});
    }
  }
  fs::remove_all(check);
  return plan;
}

namespace {

std::optional<double> modified_seconds(const fs::path& path) {
  struct stat info;
  if (stat(path.c_str(), &info) != 0) return std::nullopt;
  return static_cast<double>(info.st_mtim.tv_sec) + static_cast<double>(info.st_mtim.tv_nsec) * 1e-9;
}

// `text` trimmed, on one line: its line ends and tabs become blanks.
std::string one_line(const std::string& text) {
  std::string out = study::trimmed(text);
  for (char& c : out)
    if (c == '\n' || c == '\r' || c == '\t') c = ' ';
  return out;
}

// Why a start that ran has no complete results, from what it left.
std::string failure_reason(const std::string& output, const companion::FinishedRun* run) {
  std::string reason;
  const companion::RunLog* log = run ? &run->log : nullptr;
  if (const std::optional<std::string> crash = study::crash_reason(output)) {
    reason = one_line(*crash);
  } else if (!study::trimmed(output).empty()) {
    std::string first = output.substr(0, output.find_first_of("\r\n", output.find_first_not_of(" \t\r\n")));
    reason = one_line(first);
  } else if (log && log->last_line.rfind(SIGNAL_END_LINE, 0) == 0) {
    reason = log->last_line;
  } else if (run && run->fault && run->log.closed) {
    reason = run->fault->file + ": " + run->fault->message;
  } else {
    reason = log ? "qum ended before its results were complete" : "qum wrote no log";
  }
  if (log && !log->errors.empty() && reason.find(log->errors.front()) == std::string::npos)
    reason += " " + log->errors.front();
  if (reason.size() > 200) reason = reason.substr(0, 197) + "...";
  return reason;
}

}  // namespace

StartResult read_start(const Start& start, const std::string& control_name) {
  StartResult result;
  bool control_ok = false, start_ok = false;
  const bool same_control = slurp(start.folder / control_name, control_ok) == start.control_text && control_ok;
  const bool same_start = slurp(start.folder / START_FILE_NAME, start_ok) == start.start_text && start_ok;
  // The control file names the start; a start file that cannot be read is
  // still this start's (its run fails), one with other numbers is not.
  result.intact = same_control && same_start;
  result.planned = same_control && (same_start || !fs::is_regular_file(start.folder / START_FILE_NAME));
  const fs::path output_path = start.folder / OUTPUT_FILE_NAME;
  // The start's control file as qum reads it in its folder: it names the
  // log and the result files.
  const study::Outcome<study::Study> read =
      study::read_study(control_name, {.folder = start.folder.string(), .data = false});
  const fs::path log_path = read ? fs::path(read.value->files.log) : fs::path();
  const bool has_log = read && fs::is_regular_file(log_path);
  if (read) {
    const study::Settings& s = read.value->settings;
    result.score_update = s.scores.fit ? study::update_label(s.scores.update) : HELD_UPDATE;
    result.probability_update = s.probabilities.fit ? study::update_label(s.probabilities.update) : HELD_UPDATE;
    result.accelerate = s.accelerate;
    result.tolerance = s.relative_tolerance;
    result.iteration_limit = s.outer_iteration_limit;
  }
  result.ran = has_log || fs::exists(output_path);
  if (!result.planned || !result.ran) return result;

  std::optional<companion::FinishedRun> run;
  if (has_log) run = companion::read_finished_run(*read.value);
  const std::string output = slurp(output_path);
  if (run) {
    result.outer_iterations = run->outer_iterations;
    result.end = run->end;
  }
  // Warnings on standard error (pure types that ended identical) do not
  // make a finished run less finished.
  result.finished = run && run->finished && !study::crash_reason(output);
  if (result.finished) {
    result.log_likelihood = run->log.final_log_likelihood_text;
    result.log_likelihood_value = *run->log.final_log_likelihood;
    result.probabilities = run->probabilities;
  } else {
    result.reason = failure_reason(output, run ? &*run : nullptr);
  }
  const auto begun = modified_seconds(start.folder / "scratch.tmp");
  const auto ended = has_log ? modified_seconds(log_path) : std::nullopt;
  if (begun && ended && *ended >= *begun) result.seconds = *ended - *begun;
  return result;
}

const char* fit_option(Fit fit) { return fit == Fit::Maximum ? "--fit em" : "--fit as-written"; }

std::optional<StartResult> prepare_folder(const Start& start, const std::string& control_name) {
  StartResult now = read_start(start, control_name);
  if (now.intact && now.finished) return now;
  if (!now.intact) {
    fs::remove_all(start.folder);
    fs::create_directories(start.folder);
    write_file(start.folder / START_FILE_NAME, start.start_text);
    write_file(start.folder / control_name, start.control_text);
  }
  return std::nullopt;
}

std::string shell_quote(const std::string& word) {
  std::string out = "'";
  for (char c : word) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::string qum_argument(const std::string& control_name) {
  return !control_name.empty() && control_name[0] == '-' ? "./" + control_name : control_name;
}

namespace {

// A line end (or any other control character) in a name would split its
// command, or make a tool that reads the plan a line at a time run the
// rest of the name as a command of its own.
void check_one_line(const std::string& name) {
  for (const unsigned char c : name)
    if (c < 32 || c == 127)
      throw StudyError({"qum-sweep: --plan: " + printable(name) +
                        " holds a control character, which no line of jobs.txt can hold; rename it, or run the "
                        "sweep here without --plan"});
}

}  // namespace

std::string plan_commands(const std::vector<const Start*>& starts, const fs::path& qum, const std::string& control_name) {
  check_one_line(qum.string());
  check_one_line(control_name);
  std::string text;
  for (const Start* start : starts) {
    check_one_line(start->folder.string());
    text += "cd " + shell_quote(start->folder.string()) + " && exec " + shell_quote(qum.string()) + " " +
            shell_quote(qum_argument(control_name)) + " </dev/null >" + OUTPUT_FILE_NAME + " 2>&1\n";
  }
  return text;
}

}  // namespace sweep
