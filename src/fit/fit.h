// Fitting: the log-likelihood, the iteration report, the fitting driver and
// the four update algorithms (fixed-point and gradient updates of the scores
// and of the pure type probabilities).
#pragma once

#include <cstdint>

double cell_log_likelihood(int16_t c);
double compute_log_likelihood();
void report_iteration(const char* label, double reference, int16_t count);

void fit_model();
void fit_G_0();
void fit_P_0();
void fit_G_1();
void fit_P_1();
double gradient_G(int16_t c, double* grad, int16_t* active);
double gradient_P();
