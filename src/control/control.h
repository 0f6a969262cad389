// The control file: its reader, the statement checks, the variable order and
// the printed summary.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr int KEYWORD_COUNT = 18;        // entry 0 is never matched
inline constexpr int MAX_STATEMENT_ARGUMENTS = 64;
inline constexpr size_t CONTROL_FILE_LIMIT = 1048576;  // most bytes a control file may hold

// Keyword numbers, the entries of KEYWORDS (texts of at most 10 characters).
enum Keyword : int16_t {
  KW_NONE = 0,
  KW_INFILE = 1,
  KW_INLAMBDA = 2,
  KW_INGAMMA = 3,
  KW_INPUT = 4,
  KW_INTERNAL = 5,
  KW_EXTERNAL = 6,
  KW_PROFILES = 7,
  KW_RECORDS = 8,
  KW_GAMMAFIT = 9,
  KW_LAMBDAFIT = 10,
  KW_GRADIENT = 11,
  KW_SEED = 12,
  KW_MISSING = 13,
  KW_TOLERANCE = 14,
  KW_ITERATIONS = 15,
  KW_EM = 16,
  KW_ACCELERATE = 17,
};

extern const char KEYWORDS[KEYWORD_COUNT][11];

// The log line that follows the control file's echo (after an empty line).
inline constexpr const char* END_OF_CONTROL_FILE = "End of control file.";
// Indexed by StartMode; entry 1 is never printed (the file name is shown).
extern const char START_LABELS[4][80];
// Indexed by gamma_algorithm / lambda_algorithm.
extern const char ALGORITHM_LABELS[3][80];
// The label of an algorithm index; an index outside 0..2 counts as 0.
const char* algorithm_label(int16_t algorithm);

// Reads the whole control file named by the program argument into
// run.settings, echoing every line to the log.
void read_control_file(const char* argument);
// Reports what is missing or contradictory; completes model_variable_count
// and max_records.
void check_statements();
// Fills variable_order: internal variables first, then external ones, each
// group in INPUT order.
void build_variable_order();
// The control file name centred on row 1, then the summary on the log.
void print_control_summary();

// True for a byte that ends a word: a byte from 0 to 32 (the control
// characters and the blank), ',', ';', '='. Bytes 128 to 255 are part of
// words.
bool is_separator(char byte);
// Keyword number of the word (a word beginning with a keyword matches it),
// or 0.
int16_t find_keyword(const char* word);
// Clears, walking back from `last`, every byte from 0 to 32; stops at the
// first other byte.
void trim_trailing_blanks(char* line, int last);
// Removes every ' " and ` from the text, in place.
void strip_quotes(char* text);
// Copies the word whole into the slot (allocated on first use, at least 80
// bytes, replaced by a larger one when the word needs it).
void set_name_as_given(char*& slot, const char* word);
// set_name_as_given, then strips quotes: a file name from the control file.
void set_file_name(char*& slot, const char* word);
// Reads a decimal number like the C library's strtol in 32 bits: leading
// blanks, optional sign, digits up to the first other character; no digits
// give 0; a value beyond the 32-bit range is clamped to its end.
int32_t text_to_long(const char* text);
