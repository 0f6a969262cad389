// A finished run read back: the settings from its control file, the data
// again through qum's own intake (names, levels, marginal counts, every
// record's key, codes and cell), and the run's cell, score, probability and
// log files. The data must still give the cell file the run wrote.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

#include "companion/run_log.h"

namespace report {

// A fault of the report, with the file it concerns.
struct ReportError : std::runtime_error {
  ReportError(std::string file, const std::string& message) : std::runtime_error(message), file(std::move(file)) {}
  std::string file;
};

struct Variable {
  std::string name;
  bool internal = true;
  int level_min = 0;                  // code of level 1
  std::vector<double> level_weights;  // records at each level, levels 1..L as 0..L-1
};

struct Record {
  std::string key;
  int cell = 0;            // 1-based cell number, as in the cell file
  std::vector<int> codes;  // one per model variable, internal ones first
};

struct Cell {
  std::vector<int> codes;  // one per model variable
  double frequency = 0.0;
};

struct Settings {
  std::string case_label;
  bool no_id = false;
  int profiles = 0;
  int max_records = 0;
  std::string data_file;       // as INFILE names it
  std::string score_start;     // "Default (equal values)", ... or the start file's name
  std::string probability_start;
  bool fit_scores = true;
  bool fit_probabilities = true;
  std::string score_algorithm;  // "Morvath 1974" or "Gradient"
  std::string probability_algorithm;
};

struct Study {
  std::string control_path;  // as given
  std::string name;          // the result files' base name
  std::string result_stem;   // directory + base name: stem + ".gam" is the score file
  std::string log_path, cell_path, score_path, probability_path, data_path;
  Settings settings;
  int internal_count = 0;
  std::vector<Variable> variables;  // model variables, internal ones first
  double total_weight = 0.0;
  std::vector<Record> records;      // in data file order
  std::vector<Cell> cells;          // cell c is cells[c - 1]
  // As the run wrote them, in the files' own pure type order.
  std::vector<std::vector<double>> scores;                     // [cell][k]
  std::vector<std::vector<std::vector<double>>> probabilities;  // [k][internal j][level]
  companion::RunLog log;
};

// Reads the run of `control_path`. A relative data file name is taken from
// `work_dir` when it is not empty (a sweep's start folder), else from the
// working directory, as qum takes it. Throws ReportError.
Study read_study(const std::string& control_path, const std::string& work_dir);

}  // namespace report
