// The one home of the fit's working tables (see workspace.h).
#include "fit/workspace.h"


#include "base/run_state.h"

namespace fit {

FitWorkspace the_workspace;

ThreadRows& thread_rows() {
  thread_local ThreadRows rows;
  return rows;
}

// The rows only grow, so a thread that worked a larger problem keeps its
// rows as they are.
CellScratch& cell_scratch() {
  ThreadRows& own = thread_rows();
  const size_t n = static_cast<size_t>(run.settings.profiles) + 1;
  for (std::vector<double>* v : {&own.num, &own.den, &own.saved, &own.grad, &own.start, &own.best})
    if (v->size() < n) v->resize(n);
  if (own.active.size() < n) own.active.resize(n);
  const size_t J = static_cast<size_t>(run.settings.internal_count) + 1;
  if (own.probability.size() < J) own.probability.resize(J);
  own.cell = {own.num.data(),   own.den.data(),  own.saved.data(),       own.grad.data(),
              own.start.data(), own.best.data(), own.probability.data(), own.active.data()};
  return own.cell;
}

void release_workspace() { the_workspace = FitWorkspace{}; }

}  // namespace fit
