// Whether two fits of one study found the same pure types. A type's number
// in a fit is arbitrary (it depends on the start), so the types of the two
// fits are paired one to one first: of all pairings, the one whose largest
// difference of a probability is smallest. That largest difference is the
// figure: two fits that found the same types differ by their rounding only,
// whatever their numbering.
#pragma once

#include <vector>

namespace companion {

// Probabilities of a fit as the finished-run reader gives them: [k][j][l].
using TypeProbabilities = std::vector<std::vector<std::vector<double>>>;

// The smallest, over the pairings of the types of `a` with those of `b`, of
// the largest |a[k][j][l] - b[m][j][l]| of a pairing (k with m). It is the
// bottleneck assignment, found exactly for every K: the distinct distances
// of type pairs (the largest difference of a probability between type k of
// `a` and type m of `b`) are tried in ascending order by bisection, each by
// whether the pairs within it can be paired one to one (augmenting paths,
// Kuhn 1955). 0 for two fits without types. Throws std::invalid_argument
// when the fits differ in K, variables or levels.
double matched_type_difference(const TypeProbabilities& a, const TypeProbabilities& b);

// A start within 0.01 of its K's best log-likelihood replicates the best
// when, its pure types matched with the best's, no probability differs by
// more than this: it found the same types, not only the same likelihood.
// Measured with qum-sweep's EM fits on the bench's planted problems: the
// starts within 0.01 of the best differ from it by 0.0015 to 0.0107 (M at
// K = 3, 1 of 20 starts; B at K = 5, 3 of 10), starts on the same solution
// that stopped up to 0.3 below it by 0.0068 to 0.0193, and starts at other
// maxima by 0.031 to 0.049 (the sweep tests' planted study of 300 records,
// K = 2 and 3) and 0.48 to 0.94 (M at K = 2, B at K = 4). The probability
// files print four decimals, so the test is made in those units.
inline constexpr double SAME_TYPES_DIFFERENCE = 0.02;

}  // namespace companion
