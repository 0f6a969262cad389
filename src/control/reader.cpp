// The control file reader: cuts the file into words, collects the words of a
// statement up to its semicolon and applies it to run.settings. Lines are
// echoed to the log as they are read; comments may span lines.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/alloc.h"
#include "base/codes.h"
#include "base/managed_file.h"
#include "base/run_state.h"
#include "console/console.h"
#include "control/control.h"

const char KEYWORDS[KEYWORD_COUNT][11] = {
    "**NULL**", "INFILE",   "INLAMBDA", "INGAMMA",  "INPUT",    "INTERNAL",
    "EXTERNAL", "PROFILES", "RECORDS",  "GAMMAFIT", "LAMBDAFIT", "GRADIENT",
    "SEED",     "MISSING",  "TOLERANCE", "ITERATIONS", "EM",       "ACCELERATE",
};

namespace {

// The case label used when the data lines carry no identifier.
char recnum_label[] = "RECNUM";

char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// Whole texts equal, letter case ignored (a to z only).
bool same_word(const char* a, const char* b) {
  for (; *a && *b; ++a, ++b)
    if (upper(*a) != upper(*b)) return false;
  return *a == *b;
}

// The statement being collected; it carries across lines.
struct Statement {
  int16_t keyword = KW_NONE;
  long keyword_line = 0;  // line of the file the keyword stands in
  char* arguments[MAX_STATEMENT_ARGUMENTS] = {};
  long argument_lines[MAX_STATEMENT_ARGUMENTS] = {};
  int16_t argument_count = 0;
  bool too_many = false;  // words beyond the last slot were dropped

