// A small model state built by hand for the fitting tests: cells with their
// codes and frequencies, level ranges, scores, probabilities and the work
// tables of the updates, all from guarded_alloc as the real stages do. The
// log goes to fit.log, read back as lines.
#pragma once

#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "base/alloc.h"
#include "base/run_state.h"
#include "console/console.h"
#include "fit/fit.h"
#include "fit/kernels.h"
#include "model/model.h"
#include "support/run_fixture.h"

namespace fit_testing {

struct Cell {
  std::vector<int> levels;  // 1-based level on each internal variable; 0: a missing answer (code -1)
  float weight;
};

class FitTest : public testing_support::RunTest {
 protected:
  void SetUp() override {
    RunTest::SetUp();
    create_log_file("fit.ctl");
    setup_screen();
  }

  void TearDown() override {
    fit::use_kernels(fit::fast_kernels());
    RunTest::TearDown();
  }

  // The log-likelihood of cell c under the current tables.
  static double cell_sum(int c) {
    fit::kernels().load_levels();
    return cell_log_likelihood(static_cast<int16_t>(c));
  }

  // Runs `check` once with each implementation of the kernels.
  template <typename Check>
  static void with_each_kernels(Check&& check) {
    for (const fit::Kernels* kernels : {&fit::plain_kernels(), &fit::fast_kernels()}) {
      SCOPED_TRACE(std::string(kernels->name) + " kernels");
      fit::use_kernels(*kernels);
      check();
    }
  }

  // A fresh run state and log, for the next case of a table.
  void restart() {
    testing_support::discard_run();
    create_log_file("fit.ctl");
    setup_screen();
  }

  // K pure types; variable j has levels[j - 1] levels and lowest code
  // lowest_code; scores start at 1/K, probabilities at 1/L(j), all rows fitted.
  // A level 0 is the code -1 and makes the run one with MISSING -1.
  void build(int K, const std::vector<int>& levels, const std::vector<Cell>& cells, int lowest_code = 1) {
    const int J = static_cast<int>(levels.size());
    const int C = static_cast<int>(cells.size());
    run.settings.profiles = static_cast<int16_t>(K);
    run.settings.internal_count = static_cast<int16_t>(J);
    run.settings.model_variable_count = static_cast<int16_t>(J);
    run.cell_count = static_cast<int16_t>(C);
    run.level_min = guarded_array<int16_t>(J + 1);
    run.level_count = guarded_array<int16_t>(J + 1);
    run.maxlevels = 0;
    for (int j = 1; j <= J; ++j) {
      run.level_min[j] = static_cast<int16_t>(lowest_code);
      run.level_count[j] = static_cast<int16_t>(levels[j - 1]);
      if (levels[j - 1] > run.maxlevels) run.maxlevels = static_cast<int16_t>(levels[j - 1]);
    }
    run.cell_codes = guarded_alloc_rows<int8_t>(C + 1);
    run.cell_weights = guarded_array<float>(C + 1);
    run.gamma = guarded_alloc_rows<float>(C + 1);
    for (int c = 1; c <= C; ++c) {
      run.cell_codes[c] = guarded_array<int8_t>(J + 1);
      for (int j = 1; j <= J; ++j) {
        const int level = cells[c - 1].levels[j - 1];
        run.cell_codes[c][j] = static_cast<int8_t>(level == 0 ? -1 : level + lowest_code - 1);
        if (level == 0) run.settings.missing_code_flags[-1 + 128] = 1;
      }
      run.cell_weights[c] = cells[c - 1].weight;
      run.gamma[c] = guarded_array<float>(K + 1);
      for (int k = 1; k <= K; ++k) run.gamma[c][k] = 1.0f / static_cast<float>(K);
    }
    run.lambda = lambda_table<float>(K, J);
    run.lambda_backup = lambda_table<float>(K, J);
    run.lambda_accum = lambda_table<float>(K, J);
    run.lambda_gradient = lambda_table<float>(K, J);
    run.lambda_active = lambda_table<uint8_t>(K, J);
    run.lambda_fit = guarded_alloc_rows<int16_t>(K + 1);
    for (int k = 1; k <= K; ++k) {
      run.lambda_fit[k] = guarded_array<int16_t>(J + 1);
      for (int j = 1; j <= J; ++j) {
        run.lambda_fit[k][j] = 1;
        for (int l = 1; l <= levels[j - 1]; ++l) run.lambda[k][j][l] = 1.0f / static_cast<float>(levels[j - 1]);
      }
    }
    if (run.settings.missing_code_flags[-1 + 128]) mark_missing({});
  }

