// The start generator and the start probability file it fills.
#include "sweep/starts.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace sweep {

namespace {

// The increment is odd, so the state passes through all 2^64 values before it repeats.
constexpr uint64_t GOLDEN = 0x9E3779B97F4A7C15ULL;

uint64_t finalise(uint64_t z) {
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

uint64_t mix(uint64_t z) { return finalise(z + GOLDEN); }

}  // namespace

// Each mix comes before the next addition, so that neighbouring keys do not share a state: with
// plain sums, seed 1 with K 3 and seed 2 with K 2 would coincide.
StartGenerator::StartGenerator(uint64_t seed, int K, int start)
    : state_(mix(mix(mix(seed) + static_cast<uint64_t>(K)) + static_cast<uint64_t>(start))) {}

uint64_t StartGenerator::next() {
  state_ += GOLDEN;
  return finalise(state_);
}

// The shift leaves 53 bits, which a double holds exactly, so the largest result is 1 - 2^-53 and 1
// itself cannot occur.
double StartGenerator::uniform() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }

std::vector<std::vector<std::vector<float>>> draw_start(uint64_t seed, int K, int start,
                                                        const std::vector<int>& levels) {
  StartGenerator generator(seed, K, start);
  std::vector<std::vector<std::vector<float>>> out(levels.size());
  for (size_t j = 0; j < levels.size(); ++j) {
    // A count below 1 is taken as 1; such a row has no cuts, draws nothing and is the single value
    // 1.
    const int L = levels[j] < 1 ? 1 : levels[j];
    out[j].resize(static_cast<size_t>(K));
    for (int k = 0; k < K; ++k) {
      std::vector<float>& row = out[j][static_cast<size_t>(k)];
      std::vector<double> cuts(static_cast<size_t>(L - 1));
      for (;;) {
        for (double& u : cuts) u = generator.uniform();
        std::sort(cuts.begin(), cuts.end());
        row.assign(static_cast<size_t>(L), 0.0f);
        double previous = 0.0;
        bool usable = true;
        for (int l = 0; l < L; ++l) {
          // The last gap runs up to 1. For L = 3 and sorted cuts 0.25 and 0.75 the row is 0.25,
          // 0.5, 0.25.
          const double cut = l + 1 < L ? cuts[static_cast<size_t>(l)] : 1.0;
          row[static_cast<size_t>(l)] = static_cast<float>(cut - previous);
          // Two equal cuts leave a gap of 0, which fails here; the redraw goes on from the current
          // state, so it stays reproducible.
          usable = usable && static_cast<double>(row[static_cast<size_t>(l)]) > 1e-20;
          previous = cut;
        }
        if (usable) break;
      }
    }
  }
  return out;
}

std::string float_text(float value) {
  char text[40];
  // Nine significant digits identify any finite float, so the loop ends early for those; a NaN
  // equals nothing and reaches the last format.
  for (int digits = 6; digits <= 9; ++digits) {
    std::snprintf(text, sizeof text, "%.*g", digits, static_cast<double>(value));
    if (static_cast<float>(std::strtod(text, nullptr)) == value) return text;
  }
  std::snprintf(text, sizeof text, "%.17g", static_cast<double>(value));
  return text;
}

std::string start_file_text(const std::vector<std::vector<std::vector<float>>>& start) {
  std::string text;
  for (const auto& variable : start)
    for (const auto& row : variable) {
      for (size_t l = 0; l < row.size(); ++l) {
        if (l) text += ' ';
        text += float_text(row[l]);
      }
      text += '\n';
    }
  return text;
}

}  // namespace sweep
