// The control file: its reader, the statement checks, the variable order and
// the printed summary.
#pragma once

#include <cstdint>

void read_control_file(const char* argument);
void check_statements();
void build_variable_order();
void print_control_summary();
