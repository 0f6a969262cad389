// The front door to qum's core for programs that reuse it (qum-sweep,
// qum-report, tests, fuzz targets, benchmarks): a study, that is a control
// file and its data, read by qum's own stages into a plain value, with every
// fault coming back as data instead of ending the process.
//
// A read runs the very stages a run of qum runs (the control file reader,
// the statement checks, the variable order and the intake in its one
// order), so what it gives is what a run of the same control file in the
// same folder sees: the same settings, records, cells and cell file, byte
// for byte. It writes no file: the log and the cell file the stages write go
// to scratch files with no name on disk.
//
// Numbering: everything here counts from 0 (cells[0] is qum's cell 1) except
// the numbers qum itself prints, which are named as such (Record::cell,
// Fault::line).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace study {

// -- settings -------------------------------------------------------------------

// How a parameter set starts (INLAMBDA / INGAMMA).
enum class StartMode {
  Default,  // equal values
  File,     // read from the start file the statement names
  Random,   // draws of the C library generator (seeded by SEED, else the clock)
  Pure1,    // pure type 1 takes the lowest code of every variable
};

// Which update fits a parameter set (GAMMAFIT / LAMBDAFIT / GRADIENT / EM).
enum class Update {
  FixedPoint,  // the fixed-point update, qum's default ("Morvath 1974"; fit_G_0, fit_P_0)
  Gradient,    // the gradient update with a line search (fit_G_1, fit_P_1)
  EM,          // the EM update (fit_G_2, fit_P_2)
};

// The labels qum's log gives them ("Default (equal values)", ..., "Morvath
// 1974", "Gradient", "EM"); a file start has no label (the log names the file).
const char* start_label(StartMode mode);
const char* update_label(Update update);

struct ParameterSetting {
  StartMode start = StartMode::Default;
  std::string file;  // the start file as the statement names it; kept when a later
                     // statement chose a start mode (qum still opens the file then)
  bool fit = true;   // false after NOFIT
  Update update = Update::FixedPoint;
  bool operator==(const ParameterSetting&) const = default;
};

// What the statements of a control file leave, after qum's checks.
struct Settings {
  std::string control_file;          // the control file as the read was given it
  std::string data_file;             // INFILE as written (quotes removed)
  bool no_id = false;                // INFILE ... NOID: lines carry no key
  std::string case_label;            // INPUT's first word, or "RECNUM" with NOID
  std::vector<std::string> inputs;   // the INPUT variables in data column order
  std::vector<std::string> internal; // INTERNAL variables, in INPUT order (the model's order)
  std::vector<std::string> external; // EXTERNAL variables, in INPUT order
  ParameterSetting scores;           // INGAMMA, GAMMAFIT
  ParameterSetting probabilities;    // INLAMBDA, LAMBDAFIT
  int profiles = 0;                  // K, the number of pure types
  int max_records = 0;               // RECORDS, 4001 without the statement
  std::optional<uint32_t> seed;      // SEED: RANDOM starts draw from it, not the clock
  std::optional<double> tolerance;   // TOLERANCE: the relative change at which the fit stops
  std::optional<int> iterations;     // ITERATIONS: the most outer iterations
  bool accelerate = false;           // ACCELERATE: SQUAREM steps over the EM outer iterations
  std::vector<int> missing_codes;    // MISSING: the codes that are missing answers, ascending;
                                     // empty without MISSING (every code is then a level)
  int outer_iteration_limit = 0;     // outer iterations after which the fit stops unconverged
                                     // (ITERATIONS, else qum's fixed limit)
  double relative_tolerance = 0.0;   // the relative change at which the fit stops
                                     // (TOLERANCE, else qum's fixed 1e-5)
  bool operator==(const Settings&) const = default;
};

// -- files ------------------------------------------------------------------------

// The files of a run of the study, each as a path the caller can open (the
// read's folder put before a relative name), named by qum's own rules.
struct Files {
  std::string control;        // the control file
  std::string log;            // the log: the name part up to its first ".", lower-cased, + ".log"
  std::string data;           // INFILE's file
  std::string score_start;    // INGAMMA's file, empty when none is named
  std::string probability_start;  // INLAMBDA's file, empty when none is named
  std::string name;           // the result files' base name (no folder, no extension)
  std::string stem;           // folder + base name: stem + ".gam" is the score file
  std::string cells;          // stem + ".cel"
  std::string scores;         // stem + ".gam"
  std::string probabilities;  // stem + ".lam"
};

// -- data ---------------------------------------------------------------------------

