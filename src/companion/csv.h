// The CSV of the companions' tables (starts.csv, summary.csv): LF line ends,
// a field quoted when it holds a comma, a quote or a line end, a quote in a
// quoted field doubled.
#pragma once

#include <string>
#include <vector>

namespace companion {

// The header rows of a sweep's tables: qum-sweep writes them, qum-report reads
// the tables by them.
inline constexpr const char* STARTS_HEADER =
    "k,start,seed,log_likelihood,outer_iterations,status,reason,seconds,folder,marginal_log_likelihood,"
    "marginal_standard_error,marginal_bic,type_difference,score_update,probability_update,acceleration,tolerance,"
    "iteration_limit";
inline constexpr const char* SUMMARY_HEADER =
    "k,records,cells,best_log_likelihood,best_start,starts_within_0.01,starts_finished,parameters,"
    "marginal_log_likelihood,marginal_standard_error,alpha,marginal_aic,marginal_bic,replicated,chosen,"
    "largest_type_difference,starts_replicating,score_update,probability_update,acceleration,tolerance,"
    "iteration_limit";

// The field as written in a row.
std::string csv_quote(const std::string& field);

// A number as the fewest significant digits that read back as the same
// double ("1e-10", "2.5e-07", "0.000123456789"); a whole number in full
// ("20000").
std::string shortest_number(double value);

// The rows of CSV text, each its fields: a quoted field may hold line ends;
// rows end in LF or CR LF, and empty lines are no rows.
std::vector<std::vector<std::string>> csv_rows(const std::string& text);

// The fields of one row (a line without its line end).
std::vector<std::string> csv_split(const std::string& line);

}  // namespace companion
