// What a finished run's log says about its fit, for the companion programs:
// the record and cell counts, the algorithms, every iteration line, the
// initial and final log-likelihood and how the fit ended. The log is the
// run's own record, so the companions read it rather than re-run anything.
#pragma once

#include <string>
#include <vector>

namespace companion {

// One iteration report line: "   fit_P_1    6.002     -1452.72058       0.0000033".
struct IterationLine {
  std::string update;     // fit_G_0, fit_P_0, fit_G_1 or fit_P_1
  int outer = 0;          // outer iteration the line belongs to
  int inner = 0;          // the update's own count within it
  double log_likelihood = 0.0;
  double change = 0.0;    // relative change as printed
};

enum class FitEnd {
  NotReached,  // the log has no final log-likelihood (a fatal error, a signal, a kill)
  Converged,   // the log-likelihood stopped changing
  Limit,       // the outer iteration limit was met
  Cancelled,   // cancelled by the user; the results so far were written
};

const char* fit_end_name(FitEnd end);  // "not reached", "converged", "limit", "cancelled"

struct RunLog {
  int records = -1;                  // "%d records read from ..."; -1 when absent
  int cells = -1;                    // "%d unique data patterns."; -1 when absent
  std::string score_algorithm;       // text after "Algorithm for QUM scores is "
  std::string probability_algorithm; // text after "Algorithm for pure type probabilities is "
  bool has_initial = false;
  double initial_log_likelihood = 0.0;
  bool has_final = false;
  double final_log_likelihood = 0.0;  // as printed, four decimals
  std::vector<IterationLine> iterations;
  int outer_iterations = 0;          // outer iterations begun (the last line's outer + 1)
  FitEnd end = FitEnd::NotReached;
  std::vector<std::string> errors;   // the "Error: ..." lines, in order
  std::string last_line;             // the last line that is not empty
};

// Outer iterations after which the fit stops without converging.
inline constexpr int OUTER_ITERATION_LIMIT = 500;

// Reads the log at `path` (CR LF or LF line ends). Throws std::runtime_error
// naming the file when it cannot be read.
RunLog read_run_log(const std::string& path);

// The same from the log's text.
RunLog parse_run_log(const std::string& text);

}  // namespace companion
