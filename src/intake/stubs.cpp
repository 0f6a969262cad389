// Placeholder stages until data intake is built.
#include "intake/intake.h"

void open_input_files() {}
void open_output_files() {}
void allocate_pattern_table() {}
void allocate_record_store() {}
void read_data_file() {}
void sort_records(int16_t, int16_t, int16_t, int8_t**, char**) {}
void pack_records() {}
void write_cell_file() {}
void release_record_store() {}
void trim_pattern_table() {}
