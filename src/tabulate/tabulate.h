// Tabulation: the level range of every model variable and the marginal tables.
#pragma once

void compute_level_ranges();
void count_levels();
void print_marginal_tables();
void note_dichotomous();
