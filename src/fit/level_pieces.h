// The level tasks of the probability updates: a variable's levels cut into
// pieces, each one task that makes the entries of its levels in one pass over
// the cells. An entry takes the same steps whichever piece holds it, so the
// cut changes only how the work is shared out, never a value.
#pragma once

#include <functional>
#include <vector>

namespace fit {

struct LevelPiece {
  int j;            // the variable
  int first, last;  // its levels first..last
};

// The levels of `variables` in pieces of at most m levels each, for the m
// whose pieces, handed out the largest first, end soonest on the threads of
// a job by `cost` (the time of a piece, in any unit); whole variables on one
// thread. A few variables, or variables of uneven sizes, are so cut finer
// when their whole passes would leave threads idle. Largest first, ties in
// order.
std::vector<LevelPiece> level_pieces(const std::vector<int>& variables,
                                     const std::function<double(const LevelPiece&)>& cost);

// A piece's pass over the cells cut into consecutive ranges of cells, the
// links of a chain (see run_chains): link b takes cells from(b)..to(b), going
// on from the entries the link before left. With at least as many pieces as
// threads the pass is cut into up to 8 links of at least 64 cells, so the
// job is shared out link by link instead of piece by piece (a thread slowed
// down, by the machine or by a piece of its own, then holds up the others
// for one link at most); with fewer pieces, or on one thread, each pass is
// one link.
struct CellLinks {
  explicit CellLinks(int pieces);
  int links;
  int from(int link) const;
  int to(int link) const;
};

}  // namespace fit
