// The parallel cell pass of the score updates, with the console calls made
// afterwards in one thread's order (see score_cells.h).
#include "fit/score_cells.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>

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

namespace {

CellScratch& thread_scratch() {
  thread_local CellScratch scratch;
  scratch.fit(run.settings.profiles, run.settings.internal_count);
  return scratch;
}

}  // namespace

// The workers take chunks of cells in order while this thread makes the
// console calls of each finished cell in turn (taking a chunk itself when
// the next cell is not ready), so the console calls overlap the work.
ScoreCellTotals run_score_cells(const ScoreCellPass& pass) {
  constexpr int CHUNK = 8;
  constexpr int WAITING = 0, WORKED = 1, SKIPPED = 2;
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
    const int chunks = (n + CHUNK - 1) / CHUNK;
    const bool worked = !cancelled && !run.cancel_confirmed;
    std::unique_ptr<std::atomic<int>[]> state(new std::atomic<int>[chunks]);
    for (int ch = 0; ch < chunks; ++ch) state[ch].store(WAITING, std::memory_order_relaxed);
    std::atomic<int> next_chunk{worked ? 0 : chunks};
    std::atomic<bool> abandon{false};

    // Works one chunk as if no cancel came (or leaves it, once a cancel has
    // made the rest of the block moot).
    auto work_chunk = [&](int ch) {
      if (abandon.load(std::memory_order_relaxed)) {
        state[ch].store(SKIPPED, std::memory_order_release);
        return;
      }
      CellScratch& scratch = thread_scratch();
      for (int i = ch * CHUNK; i < std::min(n, (ch + 1) * CHUNK); ++i) {
        const float* g = run.gamma[first + i];
        std::copy(g + 1, g + 1 + K, rows_before.begin() + static_cast<ptrdiff_t>(i) * K);
        counts[i] = pass.work(first + i, scratch, no_cancel, &polls[i]);
      }
      state[ch].store(WORKED, std::memory_order_release);
    };
    auto take_chunks = [&] {
      for (int ch; (ch = next_chunk.fetch_add(1, std::memory_order_relaxed)) < chunks;) work_chunk(ch);
    };
    auto worker = [](void* context, int) { (*static_cast<decltype(take_chunks)*>(context))(); };
    BackgroundTasks workers(worked ? thread_count() - 1 : 0, worker, &take_chunks);

    auto wait_for = [&](int i) {
      while (state[i / CHUNK].load(std::memory_order_acquire) == WAITING) {
        const int ch = next_chunk.fetch_add(1, std::memory_order_relaxed);
        if (ch < chunks) work_chunk(ch);
        else std::this_thread::yield();
      }
    };

    int keep_until = n;  // cells from here on get their rows back
    bool stop = false;
    for (int i = 0; i < n; ++i) {
      if (pass.opening_poll && poll_cancel()) {
        keep_until = i;
        stop = true;
        break;
      }
      show_activity();
      if (cancelled || !worked) {
        // A cancel was confirmed before this cell: its first poll says so
        // and the cell keeps its row.
        poll_cancel();
        run.inner_iteration = 0;
        cancelled = true;
        continue;
      }
      wait_for(i);
      int hit = -1;
      for (int q = 0; q < polls[i]; ++q)
        if (poll_cancel()) {
          hit = q;
          break;
        }
      int16_t count = counts[i];
      if (hit >= 0) {
        // Worked again from its saved row, as far as one thread gets.
        abandon.store(true, std::memory_order_relaxed);
        std::copy_n(rows_before.begin() + static_cast<ptrdiff_t>(i) * K, K, run.gamma[first + i] + 1);
        int made = 0;
        count = pass.work(first + i, thread_scratch(), [hit](int q) { return q >= hit; }, &made);
        cancelled = true;
        keep_until = i + 1;
      }
      run.inner_iteration = count;
      totals.largest = std::max(totals.largest, count);
      totals.total += count;
    }
    abandon.store(true, std::memory_order_relaxed);
    workers.finish();
    if (worked)
      for (int i = keep_until; i < n; ++i)
        if (state[i / CHUNK].load(std::memory_order_acquire) == WORKED)
          std::copy_n(rows_before.begin() + static_cast<ptrdiff_t>(i) * K, K, run.gamma[first + i] + 1);
    if (stop) break;
  }
  return totals;
}

}  // namespace fit