  void release() {
    for (int i = 0; i < argument_count; ++i) {
      release_block(arguments[i]);
      arguments[i] = nullptr;
    }
    keyword = KW_NONE;
    argument_count = 0;
    too_many = false;
  }
};

// A word the reader passes over is kept as a warning for the end of a
// completed run: the control file stays readable with notes outside
// comments, but a misspelt statement or option no longer goes unseen. After
// the first few, the rest are only counted.
constexpr size_t MAX_IGNORED_WORD_WARNINGS = 20;

void note_ignored(long line, const std::string& what) {
  RunSettings& s = run.settings;
  ++s.ignored_word_count;
  if (s.ignored_words.size() >= MAX_IGNORED_WORD_WARNINGS) return;
  s.ignored_words.push_back(format_text("Warning: %s line %ld: %s", s.control_file_name ? s.control_file_name : "",
                                        line, what.c_str()));
}

// Argument i is no option the statement knows.
void ignore_argument(const Statement& st, int i) {
  note_ignored(st.argument_lines[i],
               std::string(st.arguments[i]) + " is no option of " + KEYWORDS[st.keyword] + " and was ignored");
}

void ignore_arguments_from(const Statement& st, int first) {
  for (int i = first; i < st.argument_count; ++i) ignore_argument(st, i);
}

// Counts follow the flags, so a name given twice counts once and flags kept
// from an earlier statement are counted.
void recount_variables() {
  RunSettings& s = run.settings;
  int16_t internal = 0, external = 0;
  for (int j = 1; j <= s.input_count; ++j) {
    if (s.internal_flags[j]) ++internal;
    if (s.external_flags[j]) ++external;
  }
  s.internal_count = internal;
  s.external_count = external;
}

void apply_start(const Statement& st, int16_t& start, char*& file_name, int16_t& fit) {
  char* const* args = st.arguments;
  const int count = st.argument_count;
  if (count == 0) return;
  if (same_word(args[0], "RANDOM")) {
    start = START_RANDOM;
  } else if (same_word(args[0], "DEFAULT")) {
    start = START_DEFAULT;
  } else if (same_word(args[0], "PURE1")) {
    start = START_PURE1;
  } else {
    set_file_name(file_name, args[0]);
    start = START_FILE;
  }
  for (int i = 1; i < count; ++i) {
    if (same_word(args[i], "NOFIT"))
      fit = 0;
    else
      ignore_argument(st, i);
  }
}

void apply_input(char* const* args, int count) {
  RunSettings& s = run.settings;
  if (!s.no_id && count == 0) return;  // no case label to take
  if (s.case_label != recnum_label) release_block(s.case_label);
  for (int j = 1; j <= s.input_count; ++j) {
    release_block(s.variable_names[j]);
    s.variable_names[j] = nullptr;
  }
  int first = 0;
  if (s.no_id) {
    s.case_label = recnum_label;
  } else {
    s.case_label = guarded_copy(args[0], std::strlen(args[0]));
    first = 1;
  }
  s.variable_names[0] = s.case_label;
  s.input_count = static_cast<int16_t>(count - first);
  for (int j = 1; j <= s.input_count; ++j)
    s.variable_names[j] = guarded_copy(args[first + j - 1], std::strlen(args[first + j - 1]));
  // A name given twice would leave its second column out of every list, as
  // the first one is found first. Each such name is reported once.
  for (int j = 2; j <= s.input_count; ++j) {
    int first_seen = 0;
    for (int i = 1; i < j && !first_seen; ++i)
      if (same_word(s.variable_names[i], s.variable_names[j])) first_seen = i;
    if (!first_seen) continue;
    bool reported = false;
    for (int i = first_seen + 1; i < j && !reported; ++i)
      reported = same_word(s.variable_names[i], s.variable_names[j]);
    if (reported) continue;
    format_message("INPUT statement names %s twice.", s.variable_names[j]);
    note_error(run.message_buffer);
  }
  for (int j = 1; j < VARIABLE_SLOTS; ++j) {
    s.internal_flags[j] = 0;
    s.external_flags[j] = 0;
  }
  recount_variables();
}

void apply_variable_list(char* const* args, int count, uint8_t* flags, const char* message) {
  RunSettings& s = run.settings;
  for (int i = 0; i < count; ++i) {
    int found = 0;
    for (int j = 1; j <= s.input_count && !found; ++j)
      if (same_word(s.variable_names[j], args[i])) found = j;
    if (found) {
      flags[found] = 1;
    } else {
      format_message(message, args[i]);
      note_error(run.message_buffer);
    }
  }
  recount_variables();
}

// The number a control-file word starts with: blanks, an optional sign and
// digits (anything after them is ignored). The magnitude stops growing
// past 2^32, beyond every limit the statements apply.
struct LeadingNumber {
  bool negative = false;
  bool has_digits = false;
  int64_t magnitude = 0;
};

LeadingNumber leading_number(const char* text) {
  LeadingNumber n;
  const char* p = text;
  while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
  if (*p == '+' || *p == '-') n.negative = *p++ == '-';
  for (; *p >= '0' && *p <= '9'; ++p) {
    n.has_digits = true;
    n.magnitude = std::min<int64_t>(n.magnitude * 10 + (*p - '0'), int64_t{1} << 32);
  }
  return n;
}

// SEED's number must have digits and lie in 0..2147483647: unlike
// text_to_long, which clamps, a value beyond the end must not pass as
// 2147483647.
bool read_seed(const char* text, uint32_t& out) {
  const LeadingNumber n = leading_number(text);
  if (!n.has_digits || n.magnitude > 2147483647 || (n.negative && n.magnitude != 0)) return false;
  out = static_cast<uint32_t>(n.magnitude);
  return true;
}

// MISSING's codes replace any earlier ones; no argument stands for -1, the
// value of an empty field, NA, "." and a line too short. An argument that is
// no code leaves no code missing and is reported by the checks.
void apply_missing(char* const* args, int count) {
  RunSettings& s = run.settings;
  uint8_t flags[256] = {};
  bool valid = true;
  if (count == 0) flags[-1 + 128] = 1;
  for (int i = 0; i < count; ++i) {
    int16_t code = 0;
    if (text_code(args[i], std::strlen(args[i]), code))
      flags[code + 128] = 1;
    else
      valid = false;
  }
  s.missing_invalid = valid ? 0 : 1;
  s.missing_given = valid ? 1 : 0;
  s.missing_count = 0;
  for (int code = -128; code <= 127; ++code) {
    s.missing_code_flags[code + 128] = valid ? flags[code + 128] : 0;
    if (s.missing_code_flags[code + 128]) s.missing_codes[s.missing_count++] = static_cast<int16_t>(code);
  }
}

// TOLERANCE's number is the whole word as strtod reads it (its hexadecimal
// form too), from 1e-15 to 0.1; inf and nan lie outside.
bool read_tolerance(const char* text, double& out) {
  char* end = nullptr;
  const double value = std::strtod(text, &end);
  if (end == text || *end != '\0' || !(value >= 1e-15 && value <= 0.1)) return false;
  out = value;
  return true;
}

// ITERATIONS reads its leading number as the other counts do, but a value
// that would have to be clamped is invalid, not the end of the range.
bool read_iterations(const char* text, int16_t& out) {
  const LeadingNumber n = leading_number(text);
  if (!n.has_digits || n.negative || n.magnitude < 1 || n.magnitude > 32767) return false;
  out = static_cast<int16_t>(n.magnitude);
  return true;
}

// A statement whose value is read and checked: given with the value, or
// invalid with none; a later statement of its kind replaces an earlier one,
// valid or not.
template <typename T>
void apply_checked_value(char* const* args, int count, bool (*read)(const char*, T&), uint8_t& given, T& value,
                         uint8_t& invalid) {
  if (count == 0) return;
  T read_value{};
  const bool valid = read(args[0], read_value);
  given = valid ? 1 : 0;
  value = valid ? read_value : T{};
  invalid = valid ? 0 : 1;
}

// GAMMAFIT and LAMBDAFIT: GRADIENT or EM selects that update; any other
// argument changes nothing.
void apply_algorithm(const Statement& st, int16_t& algorithm) {
  if (st.argument_count == 0) return;
  if (same_word(st.arguments[0], "GRADIENT"))
    algorithm = 1;
  else if (same_word(st.arguments[0], "EM"))
    algorithm = 2;
  else
    ignore_argument(st, 0);
  ignore_arguments_from(st, 1);
}

void apply_statement(Statement& st) {
  RunSettings& s = run.settings;
  if (st.too_many) {
    format_message("%s statement has more than 64 arguments.", KEYWORDS[st.keyword]);
    note_error(run.message_buffer);
  }
  char* const* args = st.arguments;
  const int count = st.argument_count;
  switch (st.keyword) {
    case KW_INFILE:
      if (count == 0) break;
      set_file_name(s.data_file_name, args[0]);
      for (int i = 1; i < count; ++i) {
        if (same_word(args[i], "NOID"))
          s.no_id = 1;
        else
          ignore_argument(st, i);
      }
      break;
    case KW_INLAMBDA:
      apply_start(st, s.lambda_start, s.lambda_file_name, s.fit_lambda);
      break;
    case KW_INGAMMA:
      apply_start(st, s.gamma_start, s.gamma_file_name, s.fit_gamma);
      break;
    case KW_INPUT:
      apply_input(args, count);
      break;
    case KW_INTERNAL:
      apply_variable_list(args, count, s.internal_flags, "INTERNAL variable %s not found.");
      break;
    case KW_EXTERNAL:
      apply_variable_list(args, count, s.external_flags, "EXTERNAL variable %s not found.");
      break;
    case KW_PROFILES: {
      if (count == 0) break;
      // Outside 1..32767 the value would wrap; 0 makes the checks report it.
      int32_t value = text_to_long(args[0]);
      s.profiles = (value >= 1 && value <= 32767) ? static_cast<int16_t>(value) : int16_t{0};
      ignore_arguments_from(st, 1);
      break;
    }
    case KW_RECORDS: {
      if (count == 0) break;
      int32_t value = text_to_long(args[0]);
      // The allocator's blocks hold the tables of at most 16249 records.
      const bool valid = value >= 0 && value <= 16249;
      s.max_records = valid ? static_cast<int16_t>(value) : int16_t{0};
      s.records_invalid = valid ? 0 : 1;
      ignore_arguments_from(st, 1);
      break;
    }
    case KW_SEED:
      apply_checked_value(args, count, read_seed, s.seed_given, s.seed, s.seed_invalid);
      ignore_arguments_from(st, 1);
      break;
    case KW_MISSING:
      apply_missing(args, count);
      break;
    case KW_TOLERANCE:
      apply_checked_value(args, count, read_tolerance, s.tolerance_given, s.tolerance, s.tolerance_invalid);
      ignore_arguments_from(st, 1);
      break;
    case KW_ITERATIONS:
      apply_checked_value(args, count, read_iterations, s.iterations_given, s.iterations, s.iterations_invalid);
      ignore_arguments_from(st, 1);
      break;
    case KW_GAMMAFIT:
      apply_algorithm(st, s.gamma_algorithm);
      break;
    case KW_LAMBDAFIT:
      apply_algorithm(st, s.lambda_algorithm);
      break;
    case KW_GRADIENT:
      s.gamma_algorithm = 1;
      s.lambda_algorithm = 1;
      ignore_arguments_from(st, 0);
      break;
    case KW_EM:
      s.gamma_algorithm = 2;
      s.lambda_algorithm = 2;
      ignore_arguments_from(st, 0);
      break;
    case KW_ACCELERATE:
      s.accelerate = 1;
      ignore_arguments_from(st, 0);
      break;
    default:
      break;
  }
}

// One word of the line: a keyword lookup while no statement is open,
// otherwise the statement's next argument.
void take_word(Statement& st, long line, const char* start, size_t length) {
  if (st.keyword == KW_NONE) {
    char* word = guarded_copy(start, length);
    st.keyword = find_keyword(word);
    st.keyword_line = line;
    if (st.keyword == KW_NONE) note_ignored(line, std::string(word) + " is no statement and was ignored");
    release_block(word);
  } else if (st.argument_count < MAX_STATEMENT_ARGUMENTS) {
    st.argument_lines[st.argument_count] = line;
    st.arguments[st.argument_count++] = guarded_copy(start, length);
  } else {
    st.too_many = true;
  }
}

// Scans one trimmed line (number `line` of the file) up to and including its
// terminating zero byte.
void scan_line(const char* line, long line_number, Statement& st, bool& in_comment) {
  const size_t length = std::strlen(line);
  size_t i = 0;
  while (i <= length) {
    // Outside a comment, "/*" opens one; inside, only "*/" is looked for.
    if (!in_comment && line[i] == '/' && line[i + 1] == '*') {
      in_comment = true;
      i += 2;
      continue;
    }
    if (in_comment) {
      if (line[i] == '*' && line[i + 1] == '/') {
        in_comment = false;
        i += 2;
      } else {
        ++i;
      }
      continue;  // a comment may follow right after another one
    }
    if (!is_separator(line[i])) {
      size_t end = i;
      while (!is_separator(line[end])) ++end;
      take_word(st, line_number, line + i, end - i);
      i = end;  // the separator that ended the word is examined next
      continue;
    }
    if (line[i] == ';') {
      if (st.keyword != KW_NONE) apply_statement(st);
      st.release();
    }
    ++i;
  }
}

}  // namespace

