// The start probabilities of one start, drawn from a generator keyed by
// (seed, K, start) alone, so that a start is the same whatever else the
// sweep runs, in whatever order, on whatever machine.
//
// The generator is SplitMix64 (Steele, Lea and Flood 2014): a 64-bit state
// that grows by 0x9E3779B97F4A7C15 for every draw, each draw being the
// state passed through the finaliser
//   z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9
//   z = (z ^ (z >> 27)) * 0x94D049BB133111EB
//   z =  z ^ (z >> 31)
// Its first state is mix(mix(mix(seed) + K) + start), mix being one such
// step (add, then finalise). A uniform number is the draw's top 53 bits
// times 2^-53, in [0, 1).
//
// Row by row, in the order of a start probability file (for each internal
// variable, for each pure type), a row of L levels takes L - 1 uniform
// numbers, sorts them and uses the L gaps they leave in [0, 1]: a point
// uniform on the simplex. The gaps are exact in double and sum to exactly 1.
// A row with a gap whose float is not above 1e-20 (qum would take it as 0)
// is drawn again. Each value is the float of its gap, written with the
// fewest digits that read back as that float.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sweep {

class StartGenerator {
 public:
  StartGenerator(uint64_t seed, int K, int start);
  uint64_t next();
  double uniform();  // [0, 1), a multiple of 2^-53

 private:
  uint64_t state_;
};

// The start probabilities as floats: [j][k][l], j over internal variables.
std::vector<std::vector<std::vector<float>>> draw_start(uint64_t seed, int K, int start,
                                                        const std::vector<int>& levels);

// A start probability file: one line per internal variable and pure type.
std::string start_file_text(const std::vector<std::vector<std::vector<float>>>& start);

// The shortest decimal text that reads back (as a double, then a float) as `value`.
std::string float_text(float value);

}  // namespace sweep
