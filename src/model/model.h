// The model: scores and pure type probabilities with their start values,
// start values from files, the probability report and the result files.
#pragma once

#include <cstdint>

void allocate_model();
void normalize_gamma_row(int16_t c);
void normalize_lambda_row(int16_t k, int16_t j);
void read_start_lambda();
void read_start_gamma();
void print_lambda_report();
void save_gamma_and_lambda();
