/*
 * Splits the work of a probability update two ways, by levels and by cells. Candidate level cuts,
 * from whole variables down to single levels, are sorted by cost and played through a simulated
 * hand-out to the threads, whose end times decide between them. The cell ranges follow from the
 * number of pieces, and the cell count must stay fixed while they are in use.
 */
#include "fit/level_pieces.h"

#include <algorithm>
#include <queue>

#include "base/run_state.h"
#include "fit/thread_pool.h"

namespace fit {

namespace {

// The pieces of at most m levels, the largest first, and their costs.
std::vector<LevelPiece> cut(const std::vector<int>& variables, int m,
                            const std::function<double(const LevelPiece&)>& cost, std::vector<double>& costs) {
  std::vector<LevelPiece> pieces;
  // The last piece of a variable may be short: 5 levels at m = 2 give 1..2, 3..4 and 5..5.
  for (int j : variables)
    for (int first = 1; first <= run.level_count[j]; first += m)
      pieces.push_back({j, first, std::min<int>(run.level_count[j], first + m - 1)});
  std::vector<double> each(pieces.size());
  for (size_t i = 0; i < pieces.size(); ++i) each[i] = cost(pieces[i]);
  std::vector<int> order(pieces.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<int>(i);
  order_largest_first(order, [&](int i) { return each[static_cast<size_t>(i)]; });
  std::vector<LevelPiece> sorted;
  costs.clear();
  for (int i : order) {
    sorted.push_back(pieces[static_cast<size_t>(i)]);
    costs.push_back(each[static_cast<size_t>(i)]);
  }
  return sorted;
}

// When the last of the pieces ends, each taken in turn by the thread that is
// free first.
double makespan(const std::vector<double>& costs, int threads) {
  std::priority_queue<double, std::vector<double>, std::greater<double>> free_at;
  for (int t = 0; t < threads; ++t) free_at.push(0.0);
  double end = 0.0;
  for (double c : costs) {
    // Costs 5, 4, 3 on two threads end at 5, 4 and 4 + 3 = 7.
    const double at = free_at.top() + c;
    free_at.pop();
    free_at.push(at);
    end = std::max(end, at);
  }
  return end;
}

}  // namespace

std::vector<LevelPiece> level_pieces(const std::vector<int>& variables,
                                     const std::function<double(const LevelPiece&)>& cost) {
  int most = 1;
  for (int j : variables) most = std::max<int>(most, run.level_count[j]);
  const int threads = thread_count();
  std::vector<double> costs;
  std::vector<LevelPiece> best = cut(variables, most, cost, costs);
  if (threads == 1) return best;
  // A finer cut must end clearly sooner: each piece is one more pass.
  double best_end = makespan(costs, threads);
  for (int m = most - 1; m >= 1; --m) {
    std::vector<LevelPiece> pieces = cut(variables, m, cost, costs);
    const double end = makespan(costs, threads);
    // The comparison is with the best cut so far, so near ties keep the coarser one.
    if (end < 0.97 * best_end) {
      best = std::move(pieces);
      best_end = end;
    }
  }
  return best;
}

CellLinks::CellLinks(int pieces) {
  constexpr int MOST = 8, FEWEST_CELLS = 64;
  const int threads = thread_count();
  // The division rounds down, so 200 cells make 3 links, and fewer than 128 make one.
  links = threads == 1 || pieces < threads ? 1 : std::clamp(run.cell_count / FEWEST_CELLS, 1, MOST);
}

int CellLinks::from(int link) const {
  // This is to(link - 1) + 1, so no cell is skipped or added twice: 200 cells in 3 links give
  // 1..66, 67..133, 134..200.
  return 1 + static_cast<int>(static_cast<long long>(link) * run.cell_count / links);
}

int CellLinks::to(int link) const { return static_cast<int>(static_cast<long long>(link + 1) * run.cell_count / links); }

}  // namespace fit