struct Variable {
  std::string name;
  int input = 0;                      // its INPUT column, from 1
  bool internal = true;               // internal (in the model) or external (patterns and tables only)
  int level_min = 0;                  // the code of level 1
  std::vector<double> level_weights;  // records at each level, levels 1..L as [0..L-1]
  double missing_weight = 0.0;        // records whose answer is missing (MISSING), at no level
  int levels() const { return static_cast<int>(level_weights.size()); }
};

struct Record {
  std::string key;          // the key as the data line holds it, whole (the cell file keeps
                            // its first 10 characters); with NOID the record number
  int cell = 0;             // qum's cell number, from 1, as the cell file gives it
  std::vector<int> codes;   // one per model variable (Study::variables), -1 for a missing value
};

struct Cell {
  std::vector<int> codes;   // one per model variable
  double weight = 0.0;      // the number of records with this pattern (qum's frequency)
};

struct Study {
  Settings settings;
  Files files;
  std::string control_text;                // the control file's bytes
  std::vector<std::string> control_echo;   // what a run logs while it reads the control file:
                                           // its lines as echoed (and any warning among them),
                                           // up to the "End of control file." that follows
  bool has_data = false;                   // false after a read of the settings only
  std::vector<Variable> variables;         // the model variables: internal ones first, as qum orders them
  int internal_count = 0;                  // J: variables[0..J-1] are internal
  std::vector<Record> records;             // in data file order
  std::vector<Cell> cells;                 // qum's cell c is cells[c - 1], in qum's sorted order
  double total_weight = 0.0;               // the records counted in the tables
  bool more_records_follow = false;        // the data file holds records past RECORDS
  std::string cell_file_text;              // what a run writes into the cell file, CR LF line ends
};

// True when `code` is one of the study's MISSING codes (never without MISSING).
bool is_missing(const Settings& settings, int code);

// The free probabilities of one pure type: over the internal variables, the
// levels that at least one record answers, less one per variable (a row sums
// to 1, and a level no record has is fitted to 0, no free parameter). A
// sweep counts K times this, with or without MISSING.
long long observed_free_levels(const Study& study);

// -- faults ---------------------------------------------------------------------------

// One fault of the study, as qum reports it: the file it concerns, the
// control file line being read when it was found (0 when none applies),
// and qum's own message without its "Error: " ("INTERNAL variable Q9 not
// found.", "Fatal error(s) found in control file.").
struct Fault {
  std::string file;
  int line = 0;
  std::string message;
  // "study.ctl:7: INTERNAL variable Q9 not found." ("file: message" without a line).
  std::string text() const;
};

// A value, or the faults that kept it from being made (then at least one).
template <typename T>
struct Outcome {
  std::optional<T> value;
  std::vector<Fault> faults;
  explicit operator bool() const { return value.has_value(); }
};

// -- reading ------------------------------------------------------------------------------

struct ReadOptions {
  // The folder qum runs in: the control file is named from inside it, and so
  // are the data and start files (a sweep's start folder). Empty: the
  // working directory.
  std::string folder;
  // False: the control file only (settings, files, control text and echo); no data is read.
  bool data = true;
};

// Reads the control file `control` and, unless told not to, its data, as a
// run of qum on `control` in the options' folder would. The faults are every
// "Error:" line qum would log (with the control file line it was reading)
// and the message of qum's fatal end, if any, in order.
Outcome<Study> read_study(const std::string& control, const ReadOptions& options = {});

// -- the protected call ----------------------------------------------------------------------

// What the stages run by call_stages are about, for the faults they report.
struct StageContext {
  std::string file;            // the file the faults concern
  bool control_lines = false;  // faults carry the control file line being read
};

// Runs qum's stages inside this process: from a fresh run state, with a
// display that shows nothing, the log going to a scratch file and a fatal
// end coming back here instead of ending the process. Whatever happens in
// `stages` (a fatal end, an exception, a normal return), the display and the
// exit mode are put back as they were and the run state is fresh again when
// this returns or throws; an exception other than a fatal end is passed on.
// `stages` may change `context` as it goes; `logged`, when given, receives
// every line logged. Returns the faults, empty when the stages ran through
// without an "Error:" line.
std::vector<Fault> call_stages(const std::function<void(StageContext& context)>& stages,
                               std::vector<std::string>* logged = nullptr);

// -- qum's crash report ---------------------------------------------------------------------

// `text` without the blanks, tabs and line ends around it.
std::string trimmed(const std::string& text);

// The reason of the crash report that qum printed in `printed` (a start's
// standard output, say), up to the report's closing empty line, trimmed, if
// `printed` holds one.
std::optional<std::string> crash_reason(const std::string& printed);

}  // namespace study
