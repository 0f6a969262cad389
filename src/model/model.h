// The model: scores and pure type probabilities with their start values,
// start values from files, the probability report and the result files.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// Builds gamma, lambda and their companion tables and gives them their start
// values (a file start leaves lambda all zero for read_start_lambda).
void allocate_model();

// Puts a score row on the simplex: negative entries become 0, a row summing
// below EPSILON becomes 1/K everywhere.
void normalize_gamma_row(int16_t c);
// Puts a probability row on the simplex: entries not above EPSILON become 0,
// a row summing below EPSILON becomes 1/L(j) everywhere.
void normalize_lambda_row(int16_t k, int16_t j);

// Start values from the files named by INLAMBDA and INGAMMA.
void read_start_lambda();
void read_start_gamma();

// The table of pure type probabilities on the log: PROBABILITY_TABLE_TITLE,
// a rule, the "K =" header, then per internal variable one line per level
// ("%-10.10s %d " with the name on its first level, 11 blanks before the
// code on the others) with the K probabilities ("%10.4lf", or "%9.4lf*" for
// a row held fixed), and an empty line after each variable.
void print_lambda_report();
inline constexpr const char* PROBABILITY_TABLE_TITLE = "Pure type probabilities";

// Appends the part of a cell's score file line before its K scores: the
// cell number, its frequency and its internal codes ("%05d %5.0lf   ", then
// "%2d" per code). The scores follow, each "%10.4lf". The one place the
// score file's layout is written; the companions read the file by it.
void append_score_line_start(std::string& line, int cell, float frequency, const int8_t* internal_codes, int J);
// The score file (.gam) and the probability file (.lam).
void save_gamma_and_lambda();

// Pure types that ended identical: the groups of pure types 1..K that
// `same` finds alike (each of two or more, by their first member), and a
// group's numbers as "1, 2 and 3". The warning says IDENTICAL_TYPES_ADVICE
// after them.
std::vector<std::vector<int>> identical_groups(int K, const std::function<bool(int, int)>& same);
std::string numbers_text(const std::vector<int>& numbers);
inline constexpr const char* IDENTICAL_TYPES_ADVICE = "are identical: start from a file, RANDOM, or use several starts";

// For tests: seed the generator with `seed` instead of the time of day
// (fixed = false goes back to the clock).
void fix_random_seed_for_testing(bool fixed, unsigned seed);
