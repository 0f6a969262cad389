// The fit's working tables, all in one place: the copies of the
// probabilities and scores laid out as the fast kernels read them, the
// cells' weighted log-likelihood terms, the early-stop bound of the
// probability line search, the rows a block of cells keeps to be rolled
// back, and each thread's small work rows. The kernels and the updates take
// their tables from here; the tables are filled as the updates take in their
// values and released when the fit ends.
//
// They sit outside the guarded allocator on purpose. The free memory the log
// reports is that of the rows and tables each update takes from guarded
// memory, the same whichever kernels run; these copies
// are the fast kernels' own, which the plain kernels do without, and
// charging them would make the logged figure depend on the kernels chosen
// and on the number of threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "fit/likelihood.h"

namespace fit {

// lambda transposed: the K probabilities of level l of variable j side by
// side, pure type k at offset k - 1.
struct LevelRows {
  std::vector<float> values;
  // Where the rows are read as shares: each value divided by its
  // probability row's sum (row_shares), in the layout of `values`.
  std::vector<double> shares;
  std::vector<int> first;      // [j]: index of level 1 of variable j
  std::vector<int> code_base;  // [j]: first[j] - level_min[j]
  int K = 0;
  const float* row(int j, int l) const { return values.data() + (static_cast<size_t>(first[j]) + l - 1) * K; }
  // The row of the level that code `code` stands for on variable j.
  const float* row_of_code(int j, int code) const {
    return values.data() + static_cast<ptrdiff_t>(code_base[j] + code) * K;
  }
  const double* share_row_of_code(int j, int code) const {
    return shares.data() + static_cast<ptrdiff_t>(code_base[j] + code) * K;
  }
};

// The score rows copied into one block, row c at offset c * K (pure type k
// at offset k - 1), and the cells' codes per variable side by side, so a
// pass over the cells for one variable reads little memory.
struct ScoreRows {
  std::vector<float> scores;
  std::vector<double> shares;  // where the rows are read as shares: each row divided by its sum
  std::vector<int8_t> codes;  // [j * (C + 1) + c]
  int K = 0;
  int C = 0;
  const float* row(int c) const { return scores.data() + static_cast<size_t>(c) * K; }
  const double* share_row(int c) const { return shares.data() + static_cast<size_t>(c) * K; }
  const int8_t* codes_of(int j) const { return codes.data() + static_cast<size_t>(j) * (C + 1); }
};

// What a block of cells worked ahead keeps: each cell's row from before the
// work (cell i of the block at i * K), its final count and its polls.
struct BlockRows {
  std::vector<float> rows_before;
  std::vector<int16_t> counts;
  std::vector<int> polls;
};

struct FitWorkspace {
  LevelRows levels;                        // taken in by load_levels
  LevelRows second_levels;                 // taken in by load_second_levels
  ScoreRows scores;                        // taken in by load_scores
  std::vector<double> weighted_cell_sums;  // [c]: the cell's log-likelihood term times its frequency
  LikelihoodBound bound;                   // the line search of the probabilities
  BlockRows block;                         // the score updates' cell blocks
  std::vector<float> gradient_links;       // the probability gradient's entries between links
};

// Work rows of one thread, indexed 1..K (probability 1..J).
struct CellScratch {
  double* num = nullptr;
  double* den = nullptr;
  double* saved = nullptr;
  double* grad = nullptr;
  double* start = nullptr;
  double* best = nullptr;
  double* probability = nullptr;  // [j]: p(c, j) of the current row
  int16_t* active = nullptr;
};

// The rows a thread keeps for itself for as long as it lives, each sized by
// the one who uses it.
struct ThreadRows {
  std::vector<double> num, den, saved, grad, start, best, probability;
  std::vector<int16_t> active;
  std::vector<double> level_sums;    // num and den of one variable's new values
  std::vector<float> level_entries;  // one variable's gradient entries
  std::vector<double> wide;          // a cell's K scores widened to double
  std::vector<double> shares;        // a cell's K scores as shares (above 16 pure types)
  std::vector<double> weighted;      // a cell's K scores times its frequency
  CellScratch cell;                  // views of the cell rows above
};

extern FitWorkspace the_workspace;
inline FitWorkspace& workspace() { return the_workspace; }
ThreadRows& thread_rows();

// The calling thread's work rows for a cell, sized for the run.
CellScratch& cell_scratch();

// Gives back the memory of the shared tables (each thread keeps its rows).
void release_workspace();

}  // namespace fit
