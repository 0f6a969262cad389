// Running starts on this machine: the real qum as a child process per
// start, each pinned to one CPU of those this process may use, JOBS at a
// time, with a progress line in a terminal. SIGINT, SIGTERM and SIGHUP end
// the running children (qum then removes its unfinished result files) and
// stop the sweep; finished starts stay as they are.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/cpus.h"
#include "sweep/folders.h"

namespace sweep {

struct RunReport {
  int signal = 0;        // the signal that stopped the sweep, 0 when every start ran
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
  // Keeps a finished start's log-likelihood as its K's best if it is.
  void note_finished(int K, double log_likelihood);
};

RunReport run_starts(const std::vector<const Start*>& starts, RunSetup setup);

}  // namespace sweep