bool is_separator(char byte) {
  // Bytes 128 to 255 belong to words, so that a name written in UTF-8 or
  // in Latin-1, such as Größe, is one word.
  const auto value = static_cast<unsigned char>(byte);
  return value <= 32 || byte == ',' || byte == ';' || byte == '=';
}

int16_t find_keyword(const char* word) {
  for (int16_t k = 1; k < KEYWORD_COUNT; ++k) {
    const char* key = KEYWORDS[k];
    size_t n = 0;
    while (key[n] && upper(word[n]) == key[n]) ++n;
    if (key[n] == '\0') return k;
  }
  return KW_NONE;
}

void trim_trailing_blanks(char* line, int last) {
  for (int i = last; i >= 0 && static_cast<unsigned char>(line[i]) <= 32; --i) line[i] = '\0';
}

void strip_quotes(char* text) {
  char* out = text;
  for (const char* in = text; *in; ++in)
    if (*in != '\'' && *in != '"' && *in != '`') *out++ = *in;
  *out = '\0';
}

void set_name_as_given(char*& slot, const char* word) {
  // Names are kept whole: a cut name would read or write the wrong file.
  const size_t length = std::strlen(word);
  if (slot && length + 1 > 80) {
    release_block(slot);
    slot = nullptr;
  }
  if (!slot) {
    slot = static_cast<char*>(guarded_alloc(length + 1 > 80 ? length + 1 : 80));
  } else {
    std::memset(slot, 0, 80);
  }
  std::memcpy(slot, word, length + 1);
}

