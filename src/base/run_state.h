// The one process-wide record of a run. Every stage reads and fills it by
// field name; nothing is passed between stages any other way. Fields are
// grouped the way the source folders group the stages that fill them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct ManagedTextFile;

// How a parameter set starts (INLAMBDA / INGAMMA).
enum StartMode : int16_t {
  START_DEFAULT = 0,  // equal values
  START_FILE = 1,     // read from a start file
  START_RANDOM = 2,   // raw draws of the C library generator, normalised
  START_PURE1 = 3,    // pure type 1 takes the lowest code of every variable
};

// Fixed numeric constants of the model and the fitting loops.
// Outer iterations after which the fit stops unconverged (without ITERATIONS).
inline constexpr int16_t MAX_OUTER_ITERATIONS = 500;
// Inner iterations of one update: a fixed-point update stops at this count;
// a gradient update goes on past it only while each iteration still gains
// at least SLOW_GAIN.
inline constexpr int16_t MAX_INNER_ITERATIONS = 25;
// The one small number of the model, in its several roles: a probability
// or score below it counts as 0 (a row normalisation zeroes such an entry, a
// row summing below it becomes uniform, a kernel skips an answer whose
// probability is below it and a logarithm takes it in place of a smaller
// argument); a gradient whose squares sum to at most it has vanished; a line
// search's gain must exceed it to count; a log-likelihood whose magnitude
// is at most it is taken as 0 (every answer certain), so no relative change
// divides by it.
inline constexpr double EPSILON = 1e-20;
// The line search of a gradient update: the first step, its divisor after a
// trial that does not gain, the most trials, and the step below which it
// stops.
inline constexpr double INITIAL_STEP = 1.0;
inline constexpr double STEP_DIVISOR = 2.0;
inline constexpr int16_t MAX_HALVINGS = 25;
inline constexpr double MIN_STEP = 1e-20;
// The relative change of the log-likelihood below which an update and the
// outer loop stop (without TOLERANCE).
inline constexpr double REL_TOLERANCE = 1e-5;
// Past MAX_INNER_ITERATIONS a gradient update stops at the first iteration
// whose relative gain is below this: slow progress is not worth more
// iterations of one update.
inline constexpr double SLOW_GAIN = 5e-4;
// A probability at or above this (or NaN) adds nothing to a log-likelihood.
inline constexpr double LOG_CEILING = 1e30;

inline constexpr int VARIABLE_SLOTS = 101;  // variable tables hold entries 0..100
inline constexpr int MESSAGE_BUFFER_SIZE = 255;
inline constexpr int SCREEN_SAVE_SIZE = 4000;  // 80 x 25 x (character, attribute)

// A text of the settings that may not be set yet (a null name) as text.
inline const char* text_or_empty(const char* text) { return text ? text : ""; }

