// Placeholder stages until the model is built.
#include "model/model.h"

void allocate_model() {}
void normalize_gamma_row(int16_t) {}
void normalize_lambda_row(int16_t, int16_t) {}
void read_start_lambda() {}
void read_start_gamma() {}
void print_lambda_report() {}
void save_gamma_and_lambda() {}
