// The model: scores and pure type probabilities with their start values,
// start values from files, the probability report and the result files.
#pragma once

#include <cstdint>
#include <string>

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

// The table of pure type probabilities on the log.
void print_lambda_report();
// The score file (.gam) and the probability file (.lam).
void save_gamma_and_lambda();

// For tests: seed the generator with `seed` instead of the time of day
// (fixed = false goes back to the clock).
void fix_random_seed_for_testing(bool fixed, unsigned seed);
