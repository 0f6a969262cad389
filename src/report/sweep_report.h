// A sweep folder read back: its summary by K, its starts, and the best
// start of each K read as a run of its own.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "report/outputs.h"
#include "report/page.h"

namespace report {

// One CSV file: its header and rows, each row a map from column to field.
struct CsvTable {
  std::vector<std::string> header;
  std::vector<std::map<std::string, std::string>> rows;
};
// Reads a CSV file (LF or CR LF, fields quoted as CSV does); every column
// named in `needed` must be in the header. Throws ReportError.
CsvTable read_csv(const std::string& path, const std::vector<std::string>& needed);

// Writes the sweep's page, JSON and per-K CSV files into `output_dir`;
// returns the files written.
std::vector<std::string> report_sweep(const std::string& sweep_dir, const std::string& output_dir);

}  // namespace report
