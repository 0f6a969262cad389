// A run state filled by hand up to the point where the model is built: the
// settings, packed cells with their codes and frequencies, the level ranges,
// variable names and, where a test needs them, the record-to-cell numbers
// and open start and result files. Everything comes from guarded_alloc as
// the earlier stages allocate it. The log goes to model.log.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "base/alloc.h"
#include "base/managed_file.h"
#include "base/run_state.h"
#include "console/console.h"
#include "model/model.h"
#include "support/run_fixture.h"

namespace model_testing {

template <typename T>
T* block(size_t count) {
  return static_cast<T*>(guarded_alloc(count * sizeof(T)));
}

struct Variable {
  const char* name;
  int lowest_code;
  int levels;
  bool internal = true;
};

struct Cell {
  std::vector<int> codes;  // one per model variable, internal ones first
  float weight = 1.0f;
};

class ModelTest : public testing_support::RunTest {
 protected:
  void SetUp() override {
    RunTest::SetUp();
    start_log();
  }
  void TearDown() override {
    fix_random_seed_for_testing(false, 0);
    RunTest::TearDown();
  }

  // A fresh run state and log, for the next case of a table.
  void restart() {
    testing_support::discard_run();
    start_log();
  }

  // K pure types over the variables (internal ones listed first) and cells.
  void build(int K, const std::vector<Variable>& variables, const std::vector<Cell>& cells) {
    RunSettings& s = run.settings;
    const int M = static_cast<int>(variables.size());
    s.profiles = static_cast<int16_t>(K);
    s.input_count = static_cast<int16_t>(M);
    s.model_variable_count = static_cast<int16_t>(M);
    s.internal_count = 0;
    run.level_min = block<int16_t>(M + 1);
    run.level_count = block<int16_t>(M + 1);
    for (int j = 1; j <= M; ++j) {
      const Variable& v = variables[j - 1];
      if (v.internal) ++s.internal_count;
      s.external_count = static_cast<int16_t>(M - s.internal_count);
      // INPUT order is the reverse of the model order, so that a report
      // taking the INPUT slot for the model slot shows the wrong name.
      const int input = M + 1 - j;
      s.variable_order[j] = static_cast<uint8_t>(input);
      s.variable_names[input] = block<char>(std::strlen(v.name) + 1);
      std::strcpy(s.variable_names[input], v.name);
      run.level_min[j] = static_cast<int16_t>(v.lowest_code);
      run.level_count[j] = static_cast<int16_t>(v.levels);
    }
    const int C = static_cast<int>(cells.size());
    run.cell_count = static_cast<int16_t>(C);
    run.cell_codes = block<int8_t*>(C + 1);
    run.cell_weights = block<float>(C + 1);
    for (int c = 1; c <= C; ++c) {
      run.cell_codes[c] = block<int8_t>(M + 1);
      for (int j = 1; j <= M; ++j) run.cell_codes[c][j] = static_cast<int8_t>(cells[c - 1].codes[j - 1]);
      run.cell_weights[c] = cells[c - 1].weight;
    }
  }

  // The records' cells in store order, as the packing leaves them for a
  // start score file; the data file's line count is the number of records.
  void set_record_cells(const std::vector<int>& cells) {
    run.record_cells = block<int16_t>(cells.size() + 1);
    for (size_t r = 0; r < cells.size(); ++r) run.record_cells[r + 1] = static_cast<int16_t>(cells[r]);
    write_file("model.dat", "");
    run.data_file = open_managed_file("model.dat", "rt");
    run.data_file->line_count = static_cast<int16_t>(cells.size());
  }

  ManagedTextFile* start_file(const std::string& name, const std::string& content) {
    write_file(name, content);
    return open_managed_file(name.c_str(), "rt");
  }

  void open_result_files() {
    run.gamma_out_file = open_managed_file("model.gam", "wt");
    run.lambda_out_file = open_managed_file("model.lam", "wt");
  }
  // Flushes and closes the result files so that they can be read back.
  void close_result_files() {
    run.gamma_out_file = close_managed_file(run.gamma_out_file);
    run.lambda_out_file = close_managed_file(run.lambda_out_file);
  }

  std::vector<float> gamma_row(int c) {
    return std::vector<float>(run.gamma[c] + 1, run.gamma[c] + 1 + run.settings.profiles);
  }
  std::vector<float> lambda_row(int k, int j) {
    return std::vector<float>(run.lambda[k][j] + 1, run.lambda[k][j] + 1 + run.level_count[j]);
  }

  // The lines written to the log so far, without their CR LF.
  std::vector<std::string> log_lines() { return lines_of(read_file("model.log")); }

  static std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    size_t from = 0;
    for (size_t at; (at = text.find("\r\n", from)) != std::string::npos; from = at + 2)
      lines.push_back(text.substr(from, at - from));
    return lines;
  }

  static bool contains(const std::vector<std::string>& lines, const std::string& line) {
    for (const std::string& l : lines)
      if (l == line) return true;
    return false;
  }

 private:
  void start_log() {
    create_log_file("model.ctl");
    setup_screen();
  }
};

}  // namespace model_testing
