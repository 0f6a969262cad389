// The cell pass the two score updates share. Under a score update the cells
// are independent of each other: a cell's iterations read only its own row
// and the fixed probabilities. The console calls between them (the activity
// mark per cell, the cancel polls between iterations) never depend on the
// numbers, except that a poll that confirms a cancel ends the work.
//
// So the cells of a block are worked on in parallel as if no cancel came,
// each recording how many polls it would make; then the console calls are
// made on this thread in exactly the order one thread makes them. If a poll
// confirms a cancel, that cell is worked again from its saved row, stopping
// at that poll, and every later cell gets back the row it had: the state is
// the one a single thread leaves. On one thread the cells are simply worked
// in order, each poll answered as it is made.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "fit/workspace.h"

namespace fit {

// Answers the cell's i-th cancel poll (from 0): true ends the work there.
using PollAnswer = std::function<bool(int)>;

struct ScoreCellPass {
  // True: a poll before each cell, and a cancel there ends the pass (fit_G_1).
  // False: every cell is visited, a cancelled one without any change (fit_G_0).
  bool opening_poll = false;
  // The calling thread's rows that the update took itself (from guarded
  // memory); those left null, and all rows of other threads, are the
  // thread's own.
  CellScratch caller_rows;
  // Works cell c from its current row; returns its final count and sets
  // *polls to the number of polls it made.
  std::function<int16_t(int c, CellScratch& scratch, const PollAnswer& poll, int* polls)> work;
};

struct ScoreCellTotals {
  int16_t largest = 0;  // largest final count of a cell
  int32_t total = 0;    // sum of the final counts
};

// Works every cell c = 1..C; leaves `inner_iteration` at the count of the
// last cell visited and makes the activity marks and cancel polls.
ScoreCellTotals run_score_cells(const ScoreCellPass& pass);

// A whole score update: the rows it takes for the calling thread from
// guarded memory (K + 1 doubles for each of `rows`, in this order, then
// K + 1 flags if `active_row`), one pass over the cells, the log-likelihood
// and the update's report line, whose count `count` picks from the totals;
// the rows are given back last, the last taken first.
struct ScoreUpdate {
  const char* label;
  bool opening_poll;
  std::vector<double* CellScratch::*> rows;
  bool active_row;
  std::function<int16_t(int c, CellScratch& scratch, const PollAnswer& poll, int* polls)> work;
  int16_t (*count)(const ScoreCellTotals& totals);
};
void run_score_update(const ScoreUpdate& update);

}  // namespace fit
