// The parallel cell pass of the score updates, with the console calls made
// afterwards in one thread's order (see score_cells.h).
#include "fit/score_cells.h"

#include <algorithm>
#include <thread>
#include <vector>

#include "base/alloc.h"
#include "base/run_state.h"
#include "console/console.h"
#include "console/interact.h"
#include "fit/fit.h"
#include "fit/kernels.h"
#include "fit/thread_pool.h"

namespace fit {

namespace {

// The calling thread's rows: the update's own where it took them.
CellScratch caller_scratch(const ScoreCellPass& pass) {
  CellScratch s = cell_scratch();
  const CellScratch& given = pass.caller_rows;
  for (auto field : {&CellScratch::num, &CellScratch::den, &CellScratch::saved, &CellScratch::grad,
                     &CellScratch::start, &CellScratch::best, &CellScratch::probability})
    if (given.*field) s.*field = given.*field;
  if (given.active) s.active = given.active;
  return s;
}

// One thread: the cells in order, each poll answered as it is made.
ScoreCellTotals work_cells_in_order(const ScoreCellPass& pass) {
  const PollAnswer live = [](int) { return poll_cancel(); };
  CellScratch scratch = caller_scratch(pass);
  ScoreCellTotals totals;
  for (int c = 1; c <= run.cell_count; ++c) {
    if (pass.opening_poll && poll_cancel()) break;
    show_activity();
    int polls = 0;
    const int16_t count = pass.work(c, scratch, live, &polls);
    run.inner_iteration = count;
    totals.largest = std::max(totals.largest, count);
    totals.total += count;
  }
  return totals;
}

// A block of cells worked ahead on every thread as if no cancel came: the
// workers take chunks of cells in order, and the calling thread takes one
// too whenever the cell it waits for is not ready. Each cell's row from
// before the work is kept, so the block can be rolled back.
//
// The chunks are of 8 cells, but the block's last cells go one to a chunk:
// a cell's iterations vary many times over from cell to cell, and the last
// chunks begun decide when the block ends, so they are kept short.
class CellBlock {
 public:
  static constexpr int CHUNK = 8;
  static constexpr int SINGLE_CELLS_PER_THREAD = 16;

  CellBlock(const ScoreCellPass& pass, int first, int n, bool work)
      : pass_(pass), first_(first), n_(n), K_(run.settings.profiles), kept_(kept_rows(n, K_)),
        caller_(caller_scratch(pass)), caller_id_(std::this_thread::get_id()),
        singles_from_(std::max(0, n - SINGLE_CELLS_PER_THREAD * thread_count()) / CHUNK * CHUNK),
        chunks_(work ? singles_from_ / CHUNK + (n - singles_from_) : 0, &CellBlock::work_chunk, this) {}

  // Waits until cell i (from 0) is worked; returns its count and polls.
  int16_t count(int i) {
    chunks_.wait(chunk_of(i));
    return kept_.counts[i];
  }
  int polls(int i) const { return kept_.polls[i]; }

  // Works cell i again from its row before the block, as far as one thread
  // gets when its poll `hit` confirms a cancel; the rest of the block is
  // left as it stands.
  int16_t rework_until_poll(int i, int hit) {
    chunks_.stop();
    put_back(i);
    int made = 0;
    return pass_.work(first_ + i, caller_, [hit](int q) { return q >= hit; }, &made);
  }

  // Stops the work, waits for the workers and gives every worked cell from
  // `from` on its row back.
  void roll_back_from(int from) {
    chunks_.finish();
    if (chunks_.count() == 0) return;  // nothing was worked
    for (int i = from; i < n_; ++i)
      if (chunks_.worked(chunk_of(i))) put_back(i);
  }

