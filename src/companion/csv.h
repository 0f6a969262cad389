// The CSV of the companions' tables (starts.csv, summary.csv): LF line ends,
// a field quoted when it holds a comma, a quote or a line end, a quote in a
// quoted field doubled.
#pragma once

#include <string>
#include <vector>

namespace companion {

// The field as written in a row.
std::string csv_quote(const std::string& field);

// The fields of one row (a line without its line end).
std::vector<std::string> csv_split(const std::string& line);

}  // namespace companion