  // Makes the listed codes missing answers too (as MISSING does) and counts
  // the internal variables each cell answers.
  void mark_missing(const std::vector<int>& codes) {
    run.settings.missing_given = 1;
    for (int code : codes) run.settings.missing_code_flags[code + 128] = 1;
    if (!run.cell_answered) run.cell_answered = guarded_array<int16_t>(run.cell_count + 1);
    for (int c = 1; c <= run.cell_count; ++c) {
      int16_t answered = 0;
      for (int j = 1; j <= run.settings.internal_count; ++j) answered += is_missing_code(run.cell_codes[c][j]) ? 0 : 1;
      run.cell_answered[c] = answered;
    }
  }

  void set_gamma(int c, const std::vector<float>& row) {
    for (size_t k = 0; k < row.size(); ++k) run.gamma[c][k + 1] = row[k];
  }
  void set_lambda(int k, int j, const std::vector<float>& row) {
    for (size_t l = 0; l < row.size(); ++l) run.lambda[k][j][l + 1] = row[l];
  }
  std::vector<float> gamma_row(int c) {
    return std::vector<float>(run.gamma[c] + 1, run.gamma[c] + 1 + run.settings.profiles);
  }
  std::vector<float> lambda_row(int k, int j) {
    return std::vector<float>(run.lambda[k][j] + 1, run.lambda[k][j] + 1 + run.level_count[j]);
  }

  // The lines written to the log so far, without their CR LF.
  std::vector<std::string> log_lines() {
    std::string text = read_file("fit.log");
    std::vector<std::string> lines;
    size_t from = 0;
    for (size_t at; (at = text.find("\r\n", from)) != std::string::npos; from = at + 2)
      lines.push_back(text.substr(from, at - from));
    return lines;
  }
  // The report lines (those that start with a right-aligned update label).
  std::vector<std::string> report_lines() {
    std::vector<std::string> out;
    for (const std::string& line : log_lines())
      if (line.rfind("   fit_", 0) == 0) out.push_back(line);
    return out;
  }

  // True once the model's row normalisations are the real ones (they come
  // from the model area; until it is merged they do nothing).
  static bool model_normalisation_present() {
    float row[3] = {0.0f, 2.0f, 2.0f};
    float* rows[2] = {nullptr, row};
    float** saved = run.gamma;
    int16_t saved_k = run.settings.profiles;
    run.gamma = rows;
    run.settings.profiles = 2;
    normalize_gamma_row(1);
    run.gamma = saved;
    run.settings.profiles = saved_k;
    return row[1] == 0.5f;
  }

 private:
  template <typename T>
  T*** lambda_table(int K, int J) {
    T*** table = guarded_alloc_rows<T*>(K + 1);
    for (int k = 1; k <= K; ++k) {
      table[k] = guarded_alloc_rows<T>(J + 1);
      for (int j = 1; j <= J; ++j) table[k][j] = guarded_array<T>(run.maxlevels + 1);
    }
    return table;
  }
};

#define REQUIRE_MODEL_NORMALISATION()                                                   \
  do {                                                                                   \
    if (!model_normalisation_present()) GTEST_SKIP() << "row normalisation not merged yet"; \
  } while (0)

}  // namespace fit_testing
