// Fitting: the log-likelihood, the iteration report, the outer loop and the
// updates.
//
// An update is named fit_<set>_<algorithm>, as its report lines in the log
// are: the set is G, the scores gamma (one row of K per cell), or P, the
// pure type probabilities lambda (one row of L(j) per pure type and
// internal variable); the algorithm is the index GAMMAFIT / LAMBDAFIT
// leave in gamma_algorithm / lambda_algorithm:
//   0  the fixed-point update, the default ("Morvath 1974" in the log): each
//      row is replaced by its weighted answer shares and kept only when the
//      log-likelihood does not fall;
//   1  the gradient update (GRADIENT): a step along the gradient of the
//      log-likelihood, halved until it gains;
//   2  the EM update (EM): the expectation-maximisation step, taken as it is.
// The outer loop alternates one score update and one probability update.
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

// The fitting stage: the outer iterations until the log-likelihood stops
// changing, the limit is met or the user cancels.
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
// The labels of the iteration lines, as the updates write them. fit_G_2,
// fit_P_0 and fit_P_2 put back a step that ends below its reference after
// writing its line, so a line of theirs below the value the fit stood at
// shows a step that was undone. SQUAREM is the extrapolation of ACCELERATE.
inline constexpr const char* FIT_G_0_LABEL = "fit_G_0";
inline constexpr const char* FIT_P_0_LABEL = "fit_P_0";
inline constexpr const char* FIT_G_1_LABEL = "fit_G_1";
inline constexpr const char* FIT_P_1_LABEL = "fit_P_1";
inline constexpr const char* FIT_G_2_LABEL = "fit_G_2";
inline constexpr const char* FIT_P_2_LABEL = "fit_P_2";
inline constexpr const char* SQUAREM_LABEL = "SQUAREM";

void fit_G_0();  // scores, fixed point
void fit_P_0();  // probabilities, fixed point
void fit_G_1();  // scores, gradient
void fit_P_1();  // probabilities, gradient
// The gradient of the log-likelihood in the probabilities (into
// lambda_gradient, over the rows lambda_active marks); returns the sum of
// its squares.
double gradient_P();
void fit_G_2();  // scores, EM
void fit_P_2();  // probabilities, EM