// What the control file sets, completed by the statement checks and the
// variable order.
// Every field is filled by the control reader (read_control_file), from the
// statements, unless its comment names another stage.
struct RunSettings {
  char* control_file_name = nullptr;  // the argument as given
  char* data_file_name = nullptr;     // INFILE; null: INFILE missing
  uint8_t no_id = 0;                  // INFILE ... NOID
  char* lambda_file_name = nullptr;   // INLAMBDA <file>
  char* gamma_file_name = nullptr;    // INGAMMA <file>
  int16_t lambda_start = START_DEFAULT;  // StartMode of the probabilities
  int16_t gamma_start = START_DEFAULT;   // StartMode of the scores
  int16_t fit_lambda = 1;             // cleared by INLAMBDA ... NOFIT
  int16_t fit_gamma = 1;              // cleared by INGAMMA ... NOFIT
  int16_t gamma_algorithm = 0;        // 0 fixed point, 1 gradient, 2 EM
  int16_t lambda_algorithm = 0;       // 0 fixed point, 1 gradient, 2 EM
  int16_t profiles = 0;               // K
  int16_t max_records = 0;            // RECORDS; check_statements sets 4001 when still 0
  uint8_t records_invalid = 0;        // last RECORDS value did not fit 0..16249
  uint8_t seed_given = 0;             // SEED: RANDOM starts draw from `seed`, not the clock
  uint32_t seed = 0;                  // SEED value, 0..2147483647
  uint8_t seed_invalid = 0;           // last SEED value had no digits or did not fit
  uint8_t missing_given = 0;          // MISSING: the listed codes are missing answers, not levels
  uint8_t missing_invalid = 0;        // last MISSING statement had an argument that is no code
  int16_t missing_count = 0;          // codes in missing_codes
  int16_t missing_codes[256] = {};    // the MISSING codes, ascending, each once
  uint8_t missing_code_flags[256] = {};  // [code + 128]: 1 for a MISSING code (all 0 without MISSING)
  uint8_t tolerance_given = 0;        // TOLERANCE: relative changes are tested against `tolerance`
  double tolerance = 0.0;             // TOLERANCE value, 1e-15..0.1 (else REL_TOLERANCE)
  uint8_t tolerance_invalid = 0;      // last TOLERANCE value was no number or out of range
  uint8_t iterations_given = 0;       // ITERATIONS: the outer loop stops after `iterations`
  int16_t iterations = 0;             // ITERATIONS value, 1..32767 (else MAX_OUTER_ITERATIONS)
  uint8_t iterations_invalid = 0;     // last ITERATIONS value had no digits or did not fit
  uint8_t accelerate = 0;             // ACCELERATE: SQUAREM extrapolation of the EM outer iterations
  int16_t input_count = 0;            // INPUT variables, case identifier not counted
  char* case_label = nullptr;         // INPUT's first word, or "RECNUM" with NOID
  char* variable_names[VARIABLE_SLOTS] = {};  // 1..input_count; 0 is case_label
  uint8_t internal_flags[VARIABLE_SLOTS] = {};  // 1..input_count: named by INTERNAL
  uint8_t external_flags[VARIABLE_SLOTS] = {};  // 1..input_count: named by EXTERNAL
  int16_t internal_count = 0;         // J
  int16_t external_count = 0;
  int16_t model_variable_count = 0;   // M = internal_count + external_count (again by check_statements)
  uint8_t variable_order[VARIABLE_SLOTS] = {};  // build_variable_order: model variable j -> INPUT variable
  // Control reader: the first words it passed over (no statement, or no
  // option of their statement), each as its end-of-run warning, and how many
  // there were in all.
  std::vector<std::string> ignored_words;
  long ignored_word_count = 0;
};

// One framed window of the screen; coordinates are screen columns 1..80 and
// rows 1..25, the cursor is relative to the inside.
struct ScreenWindow {
  int16_t cursor_column = 1;
  int16_t cursor_row = 1;
  int16_t left = 0, top = 0, right = 0, bottom = 0;
  int16_t clear_attribute = 0;
  int16_t text_attribute = 0;
  int16_t frame_attribute = 0;
};

enum WindowIndex : int16_t { LOG_WINDOW = 0, PROGRESS_WINDOW = 1, QUESTION_WINDOW = 2 };

struct RunState {
  // -- settings ------------------------------------------------------------
  RunSettings settings;

  // -- fixed values --------------------------------------------------------
  const char* title = "QUM 3.4 (Aug 92)";
  int16_t key_length = 10;

  // -- files ---------------------------------------------------------------
  ManagedTextFile* log_file = nullptr;        // console: "wt"
  ManagedTextFile* control_file = nullptr;    // control reader: "rt"
  ManagedTextFile* data_file = nullptr;       // intake: "rt"; line_count = records read
  ManagedTextFile* scratch_file = nullptr;    // intake: "scratch.tmp", never written
  ManagedTextFile* lambda_in_file = nullptr;  // intake, when INLAMBDA names a file
  ManagedTextFile* gamma_in_file = nullptr;   // intake, when INGAMMA names a file
  ManagedTextFile* cell_file = nullptr;       // intake: ".cel"
  ManagedTextFile* gamma_out_file = nullptr;  // intake opens, model writes: ".gam"
  ManagedTextFile* lambda_out_file = nullptr; // intake opens, model writes: ".lam"
  char* log_file_name = nullptr;              // console: argument to its name part's first dot, + ".log"
  char* control_name_copy = nullptr;          // intake: copy the output names come from
  char* output_base_name = nullptr;           // intake: the control file's name part without extension
  char* cell_file_name = nullptr;             // intake
  char* gamma_out_name = nullptr;             // intake
  char* lambda_out_name = nullptr;            // intake

  // -- console -------------------------------------------------------------
  char* open_failure = nullptr;               // open_failed: "qum: cannot open NAME: reason"
  ScreenWindow windows[3];                    // setup_screen; the windows' cursors move with their lines
  int16_t current_window = 0;                 // select_window
  int16_t error_count = 0;                    // note_error: the "Error:" lines logged so far
  char message_buffer[MESSAGE_BUFFER_SIZE] = {};  // format_message, for any stage's next line
  uint8_t cancel_confirmed = 0;               // the cancel question (poll_cancel): the user said y
  int16_t activity_phase = 0;                 // show_activity: the spinner's next mark
  uint8_t* saved_screen = nullptr;            // the cancel question: the screen under it, while shown
  int32_t lowest_free_memory = 2147483647;    // the allocator: smallest free memory after any request

