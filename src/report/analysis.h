// What the report reads off a run: its pure types in one canonical order
// (descending mean score over records, ties broken by the files' own type
// number), so that two runs can be compared type by type; per type the mean
// score, the share of records it dominates and the histogram of its scores;
// and which types ended identical.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "companion/choosing_k.h"
#include "report/fit.h"

namespace report {

inline constexpr int HISTOGRAM_BINS = 20;  // scores 0..1 in steps of 0.05
inline constexpr size_t MAX_CHARTED_TYPES = 50;  // pure types the page's charts draw

struct PureType {
  int file_type = 0;          // the type's number in the run's files, 1-based
  double mean_score = 0.0;    // over records: sum of frequency x score / records
  double dominant_share = 0.0;  // share of records whose largest score is this type's
  std::vector<double> histogram;  // records per bin
};

struct Analysis {
  std::vector<PureType> types;        // canonical order: types[0] is pure type 1
  std::vector<int> cell_dominant;     // per cell, the canonical number of its largest score
  std::vector<std::string> warnings;  // pure types that ended identical
  // The marginal likelihood of the fit (companion/marginal.h), alpha in the
  // canonical order; none when it could not be computed (the reason).
  std::optional<companion::RunMarginal> marginal;
  std::string marginal_fault;
  // The score of cell c and the probabilities of canonical type t (all 0-based).
  double score(const Fit& fit, size_t c, size_t t) const { return fit.run.scores[c][types[t].file_type - 1]; }
  double probability(const Fit& fit, size_t t, size_t j, size_t l) const {
    return fit.run.probabilities[types[t].file_type - 1][j][l];
  }
};

Analysis analyse(const Fit& fit);

// The fit's course by outer iteration, for the convergence plot: the start,
// the log-likelihood each outer iteration leaves, and every line whose step
// was undone.
inline constexpr const char* TRACE_START = "start";
inline constexpr const char* TRACE_OUTER = "outer iteration";
inline constexpr const char* TRACE_EXTRAPOLATED = "SQUAREM step gained";
inline constexpr const char* TRACE_NOT_EXTRAPOLATED = "SQUAREM step not taken (plain steps stand)";
inline constexpr const char* TRACE_UNDONE = "undone (its step put back)";
struct TracePoint {
  int done = 0;                // outer iterations done: 0 the start, n after the log's outer iteration n - 1
  double log_likelihood = 0.0;
  double below_last = 0.0;     // how far below the value the last outer iteration leaves (five decimals, as printed)
  const char* kind = TRACE_OUTER;
  std::string line;            // the log line it comes from, "fit_P_2 12.013" (none for the start)
};
std::vector<TracePoint> convergence_trace(const Fit& fit);

// The facts of how the run fitted, in words: the updates of both sets (with
// their lines' labels), acceleration, tolerance and iteration limit with
// where they came from.
struct FitFacts {
  std::string score_update, probability_update;  // "EM", "held (NOFIT)"
  std::string acceleration;                      // "SQUAREM (ACCELERATE)", "none"
  double tolerance = 0.0;
  bool tolerance_given = false;                  // TOLERANCE, else qum's default
  int iteration_limit = 0;
  bool iterations_given = false;                 // ITERATIONS, else qum's default
  int undone_lines = 0;                          // iteration lines whose step was put back
  int extrapolations = 0, extrapolations_gained = 0;  // SQUAREM lines, and those that gained
};
FitFacts fit_facts(const Fit& fit);

// A level is marked in a profile when its probability is above 0 and at
// least this many times its marginal share.
inline constexpr double PROFILE_MARK_RATIO = 1.2;
// The share of level l of variable j among the records that answer j, and
// the share of all records whose answer on j is missing (MISSING).
double marginal_share(const Fit& fit, size_t j, size_t l);
double missing_share(const Fit& fit, size_t j);
bool level_marked(const Fit& fit, const Analysis& analysis, size_t t, size_t j, size_t l);

}  // namespace report
