// The sweep folder: one folder per start (DIR/k3/s07) with its control file
// and start probability file, what a finished start left there, and the
// plan of shell commands for running the starts elsewhere.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "companion/finished_run.h"
#include "sweep/inputs.h"

namespace sweep {

// How the starts fit: to the maximum (the EM updates with ACCELERATE, and
// unless the control file sets them, a tolerance of 1e-13 and at most 20000
// outer iterations: on the bench's planted problems a tolerance of 1e-13
// replicates the best start more often than 1e-10, for some 1.5 times the
// time, and no start took more than about 600 outer iterations), or with
// the control file's own updates.
enum class Fit { Maximum, AsWritten };
// "--fit em" / "--fit as-written".
const char* fit_option(Fit fit);
inline constexpr const char* MAXIMUM_TOLERANCE = "1e-13";
inline constexpr int MAXIMUM_ITERATIONS = 20000;

struct Start {
  int K = 0;
  int number = 0;                      // 1..n
  std::string name;                    // "k3/s07", relative to the sweep folder
  std::filesystem::path folder;        // absolute
  std::string control_text;            // what its control file must hold
  std::string start_text;              // what its start.lam must hold
};

struct Plan {
  std::filesystem::path dir;           // absolute sweep folder
  uint64_t seed = 1;
  int starts_per_k = 10;
  std::vector<int> ks;                 // ascending
  std::vector<Start> starts;           // by K, then start number
  Fit fit = Fit::Maximum;
};

inline constexpr const char* START_FILE_NAME = "start.lam";
inline constexpr const char* OUTPUT_FILE_NAME = "qum.out";  // the start's standard output and error
inline constexpr const char* HELD_UPDATE = "held";           // the update of a set held by NOFIT, in the tables


// The starts of every K with their folders' contents. Throws StudyError when
// a path cannot be written in a control file, or when the statements added
// to the user's control file would not be read as meant.
Plan make_plan(const Inputs& inputs, const std::filesystem::path& dir, const std::vector<int>& ks, int starts_per_k,
               uint64_t seed, Fit fit);

// What a start folder holds.
struct StartResult {
  bool planned = false;                // the control file is the plan's, the start file not another's
  bool intact = false;                 // control file and start file are exactly the plan's
  bool ran = false;                    // qum has been started there
  bool finished = false;               // a finished run (companion/finished_run.h)
  companion::FitEnd end = companion::FitEnd::NotReached;
  std::string log_likelihood;          // as the log prints it, four decimals; empty unless finished
  double log_likelihood_value = 0.0;
  int outer_iterations = 0;
  std::string reason;                  // why a start that ran did not finish
  std::optional<double> seconds;       // from the file times: scratch.tmp made, log last written
  // How the start fits, from its control file as qum reads it: the updates'
  // labels as the log gives them ("EM"; "held" for a set held by NOFIT),
  // ACCELERATE, and the relative change and the outer iterations at which
  // the fit stops.
  std::string score_update, probability_update;
  bool accelerate = false;
  double tolerance = 0.0;
  int iteration_limit = 0;
  // The fitted probabilities, [k][j][l] with four decimals as the
  // probability file holds them; empty unless finished.
  std::vector<std::vector<std::vector<double>>> probabilities;
};
StartResult read_start(const Start& start, const std::string& control_name);

// Makes the folder hold the plan's files. A folder of another plan (other
// files) is emptied first; a finished start of this plan is left alone and
// its results returned. Returns nothing when the start must run.
std::optional<StartResult> prepare_folder(const Start& start, const std::string& control_name);

// Quotes a word for the shell.
std::string shell_quote(const std::string& word);

// The control file as qum's argument: a name that begins with "-" is given
// as "./name", so that qum never takes it for an option (-h, --help).
std::string qum_argument(const std::string& control_name);

// One command per start that has not finished: runs qum in its folder, one
// line each whatever the names hold (every name quoted for the shell).
// Throws StudyError when a name holds a control character: no line of a
// plan could hold it whole.
std::string plan_commands(const std::vector<const Start*>& starts, const std::filesystem::path& qum,
                          const std::string& control_name);

}  // namespace sweep
