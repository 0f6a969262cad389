// Placeholder stages until the control file reader is built.
#include "control/control.h"

void read_control_file(const char*) {}
void check_statements() {}
void build_variable_order() {}
void print_control_summary() {}
