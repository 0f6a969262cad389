// A finished run of a study read back, for the companion programs: whether
// the run is finished, how its fit went (from its log) and its results as
// values (from its result files).
//
// "Finished" means all of:
// - the log is this control file's: it begins with qum's title and the
//   control file's echo exactly as a run of this control file logs it, and
//   "End of control file." after it. Only what follows is read as the run's
//   own lines, so no line of the control file (a comment that looks like an
//   iteration line, say) is ever taken for one;
// - the log ends with the closing lines of a completed run: the final
//   log-likelihood, then "Minimum amount of free RAM was N bytes." and the
//   empty line after it as its last lines (a run that a signal ended has
//   "Run ended by signal ..." last; one that a fatal error ended, or kill -9,
//   stops before);
// - the result files are the ones that run committed: no result file's
//   temporary is left beside it (a run killed before or during its renames
//   leaves one), the probability file holds exactly the probabilities the
//   log's final table shows, and, when the study was read with its data, the
//   cell file is the one the data gives and the score file has a line for
//   every cell with that cell's number, frequency and codes.
// The records and cells come from the study, never from the log.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "study/study.h"

namespace companion {

// One iteration report line of the fit: "   fit_P_1    6.002     -1452.72058       0.0000033".
struct IterationLine {
  std::string update;          // fit_G_0, fit_P_0, fit_G_1, fit_P_1, ...
  int outer = 0;               // the outer iteration it belongs to, from 0
  int inner = 0;               // the update's own count within it
  double log_likelihood = 0.0; // after the step, as printed (five decimals)
  double change = 0.0;         // relative change as printed
  // The log-likelihood the fit stood at before the line: the initial one, or
  // the value the lines before it left.
  double before = 0.0;
  // The step was put back: the line is one of an update that undoes a step
  // ending below its reference (fit_G_2's pass, fit_P_0's or fit_P_2's
  // iteration; each writes its line first) and its value is below `before`.
  // The fit goes on from `before`. (A loss smaller than the five printed
  // decimals cannot be seen, and such a line counts as standing.)
  bool undone = false;
};

// What an extrapolation line (SQUAREM) shows: it gained (a trial point
// stood above the plain steps' value), or the plain steps stand (none was
// tried, count 000: the step length was 1; or none gained).
bool extrapolation_gained(const IterationLine& line);

enum class FitEnd {
  NotReached,  // the log has no final log-likelihood (a fatal error, a signal, a kill)
  Converged,   // the log-likelihood stopped changing
  Limit,       // the outer iteration limit was met
  Cancelled,   // cancelled by the user; the results so far were written
};

const char* fit_end_name(FitEnd end);  // "not reached", "converged", "limit", "cancelled"

// What the run's log says after the control file's echo.
struct RunLog {
  bool echo_matches = false;          // the log begins with this control file's echo
  std::string score_update;           // the text after "Algorithm for QUM scores is "
  std::string probability_update;     // the text after "Algorithm for pure type probabilities is "
  std::optional<double> initial_log_likelihood;  // as printed, four decimals
  std::optional<double> final_log_likelihood;
  std::string final_log_likelihood_text;  // the final log-likelihood as printed ("-1452.1732")
  std::vector<IterationLine> iterations;  // between the initial and the final log-likelihood
  bool cancelled = false;             // "*cancelled*"
  bool closed = false;                // ends with the closing lines of a completed run
  std::vector<std::string> errors;    // the "Error: ..." lines after the echo, in order
  std::string last_line;              // the last line that is not empty (of the whole log)
  // The final table of pure type probabilities, as printed: [j][l][k] for
  // internal variable j, level l and pure type k (held values without their "*").
  std::vector<std::vector<std::vector<std::string>>> final_probabilities;
};

// Reads a log's text (CR LF or LF line ends) as the log of a run of `study`.
RunLog parse_run_log(const std::string& text, const study::Study& study);

struct FinishedRun {
  bool finished = false;
  std::optional<study::Fault> fault;  // why the run is not finished, naming the file that shows it
  RunLog log;
  FitEnd end = FitEnd::NotReached;
  // Outer iterations the fit made: as many as the log's iteration lines
  // reach (the last line's outer iteration + 1); a fit whose outer
  // iterations wrote no line (nothing fitted) made one, unless cancelled or
  // held to a limit of 0.
  int outer_iterations = 0;
  // The log-likelihood after each outer iteration, [i] after outer iteration
  // i (from 0): the value its lines leave (an undone line leaves the value
  // before it), or the one before it when it wrote none (the initial
  // log-likelihood for the first). The convergence trace.
  std::vector<double> outer_log_likelihoods;
  // The results, in the files' own pure type order; read only when the
  // study was read with its data and the run is finished.
  std::vector<std::vector<double>> scores;                      // [cell][k], four decimals
  std::vector<std::vector<std::vector<double>>> probabilities;  // [k][internal j][level], four decimals
};

// Reads the run of `study` from its log and result files (study.files).
// Never throws: a file that cannot be read makes the run not finished, with
// the fault naming it.
FinishedRun read_finished_run(const study::Study& study);

}  // namespace companion
