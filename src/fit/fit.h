// Fitting: the log-likelihood, the iteration report, the fitting driver and
// the four update algorithms (fixed-point and gradient updates of the scores
// and of the pure type probabilities).
#pragma once

#include <cstdint>

// The unweighted log-likelihood of cell c, and the gradient of its scores
// (grad and active indexed 1..K; returns the sum of the squares of the
// active components), from the probabilities the kernels last took in
// (compute_log_likelihood and every update take them in).
double cell_log_likelihood(int16_t c);
double gradient_G(int16_t c, double* grad, int16_t* active);
double compute_log_likelihood();
// Stores a log-likelihood: `log_likelihood` gets it rounded to float and
// `log_likelihood_exact` keeps the double.
void store_log_likelihood(double value);
void report_iteration(const char* label, double reference, int16_t count);

// The relative change below which the outer loop and the updates stop
// (TOLERANCE, else REL_TOLERANCE), and the most outer iterations
// (ITERATIONS, else MAX_OUTER_ITERATIONS).
double fit_tolerance();
int16_t outer_iteration_limit();

void fit_model();

// The beginnings of the fit's own log lines, for the programs that read a
// log back: "Algorithm for QUM scores is Gradient.", "Initial log-likelihood
// is -1530.2201 .", "Final log-likelihood is -1452.1732.", "*cancelled*";
// the iteration report lines are "%10.10s  %3d.%03d %15.5lf %15.7lf" (label,
// outer iteration, the update's count, log-likelihood, relative change).
inline constexpr const char* SCORE_ALGORITHM_LINE = "Algorithm for QUM scores is ";
inline constexpr const char* PROBABILITY_ALGORITHM_LINE = "Algorithm for pure type probabilities is ";
inline constexpr const char* INITIAL_LOG_LIKELIHOOD_LINE = "Initial log-likelihood is ";
inline constexpr const char* FINAL_LOG_LIKELIHOOD_LINE = "Final log-likelihood is ";
inline constexpr const char* CANCELLED_LINE = "*cancelled*";
void fit_G_0();
void fit_P_0();
void fit_G_1();
void fit_P_1();
double gradient_P();
void fit_G_2();
void fit_P_2();
