/*
 * Draws records from a planted mixture, merges equal ones into weighted cells and fits one outer
 * iteration, so that benchmarks start from a repeatable mid-fit model. The constructor fills the
 * tables, install() hands their raw pointers to the global run state, and the fit calls then work
 * on them there. The result is kept as a warm copy, which feeds reset_model(), the flat arrays and
 * the start file. Since the run state owns none of this memory, the problem must outlive its use
 * there.
 */
#include "planted_problem.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/run_state.h"
#include "fit/fit.h"
#include "fit/planted_model.h"
#include "model/model.h"

namespace bench {

const ProblemShape PROBLEM_S = {"S", 2000, 20, 3, 3, 0, 4, 11};
const ProblemShape PROBLEM_L = {"L", 16249, 40, 3, 5, 2, 6, 12};
const ProblemShape PROBLEM_W = {"W", 16249, 64, 3, 3, 0, 10, 13};
const ProblemShape PROBLEM_M = {"M", 3000, 14, 3, 3, 0, 3, 23};
const ProblemShape PROBLEM_B = {"B", 2800, 25, 6, 6, 0, 5, 24};

using Seeded = fit_testing::SeededGenerator;  // the same data on every machine

// All draws come from one generator in a fixed order: level counts, records, then the
// perturbation. An added, removed or moved draw changes everything after it, and with it the
// benchmark's data.
PlantedProblem::PlantedProblem(const ProblemShape& shape) : shape_(shape) {
  const int J = shape.items, K = shape.K;
  Seeded random(shape.seed);
  levels_.assign(J + 1, 0);
  // One draw is used per item even when the range is a single value: with 3..3 a draw of 0.5 gives
  // 3 + int(0.5 * 1) = 3.
  for (int j = 1; j <= J; ++j)
    levels_[j] = shape.min_levels + static_cast<int>(random.next() * (shape.max_levels - shape.min_levels + 1));
  // Each pure type favours one level of every item.
  std::vector<std::vector<std::vector<double>>> truth(K, std::vector<std::vector<double>>(J + 1));
  for (int k = 0; k < K; ++k)
    for (int j = 1; j <= J; ++j) {
      std::vector<double>& row = truth[k][j];
      row.assign(levels_[j], 0.3 / levels_[j]);
      // The row still sums to 1: with 3 levels it holds 0.1, 0.1 and 0.8. The modulo makes types
      // share a favourite when K exceeds the level count, as k = 0 and k = 3 do at 3 levels.
      row[(k + j) % levels_[j]] += 0.7;
    }
  std::map<std::vector<int8_t>, float> cells;
  for (int r = 0; r < shape.records; ++r) {
    // With K = 3 a record scores 0.8 on its main type and 0.1 on the other two. K = 1 is handled
    // apart to avoid dividing by zero.
    std::vector<double> scores(K, K > 1 ? 0.2 / (K - 1) : 0.0);
    scores[static_cast<int>(random.next() * K) % K] = K > 1 ? 0.8 : 1.0;
    std::vector<int8_t> row;
    // The type is drawn anew for every item, so one record mixes answers from several types. The +
    // 1 turns the picked index into a code counted from 1.
    for (int j = 1; j <= J; ++j) row.push_back(static_cast<int8_t>(random.pick(truth[random.pick(scores)][j]) + 1));
    for (int e = 0; e < shape.externals; ++e) row.push_back(static_cast<int8_t>(1 + random.next() * 3));
    records_.push_back(row);
    // Externals are part of the key, so records with equal answers but different externals stay in
    // separate cells.
    cells[row] += 1.0f;
  }
  // Entry 0 is a filler that makes cells count from 1; cells() subtracts it again.
  codes_.emplace_back();
  weights_.push_back(0.0f);
  for (const auto& [row, weight] : cells) {
    std::vector<int8_t> codes(1, 0);
    codes.insert(codes.end(), row.begin(), row.end());
    codes_.push_back(codes);
    weights_.push_back(weight);
  }
  allocate_tables();
  // Start from the truth with every value off by up to 30%, then one outer
  // iteration, so that the timed calls see a model in mid-fit.
  install();
  for (int k = 1; k <= K; ++k)
    for (int j = 1; j <= J; ++j) {
      // The factor runs from 0.7 to 1.3, so the row no longer sums to 1 until it is normalized
      // below.
      for (int l = 1; l <= levels_[j]; ++l)
        run.lambda[k][j][l] = static_cast<float>(truth[k - 1][j][l - 1] * (0.7 + 0.6 * random.next()));
      normalize_lambda_row(static_cast<int16_t>(k), static_cast<int16_t>(j));
    }
  compute_log_likelihood();
  fit_G_0();
  fit_P_0();
  // Copied only after both updates, and before load_flat(), which reads the warm copies.
  warm_gamma_ = gamma_rows_;
  warm_lambda_ = float_tables_[0];
  load_flat();
}

// Needs levels_, codes_ and weights_ filled. Each table is a set of value rows plus spines of
// pointers into them, so resizing a row later would leave its spine dangling.
void PlantedProblem::allocate_tables() {
  const int J = shape_.items, K = shape_.K, C = cells();
  int maxlevels = 0;
  for (int j = 1; j <= J; ++j) maxlevels = std::max(maxlevels, levels_[j]);
  gamma_rows_.assign(C + 1, std::vector<float>(K + 1, 1.0f / K));
  gamma_spine_.assign(C + 1, nullptr);
  code_spine_.assign(C + 1, nullptr);
  for (int c = 1; c <= C; ++c) {
    gamma_spine_[c] = gamma_rows_[c].data();
    code_spine_[c] = codes_[c].data();
  }
  level_min_.assign(J + shape_.externals + 1, 1);
  // The 3 holds for the externals, whose codes are drawn from 1 to 3; the loop below overwrites
  // the items' entries.
  level_count_.assign(J + shape_.externals + 1, 3);
  for (int j = 1; j <= J; ++j) level_count_[j] = static_cast<int16_t>(levels_[j]);
  // lambda, backup, accum, gradient
  float_tables_.assign(4, std::vector<std::vector<std::vector<float>>>(
                              K + 1, std::vector<std::vector<float>>(J + 1, std::vector<float>(maxlevels + 1))));
  float_spines_.assign(4, std::vector<std::vector<float*>>(K + 1, std::vector<float*>(J + 1)));
  float_tops_.assign(4, std::vector<float**>(K + 1));
  for (int t = 0; t < 4; ++t)
    for (int k = 1; k <= K; ++k) {
      for (int j = 1; j <= J; ++j) float_spines_[t][k][j] = float_tables_[t][k][j].data();
      float_tops_[t][k] = float_spines_[t][k].data();
    }
  active_rows_.assign(K + 1, std::vector<std::vector<uint8_t>>(J + 1, std::vector<uint8_t>(maxlevels + 1)));
  active_spine_.assign(K + 1, std::vector<uint8_t*>(J + 1));
  active_top_.assign(K + 1, nullptr);
  fit_rows_.assign(K + 1, std::vector<int16_t>(J + 1, 1));
  fit_spine_.assign(K + 1, nullptr);
  for (int k = 1; k <= K; ++k) {
    for (int j = 1; j <= J; ++j) active_spine_[k][j] = active_rows_[k][j].data();
    active_top_[k] = active_spine_[k].data();
    fit_spine_[k] = fit_rows_[k].data();
  }
  for (int j = 1; j <= J; ++j)
    for (int k = 1; k <= K; ++k)
      for (int l = 1; l <= levels_[j]; ++l) float_tables_[0][k][j][l] = 1.0f / levels_[j];
}

void PlantedProblem::install() {
  const int J = shape_.items, K = shape_.K;
  run.settings.profiles = static_cast<int16_t>(K);
  run.settings.internal_count = static_cast<int16_t>(J);
  run.settings.external_count = static_cast<int16_t>(shape_.externals);
  run.settings.model_variable_count = static_cast<int16_t>(J + shape_.externals);
  // The count is narrowed to 16 bits, so a shape may not yield more than 32,767 cells.
  run.cell_count = static_cast<int16_t>(cells());
  run.cell_codes = code_spine_.data();
  run.cell_weights = weights_.data();
  run.level_min = level_min_.data();
  run.level_count = level_count_.data();
  int maxlevels = 0;
  for (int j = 1; j <= J; ++j) maxlevels = std::max(maxlevels, levels_[j]);
  run.maxlevels = static_cast<int16_t>(maxlevels);
  run.gamma = gamma_spine_.data();
  run.lambda = float_tops_[0].data();
  run.lambda_backup = float_tops_[1].data();
  run.lambda_accum = float_tops_[2].data();
  run.lambda_gradient = float_tops_[3].data();
  run.lambda_active = active_top_.data();
  run.lambda_fit = fit_spine_.data();
  run.outer_iteration = 1;
  // The constructor's own call comes before any warm copy exists and skips this; later calls
  // restore the warm state.
  if (!warm_gamma_.empty()) reset_model();
}

// Call it only while this problem is installed: the values go into its own tables, but the
// likelihood is computed from the run state.
void PlantedProblem::reset_model() {
  for (size_t c = 1; c < gamma_rows_.size(); ++c) gamma_rows_[c] = warm_gamma_[c];
  // Copying in place keeps the buffers that the spines, and through them run.lambda, point to.
  for (size_t k = 1; k < warm_lambda_.size(); ++k)
    for (size_t j = 1; j < warm_lambda_[k].size(); ++j)
      std::copy(warm_lambda_[k][j].begin(), warm_lambda_[k][j].end(), float_tables_[0][k][j].begin());
  compute_log_likelihood();
}

void PlantedProblem::load_flat() {
  const int J = shape_.items, K = shape_.K, C = cells();
  flat_first.assign(J + 1, 0);
  std::vector<int>& first = flat_first;
  int total = 0;
  for (int j = 1; j <= J; ++j) {
    // Level counts 3, 4 and 5 give first rows 0, 3 and 7, and a total of 12.
    first[j] = total;
    total += levels_[j];
  }
  flat_levels.assign(static_cast<size_t>(total) * K, 0.0f);
  // The K values of one level lie side by side, so a cell's probability is a dot product of two
  // contiguous runs.
  for (int j = 1; j <= J; ++j)
    for (int l = 1; l <= levels_[j]; ++l)
      for (int k = 1; k <= K; ++k) flat_levels[(first[j] + l - 1) * K + k - 1] = warm_lambda_[k][j][l];
  flat_scores.assign(static_cast<size_t>(C) * K, 0.0f);
  flat_answer.assign(static_cast<size_t>(C) * J, 0);
  flat_weights.assign(C, 0.0f);
  for (int c = 1; c <= C; ++c) {
    for (int k = 1; k <= K; ++k) flat_scores[(c - 1) * K + k - 1] = warm_gamma_[c][k];
    // Stored already multiplied by K: first row 3, code 2 and K = 6 give (3 + 2 - 1) * 6 = 24, an
    // index straight into flat_levels.
    for (int j = 1; j <= J; ++j) flat_answer[(c - 1) * J + j - 1] = (first[j] + codes_[c][j] - 1) * K;
    flat_weights[c - 1] = weights_[c];
  }
}

namespace {

// A file this program writes; one that cannot be made ends the program.
std::FILE* create_file(const std::string& path) {
  std::FILE* out = std::fopen(path.c_str(), "wb");
  if (!out) {
    std::fprintf(stderr, "cannot write %s: %s\n", path.c_str(), std::strerror(errno));
    std::exit(1);
  }
  return out;
}

}  // namespace

// Writes the records as drawn, not the cells, so duplicates keep their own lines and keys.
void PlantedProblem::write_data_file(const std::string& path) const {
  std::FILE* out = create_file(path);
  for (size_t r = 0; r < records_.size(); ++r) {
    std::fprintf(out, "R%05zu", r + 1);
    for (int8_t code : records_[r]) std::fprintf(out, " %d", code);
    std::fputs("\r\n", out);
  }
  std::fclose(out);
}

void PlantedProblem::write_start_file(const std::string& path) const {
  std::FILE* out = create_file(path);
  for (int j = 1; j <= shape_.items; ++j)
    for (int k = 1; k <= shape_.K; ++k) {
      // Four decimals round the warm values, so a fit from this file starts close to the warm
      // state, not exactly on it.
      for (int l = 1; l <= levels_[j]; ++l) std::fprintf(out, "%10.4f", warm_lambda_[k][j][l]);
      std::fputs("\n", out);
    }
  std::fclose(out);
}

void PlantedProblem::write_control_file(const std::string& path, const char* data, const char* start,
                                        bool gradient) const {
  std::string names;
  // Each name brings its own leading space, so the lists can follow a keyword directly, and an
  // empty externals string means there are none.
  for (int j = 1; j <= shape_.items; ++j) names += " V" + std::to_string(j);
  std::string externals;
  for (int e = 1; e <= shape_.externals; ++e) externals += " X" + std::to_string(e);
  std::FILE* out = create_file(path);
  std::fprintf(out, "INFILE %s;\nINPUT ID%s%s;\nINTERNAL%s;\n", data, names.c_str(), externals.c_str(), names.c_str());
  if (!externals.empty()) std::fprintf(out, "EXTERNAL%s;\n", externals.c_str());
  std::fprintf(out, "PROFILES %d;\nRECORDS %d;\n", shape_.K, shape_.records);
  if (start) std::fprintf(out, "INLAMBDA %s;\n", start);
  if (gradient) std::fputs("GAMMAFIT GRADIENT;\nLAMBDAFIT GRADIENT;\n", out);
  std::fclose(out);
}

}  // namespace bench
