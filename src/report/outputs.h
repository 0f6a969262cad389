// The files for R, pandas and Stata: one row per record with its scores,
// one row per pure type, variable and level with its probability, and the
// whole report as JSON. LF line ends, a header row, pure types in the
// canonical order.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "report/analysis.h"
#include "report/fit.h"

namespace report {

using Json = nlohmann::ordered_json;

std::string scores_csv(const Fit& fit, const Analysis& analysis);
std::string probabilities_csv(const Fit& fit, const Analysis& analysis);
// Everything the page shows, and the run's settings.
Json fit_json(const Fit& fit, const Analysis& analysis);

// A number with four decimals, as the run's files print it.
std::string four_decimals(double value);

// JSON text; a name or key that is not UTF-8 has its stray bytes replaced
// by U+FFFD (the CSV files keep them as they are).
std::string json_text(const Json& json, int indent);

// Writes each (path, text) as one set: every file whole, and either all of
// them replace the earlier ones or none does; on a failure throws
// ReportError naming the file and the system's reason.
void write_text_files(const std::vector<std::pair<std::string, std::string>>& files);

}  // namespace report
