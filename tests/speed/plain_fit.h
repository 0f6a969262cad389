// The fit's arithmetic written the straightforward way: one routine per
// update, every probability recomputed where it is used, one thread. The
// fast routines of the program must give exactly the same floats and
// doubles; these are the reference they are compared with.
#pragma once

#include <cstdint>

namespace plain_fit {

double cell_log_likelihood(int16_t c);
double compute_log_likelihood();
void fit_G_0();
void fit_P_0();
void fit_G_1();
void fit_P_1();
double gradient_G(int16_t c, double* grad, int16_t* active);
double gradient_P();

}  // namespace plain_fit