 private:
  static void work_chunk(void* self, int ch) {
    auto& block = *static_cast<CellBlock*>(self);
    static const PollAnswer no_cancel = [](int) { return false; };
    CellScratch& scratch = std::this_thread::get_id() == block.caller_id_ ? block.caller_ : cell_scratch();
    for (int i = block.first_of(ch); i < block.first_of(ch + 1); ++i) {
      const float* g = run.gamma[block.first_ + i];
      std::copy(g + 1, g + 1 + block.K_, block.kept_.rows_before.begin() + static_cast<ptrdiff_t>(i) * block.K_);
      block.kept_.counts[i] = block.pass_.work(block.first_ + i, scratch, no_cancel, &block.kept_.polls[i]);
    }
  }
  // The chunk of cell i, and the first cell of chunk ch (n for ch past the
  // last).
  int chunk_of(int i) const { return i < singles_from_ ? i / CHUNK : singles_from_ / CHUNK + (i - singles_from_); }
  int first_of(int ch) const {
    return std::min(n_, ch < singles_from_ / CHUNK ? ch * CHUNK : singles_from_ + (ch - singles_from_ / CHUNK));
  }
  void put_back(int i) {
    std::copy_n(kept_.rows_before.begin() + static_cast<ptrdiff_t>(i) * K_, K_, run.gamma[first_ + i] + 1);
  }
  // The workspace's block rows, sized for n cells (one block is worked at a
  // time).
  static BlockRows& kept_rows(int n, int K) {
    BlockRows& rows = workspace().block;
    rows.rows_before.resize(static_cast<size_t>(n) * K);
    rows.counts.resize(static_cast<size_t>(n));
    rows.polls.resize(static_cast<size_t>(n));
    return rows;
  }

  const ScoreCellPass& pass_;
  const int first_, n_, K_;
  BlockRows& kept_;
  CellScratch caller_;
  const std::thread::id caller_id_;
  const int singles_from_;  // the first cell of the chunks of one cell
  OrderedChunks chunks_;
};

// Where the replay of a block left the pass.
struct Replay {
  int keep_until;  // cells from here on get their rows back
  bool stop;       // the opening poll of a cell confirmed a cancel
};

// The console calls of the block's cells in one thread's order: the opening
// poll, the activity mark and the cell's own polls, the first poll that
// confirms a cancel ending the cell's work there.
Replay replay_block(const ScoreCellPass& pass, CellBlock& block, int n, bool& cancelled, ScoreCellTotals& totals) {
  int keep_until = n;
  for (int i = 0; i < n; ++i) {
    if (pass.opening_poll && poll_cancel()) return {i, true};
    show_activity();
    if (cancelled) {
      // A cancel was confirmed before this cell: its first poll says so and
      // the cell keeps its row.
      poll_cancel();
      run.inner_iteration = 0;
      continue;
    }
    int16_t count = block.count(i);
    for (int q = 0; q < block.polls(i); ++q)
      if (poll_cancel()) {
        count = block.rework_until_poll(i, q);
        cancelled = true;
        keep_until = i + 1;
        break;
      }
    run.inner_iteration = count;
    totals.largest = std::max(totals.largest, count);
    totals.total += count;
  }
  return {keep_until, false};
}

}  // namespace

// Several threads: blocks of cells, each worked ahead and then replayed.
ScoreCellTotals run_score_cells(const ScoreCellPass& pass) {
  if (thread_count() == 1) return work_cells_in_order(pass);
  const int K = run.settings.profiles;
  const int C = run.cell_count;
  const int block_size = std::min(std::max(C, 1), std::max(64, (1 << 22) / std::max(K, 1)));
  ScoreCellTotals totals;
  bool cancelled = run.cancel_confirmed != 0;
  for (int first = 1; first <= C; first += block_size) {
    const int n = std::min(block_size, C - first + 1);
    CellBlock block(pass, first, n, !cancelled);
    const Replay replay = replay_block(pass, block, n, cancelled, totals);
    block.roll_back_from(replay.keep_until);
    if (replay.stop) break;
  }
  return totals;
}

void run_score_update(const ScoreUpdate& update) {
  const int K = run.settings.profiles;
  ScoreCellPass pass;
  pass.opening_poll = update.opening_poll;
  std::vector<void*> taken;
  for (double* CellScratch::*field : update.rows) taken.push_back(pass.caller_rows.*field = guarded_array<double>(K + 1));
  if (update.active_row) taken.push_back(pass.caller_rows.active = guarded_array<int16_t>(K + 1));
  pass.work = update.work;
  const double entry = run.log_likelihood;
  kernels().load_levels();
  const ScoreCellTotals totals = run_score_cells(pass);
  compute_log_likelihood();
  report_iteration(update.label, entry, update.count(totals));
  log_line("");
  for (auto row = taken.rbegin(); row != taken.rend(); ++row) release_block(*row);
}

}  // namespace fit