  // -- end of run (driver) -------------------------------------------------
  double started_seconds = 0.0;      // run sequence (note_run_start): monotonic clock at the start
  int16_t records_read = 0;          // data file reader: records read, kept once the data file is closed

  // -- record store (intake) -------------------------------------------------
  // allocate_record_store makes them, the data file reader fills keys and
  // codes, the sort moves them, pack_records fills the cells and
  // release_record_store gives them back (record_cells stays for a file
  // start of the scores).
  char** record_keys = nullptr;      // [0..max_records], key_length + 1 bytes each
  int8_t** record_codes = nullptr;   // [0..max_records][0..M]
  int16_t* record_cells = nullptr;   // [0..max_records]: each record's cell
  int16_t* record_numbers = nullptr; // intake, only when it keeps the records: [1..n] each sorted record's number in data order
  uint8_t more_lines_follow = 0;     // reader: stopped at max_records with a record still unread
  int32_t cut_key_sharing = 0;       // reader: records whose cut key a record with another whole key has too
  // Set by the study reader of the companions: the data file reader tells it
  // every record's key as the line holds it, whole (the store keeps
  // key_length characters of it).
  void (*whole_key_read)(int16_t record, const char* key, size_t length) = nullptr;

  // -- pattern table (intake) ------------------------------------------------
  // allocate_pattern_table makes them, pack_records fills them,
  // trim_pattern_table releases the rows above cell_count.
  int8_t** cell_codes = nullptr;     // [0..max_records][0..M]
  float* cell_weights = nullptr;     // [0..max_records]: records per cell
  int16_t cell_count = 0;            // C

  // -- level table (tabulate) --------------------------------------------------
  int16_t* level_min = nullptr;      // compute_level_ranges: [0..M] the code of level 1
  int16_t* level_count = nullptr;    // compute_level_ranges: [0..M] L(j)
  float** level_weights = nullptr;   // compute_level_ranges makes, count_levels fills: [0..M][0..L(j)]
  float total_weight = 0.0f;         // count_levels: the records counted
  float* missing_weights = nullptr;  // count_levels, only with MISSING: [0..M] records whose answer is missing
  int16_t* cell_answered = nullptr;  // count_levels, only with MISSING: [0..C] internal variables the cell answers

  // -- model -------------------------------------------------------------------
  // allocate_model makes them with their start values; the start file
  // readers replace those of a file start; the updates change them.
  int16_t maxlevels = 0;             // the most levels of any model variable
  float** gamma = nullptr;           // [1..C][1..K] the scores
  float*** lambda = nullptr;         // [1..K][1..J][1..L(j)] the probabilities, rows of maxlevels + 1
  int16_t** lambda_fit = nullptr;    // [1..K][1..J]: 0 for a row held at its start (read_start_lambda)
  float*** lambda_backup = nullptr;  // the probability updates: the rows before a step, to go back to
  float*** lambda_accum = nullptr;   // the probability updates: the new rows being formed
  float*** lambda_gradient = nullptr;  // gradient_P, only with LAMBDAFIT GRADIENT
  uint8_t*** lambda_active = nullptr;  // gradient_P: the entries the step may move, only with LAMBDAFIT GRADIENT

  // -- fitting -------------------------------------------------------------------
  float log_likelihood = 0.0f;        // fitting (store_log_likelihood): the last one computed
  double log_likelihood_exact = 0.0;  // fitting: the double log_likelihood was rounded from
  int16_t outer_iteration = 0;        // the outer loop: outer iterations done
  int16_t inner_iteration = 0;        // the update at work: its own count, for its report line
};

extern RunState run;

// True when the code stands for a missing answer (never without MISSING).
inline bool is_missing_code(int code) { return run.settings.missing_code_flags[code + 128] != 0; }
// The internal variables cell c answers (all of them without MISSING).
inline int answered_variables(int c) {
  return run.settings.missing_given ? run.cell_answered[c] : run.settings.internal_count;
}

// Puts `run` back to its start values (the tests run many runs in one process;
// blocks still held stay reachable through the allocator's own list).
void reset_run_state();

// Closes every file the run state holds, releases every block and resets the
// state: for tests and benchmarks that run many runs in one process.
void discard_run_state();
