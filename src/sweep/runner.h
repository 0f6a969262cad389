// Running starts on this machine: the real qum as a child process per
// start, each pinned to one CPU of those this process may use, JOBS at a
// time, with a progress line in a terminal. Once all starts of a K have
// ended, the marginal likelihoods the tables take for that K are computed
// in child processes of the sweep, in the same slots as the starts and
// ahead of the starts still queued, so that they overlap the starts of the
// other K. SIGINT, SIGTERM and SIGHUP end the running children (qum then
// removes its unfinished result files) and stop the sweep; finished starts
// stay as they are.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/cpus.h"
#include "sweep/folders.h"
#include "sweep/sweep_tables.h"

namespace sweep {

struct RunReport {
  int signal = 0;        // the signal that stopped the sweep, 0 when every start ran
  // The marginal likelihoods computed while the starts ran (one that was
  // not, say its process was ended, is computed with the tables).
  ComputedMarginals marginals;
};

struct RunSetup {
  std::filesystem::path qum;
  std::string control_name;
  int jobs = 1;
  std::vector<int> cpus;
  bool progress = false;              // a progress line on standard error
  int total = 0;                      // starts of the whole sweep
  int done_before = 0;                // of them finished before this run
  std::map<int, double> best;         // best log-likelihood per K so far
  // The starts whose marginal likelihood the tables take for a K whose
  // starts have all ended (empty: none computed while the starts run).
  std::function<std::vector<const Start*>(int K)> marginal_starts_of;
  std::vector<int> ks;                // every K of the sweep
  // Keeps a finished start's log-likelihood as its K's best if it is.
  void note_finished(int K, double log_likelihood);
};

RunReport run_starts(const std::vector<const Start*>& starts, RunSetup setup);

}  // namespace sweep
