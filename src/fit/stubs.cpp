// Placeholder stages until fitting is built.
#include "fit/fit.h"

double cell_log_likelihood(int16_t) { return 0.0; }
// Leaves run.log_likelihood as it was, so run_score_update still works its cells but gets no new
// likelihood from this call.
double compute_log_likelihood() { return 0.0; }
void report_iteration(const char*, double, int16_t) {}
void fit_model() {}
void fit_G_0() {}
void fit_P_0() {}
void fit_G_1() {}
void fit_P_1() {}
double gradient_G(int16_t, double*, int16_t*) { return 0.0; }
double gradient_P() { return 0.0; }
