// Placeholder stages until tabulation is built.
#include "tabulate/tabulate.h"

void compute_level_ranges() {}
void count_levels() {}
void print_marginal_tables() {}
void note_dichotomous() {}
