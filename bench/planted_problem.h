// Fit problems for the benchmarks: records drawn from a planted model with a
// fixed seed, packed into cells and installed in the run state the way the
// intake and model stages leave it, from tables owned here.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace bench {

struct ProblemShape {
  const char* name;
  int records;
  int items;        // internal variables
  int min_levels;   // levels per item drawn from min..max
  int max_levels;
  int externals;    // external variables of 3 codes (they only split cells)
  int K;
  uint32_t seed;
};

// S, L and W of the suite; M (3,000 records, 14 items of 3 levels, K = 3)
// and B (bfi-like: 2,800 records, 25 items of 6 levels) of the fits to the
// maximum.
extern const ProblemShape PROBLEM_S, PROBLEM_L, PROBLEM_W, PROBLEM_M, PROBLEM_B;

class PlantedProblem {
 public:
  explicit PlantedProblem(const ProblemShape& shape);

  // Points the run state at this problem's tables, with the scores and
  // probabilities of the warm state (one outer iteration from a perturbed
  // truth), every row fitted.
  void install();
  // Puts the warm scores and probabilities back.
  void reset_model();

  // The records as a data file with a case key and all variables.
  void write_data_file(const std::string& path) const;
  // The warm probabilities as a start file (per variable, per pure type one
  // line), and a control file for the data and start (an INLAMBDA argument;
  // null: no INLAMBDA statement) with the given score and probability
  // updates.
  void write_start_file(const std::string& path) const;
  void write_control_file(const std::string& path, const char* data, const char* start, bool gradient) const;

  const ProblemShape& shape() const { return shape_; }
  int cells() const { return static_cast<int>(weights_.size()) - 1; }
  const std::vector<int>& levels() const { return levels_; }

  // Flat copies for the bare arithmetic: scores c*K.., the transposed
  // probabilities per (j, l) (level l of variable j is row flat_first[j] +
  // l - 1), each answer's row offset per (c, j), weights.
  std::vector<float> flat_scores, flat_levels, flat_weights;
  std::vector<int> flat_answer, flat_first;

 private:
  void allocate_tables();
  void load_flat();

  ProblemShape shape_;
  std::vector<int> levels_;                        // [j] 1..J
  std::vector<std::vector<int8_t>> records_;       // codes of every record, internal then external
  std::vector<std::vector<int8_t>> codes_;         // [c][0..M]
  std::vector<float> weights_;                     // [c]
  std::vector<std::vector<float>> gamma_rows_;     // [c][0..K]
  std::vector<float*> gamma_spine_;
  std::vector<int8_t*> code_spine_;
  std::vector<int16_t> level_min_, level_count_;
  // lambda-shaped tables: [table][k][j][0..maxlevels]
  std::vector<std::vector<std::vector<std::vector<float>>>> float_tables_;
  std::vector<std::vector<std::vector<float*>>> float_spines_;
  std::vector<std::vector<float**>> float_tops_;
  std::vector<std::vector<std::vector<uint8_t>>> active_rows_;
  std::vector<std::vector<uint8_t*>> active_spine_;
  std::vector<uint8_t**> active_top_;
  std::vector<std::vector<int16_t>> fit_rows_;
  std::vector<int16_t*> fit_spine_;
  std::vector<std::vector<float>> warm_gamma_;
  std::vector<std::vector<std::vector<float>>> warm_lambda_;
};

}  // namespace bench
