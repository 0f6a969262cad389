// The parallel cell pass of the score updates, with the console calls made
// afterwards in one thread's order (see score_cells.h).
#include "fit/score_cells.h"

#include <algorithm>

#include "console/interact.h"
#include "driver/run_state.h"
#include "fit/thread_pool.h"

namespace fit {

void CellScratch::fit(int K, int J) {
  const size_t n = static_cast<size_t>(K) + 1;
  for (std::vector<double>* v : {&num, &saved, &grad, &start, &best})
    if (v->size() < n) v->resize(n);
  if (active.size() < n) active.resize(n);
  if (probability.size() < static_cast<size_t>(J) + 1) probability.resize(static_cast<size_t>(J) + 1);
}

LevelRows& score_level_rows() {
  static LevelRows rows;
  return rows;
}

namespace {

CellScratch& thread_scratch() {
  thread_local CellScratch scratch;
  scratch.fit(run.settings.profiles, run.settings.internal_count);
  return scratch;
}

}  // namespace

ScoreCellTotals run_score_cells(const ScoreCellPass& pass) {
  const int K = run.settings.profiles;
  const int C = run.cell_count;
  const int block = std::min(std::max(C, 1), std::max(64, (1 << 22) / std::max(K, 1)));
  std::vector<float> rows_before(static_cast<size_t>(block) * K);
  std::vector<int16_t> counts(block);
  std::vector<int> polls(block);
  const PollAnswer no_cancel = [](int) { return false; };

  ScoreCellTotals totals;
  bool cancelled = false;
  for (int first = 1; first <= C; first += block) {
    const int n = std::min(block, C - first + 1);
    const bool worked = !cancelled && !run.cancel_confirmed;
    if (worked) {
      constexpr int CHUNK = 8;
      for_each_task((n + CHUNK - 1) / CHUNK, [&](int task) {
        CellScratch& scratch = thread_scratch();
        for (int i = task * CHUNK; i < std::min(n, (task + 1) * CHUNK); ++i) {
          const float* g = run.gamma[first + i];
          std::copy(g + 1, g + 1 + K, rows_before.begin() + static_cast<ptrdiff_t>(i) * K);
          counts[i] = pass.work(first + i, scratch, no_cancel, &polls[i]);
        }
      });
    }
    auto put_back = [&](int i) {
      if (worked) std::copy_n(rows_before.begin() + static_cast<ptrdiff_t>(i) * K, K, run.gamma[first + i] + 1);
    };

    for (int i = 0; i < n; ++i) {
      if (pass.opening_poll && poll_cancel()) {
        for (int later = i; later < n; ++later) put_back(later);
        return totals;
      }
      show_activity();
      if (cancelled || !worked) {
        // A cancel was confirmed before this cell: its first poll says so
        // and the cell keeps its row.
        put_back(i);
        poll_cancel();
        run.inner_iteration = 0;
        cancelled = true;
        continue;
      }
      int hit = -1;
      for (int q = 0; q < polls[i]; ++q)
        if (poll_cancel()) {
          hit = q;
          break;
        }
      int16_t count = counts[i];
      if (hit >= 0) {
        put_back(i);
        int made = 0;
        count = pass.work(first + i, thread_scratch(), [hit](int q) { return q >= hit; }, &made);
        cancelled = true;
      }
      run.inner_iteration = count;
      totals.largest = std::max(totals.largest, count);
      totals.total += count;
    }
  }
  return totals;
}

}  // namespace fit
