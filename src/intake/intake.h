// Data intake: the file set, the record store and data file reader, the cell
// file, and sorting and packing the records into cells.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// -- file set ------------------------------------------------------------------
void open_input_files();
void open_output_files();
// At the normal end: the three result files written out and renamed over
// their final names, cell, score, probability file in that order.
void commit_output_files();

// Where the result names come from in a control file name: the directory is
// everything up to and including the last "/", the name part follows it, and
// its extension starts at the last "." of the name part that is not its first
// character. `name` points into the path; `name_length` is the name part
// without its extension, never cut (two studies whose names begin alike must
// not share result files).
struct OutputNameParts {
  size_t directory_length = 0;
  const char* name = nullptr;
  size_t name_length = 0;
};
OutputNameParts split_output_name(const char* path);

// -- record store and data file reader -----------------------------------------
void allocate_record_store();
void read_data_file();
void write_cell_file();
void release_record_store();

// Separators of the data file: a line end (NUL, LF, CR), a blank, a tab or a
// comma.
inline bool is_line_end(char c) { return c == '\0' || c == '\n' || c == '\r'; }
inline bool is_data_separator(char c) { return is_line_end(c) || c == ' ' || c == '\t' || c == ','; }

// One field of a data line: a token, or an empty field (no token between two
// commas or tabs), which stands for a missing value.
struct DataField {
  std::string text;  // the token, its quotes taken off
  bool empty = false;
};

// Splits a data line (without its line end) into its fields, in order, into
// fields[0..n-1] (entries are reused, the vector only grows) and returns n.
// Blanks separate tokens and runs of them count as one; a comma or a tab ends
// a field, so a comma or tab with only blanks since the line's start or the
// comma or tab before closes an empty field. A token that begins with a
// double quote runs to the next quote that is not doubled ("" inside stands
// for one quote; blanks, commas and tabs inside belong to it), characters
// right after the closing quote join it, and a quote not closed closes at the
// line's end; a quote inside an unquoted token is an ordinary character. A
// NUL that ends a token, inside quotes or not, ends the line.
size_t split_data_line(std::string_view line, std::vector<DataField>& fields);

// -- sorting and packing ---------------------------------------------------------
void allocate_pattern_table();
// Heap sort of entries 1..n (code row, key and, when given, number moving
// together), ascending by codes_precede over codes 1..width-1; keys of
// key_length characters.
void sort_records(int16_t n, int16_t width, int16_t key_length, int8_t** rows, char** keys,
                  int16_t* numbers = nullptr);
// Row a precedes row b at the first of codes 1..width-1 where they differ, the
// codes taken as unsigned bytes (so 0 < 127 < -128 < -1).
bool codes_precede(const int8_t* a, const int8_t* b, int16_t width);
// The number of cells of sorted rows 1..n over the model variables.
int16_t count_unique_patterns(int8_t** rows, int16_t n);
// Sorts the records the data file reader stored (its line count of them)
// over the model variables, keys (and record_numbers, when kept) moving with
// their rows.
void sort_record_store();
void pack_records();
void trim_pattern_table();

// What a caller of the intake may choose. qum takes the defaults; the study
// reader of the companions keeps the records, and a caller without a cell
// file (a benchmark, a fuzz target) skips writing it.
struct IntakeChoices {
  // Writes the cell file into run.cell_file, which must be open, and logs
  // that it did.
  bool write_cell_file = true;
  // Keeps the record store after packing instead of giving it back: the
  // records in sorted order with their keys, codes and cells, and
  // run.record_numbers, each sorted record's number in data order.
  bool keep_records = false;
};

// The data's way in, once the files are open: the records read, sorted and
// packed into cells, the cell file written, the record store given back and
// the levels of every variable counted.
void take_in_data(const IntakeChoices& choices = {});