void set_file_name(char*& slot, const char* word) {
  set_name_as_given(slot, word);
  strip_quotes(slot);
}

int32_t text_to_long(const char* text) {
  const LeadingNumber n = leading_number(text);
  const int64_t value = std::min<int64_t>(n.magnitude, n.negative ? 2147483648LL : 2147483647LL);
  return static_cast<int32_t>(n.negative ? -value : value);
}

void read_control_file(const char* argument) {
  RunSettings& s = run.settings;
  progress_line("reading control file..");
  // The argument names the file as the shell gave it: a quote in it is part
  // of the name.
  set_name_as_given(s.control_file_name, argument);
  run.control_file = open_managed_file(s.control_file_name, "rt");
  if (!run.control_file) open_failed(s.control_file_name, "Error opening control file.");

  // Lines are read whole, so a word or a name is never split; the limit on
  // the whole file keeps an endless input (a device) from filling the disk
  // with its echo.
  std::string line;
  size_t left = CONTROL_FILE_LIMIT;
  Statement statement;
  bool in_comment = false;
  long line_number = 0;
  while (!run.control_file->at_end) {
    size_t taken = 0;
    const LineRead got = read_whole_line(run.control_file, line, left, &taken);
    if (got == LineRead::End) {
      run.control_file->at_end = 1;
      break;
    }
    if (got == LineRead::TooLong || taken > left) fatal_error("Control file is longer than 1048576 bytes.");
    left -= taken;
    if (!line.empty()) trim_trailing_blanks(line.data(), static_cast<int>(line.size() - 1));
    run.control_file->line_count = static_cast<int16_t>(run.control_file->line_count + 1);
    ++line_number;
    log_line(line.c_str());
    scan_line(line.c_str(), line_number, statement, in_comment);
  }
  log_line("");
  log_line(END_OF_CONTROL_FILE);
  log_line("");

  // A statement without its ";" is dropped.
  if (statement.keyword != KW_NONE)
    note_ignored(statement.keyword_line, std::string(KEYWORDS[statement.keyword]) + " has no \";\" and was ignored");
  statement.release();
  s.model_variable_count = static_cast<int16_t>(s.internal_count + s.external_count);
}
