// The five kernels of the fit, each timed over all its units on one thread
// next to its floor: the work its definition names, written as bare loops
// over flat copies of the same floats. Their ratio says how much more than
// its defined work a kernel does.
#pragma once

#include <vector>

#include "planted_problem.h"

namespace bench {

struct KernelFloor {
  const char* kernel;  // as fit/kernels.h names it
  const char* units;   // what one pass covers
  // Takes in what the kernel reads (outside the timing).
  void (*prepare)(const PlantedProblem& p);
  // The kernel over all its units, and its floor; each returns a value the
  // compiler must keep.
  double (*kernel_pass)(const PlantedProblem& p);
  double (*floor_pass)(const PlantedProblem& p);
};

const std::vector<KernelFloor>& kernel_floors();

}  // namespace bench
