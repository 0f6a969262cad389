// Data intake: the file set, the record store and data file reader, the cell
// file, and sorting and packing the records into cells.
#pragma once

#include <cstdint>

void open_input_files();
void open_output_files();

void allocate_pattern_table();
void allocate_record_store();
void read_data_file();
// n records, rows of `width` codes (slot 0 unused), keys of key_length characters.
void sort_records(int16_t n, int16_t width, int16_t key_length, int8_t** rows, char** keys);
void pack_records();
void write_cell_file();
void release_record_store();
void trim_pattern_table();
