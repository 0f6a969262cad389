// The record store and the data file reader: every data line that is not
// blank becomes one record (a key and one signed 8-bit code per model
// variable, in model variable order); after sorting and packing the cell
// file lists every record's key and cell, and the store is given back.
#include <cstdio>
#include <cstring>
#include <string>

#include "base/alloc.h"
#include "base/line_text.h"
#include "base/managed_file.h"
#include "base/run_state.h"
#include "console/console.h"
#include "console/display.h"
#include "console/screen.h"
#include "intake/intake.h"

namespace {

inline constexpr size_t LINE_LIMIT = 1048576;  // most characters a data line may hold
inline constexpr size_t TOKEN_LENGTH = 80;     // characters of a token kept for the key and messages
inline constexpr int REPORTED_VALUES = 20;     // invalid values reported one by one

size_t record_entries() { return static_cast<size_t>(static_cast<int>(run.settings.max_records) + 1); }

size_t row_size() { return static_cast<size_t>(run.settings.model_variable_count) + 1; }

// The running count goes straight onto the screen at the start of the line
// below the stage message; the final message later overwrites it there.
void show_running_count(int16_t column, int16_t row, int records) {
  select_window(PROGRESS_WINDOW);
  auto& s = console::screen();
  s.move_cursor(column, row);
  char text[32];
  std::snprintf(text, sizeof text, "%d records.", records);
  s.write(text);
  present_screen();
}

// A line of nothing but blanks and tabs is no record.
bool is_blank_line(const std::string& line) {
  for (char ch : line)
    if (ch != ' ' && ch != '\t') return false;
  return true;
}

// After the last record RECORDS allows: does a line that is not blank
// follow? Line ends, blanks and tabs are stepped over.
bool non_blank_line_follows(ManagedTextFile* file) {
  for (;;) {
    const int c = std::getc(file->stream);
    if (c == EOF) {
      file->at_end = 1;
      return false;
    }
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') {
      std::ungetc(c, file->stream);
      return true;
    }
  }
}

// The code a value token stands for: an optional sign, one or more digits,
// optionally a "." followed only by zeros, from -128 to 127. False for any
// other token.
bool token_code(const char* token, size_t length, int16_t& code) {
  size_t i = 0;
  bool negative = false;
  if (i < length && (token[i] == '+' || token[i] == '-')) negative = token[i++] == '-';
  const size_t first_digit = i;
  int value = 0;
  for (; i < length && token[i] >= '0' && token[i] <= '9'; ++i) {
    value = value * 10 + (token[i] - '0');
    if (value > 1000) value = 1000;  // out of range either way
  }
  if (i == first_digit) return false;
  if (i < length && token[i] == '.')
    for (++i; i < length && token[i] == '0'; ++i) {
    }
  if (i != length) return false;
  if (negative) value = -value;
  if (value < -128 || value > 127) return false;
  code = static_cast<int16_t>(value);
  return true;
}

}  // namespace

void allocate_record_store() {
  progress_line("allocating record structures..");
  size_t entries = record_entries();
  run.record_cells = static_cast<int16_t*>(guarded_alloc(entries * sizeof(int16_t)));
  run.record_codes = guarded_alloc_rows<int8_t>(entries);
  run.record_keys = guarded_alloc_rows<char>(entries);
  size_t key_size = static_cast<size_t>(run.key_length) + 1;
  for (size_t i = 0; i < entries; ++i) {
    run.record_codes[i] = static_cast<int8_t*>(guarded_alloc(row_size()));
    run.record_keys[i] = static_cast<char*>(guarded_alloc(key_size));
    run.record_keys[i][run.key_length] = '\0';
  }
  show_free_memory();
}

void read_data_file() {
  const RunSettings& s = run.settings;
  ManagedTextFile* file = run.data_file;
  auto* values = static_cast<int16_t*>(guarded_alloc((static_cast<size_t>(s.input_count) + 1) * sizeof(int16_t)));
  std::string line;
  long line_number = 0;  // lines of the file so far, blank ones included
  long invalid = 0;      // value tokens that are not codes

  progress_line("reading input data from disk..");
  const int16_t count_column = run.windows[PROGRESS_WINDOW].cursor_column;
  const int16_t count_row = run.windows[PROGRESS_WINDOW].cursor_row;

  while (static_cast<uint16_t>(file->line_count) < s.max_records) {
    const LineRead got = read_whole_line(file, line, LINE_LIMIT);
    if (got == LineRead::End) {
      file->at_end = 1;
      break;
    }
    ++line_number;
    if (got == LineRead::TooLong)
      fatal_error(format_text("Line %ld of %s is longer than 1048576 characters.", line_number, file->name).c_str());
    if (is_blank_line(line)) continue;
    file->line_count = static_cast<int16_t>(file->line_count + 1);
    const int16_t r = file->line_count;
    for (int c = 1; c <= s.input_count; ++c) values[c] = -1;
    char* key = run.record_keys[r];
    if (s.no_id) std::snprintf(key, static_cast<size_t>(run.key_length) + 1, "%d", r);

    // Runs of blanks and tabs count as one separator; a comma with only
    // blanks or tabs since the line's start or the comma before closes an
    // empty field. A line end ends the scan only when it ends a token, so
    // whatever follows an embedded NUL after a separator is still read.
    const char* text = line.c_str();
    int t = 1;
    size_t token_start = 0, token_length = 0;
    bool field_open = true;  // only blanks and tabs since the start or the last comma
    for (size_t pos = 0; pos <= line.size(); ++pos) {
      const char ch = text[pos];
      if (!is_data_separator(ch)) {
        if (token_length++ == 0) token_start = pos;
        field_open = false;
        continue;
      }
      if (token_length == 0) {
        if (ch == ',') {
          if (field_open) ++t;  // an empty field: its variable keeps -1
          field_open = true;
        }
        continue;
      }
      const char* token = text + token_start;
      const size_t kept = token_length < TOKEN_LENGTH ? token_length : TOKEN_LENGTH;
      if (!s.no_id && t == 1) {
        std::memcpy(key, token, kept < static_cast<size_t>(run.key_length) ? kept : static_cast<size_t>(run.key_length));
      } else {
        const int c = s.no_id ? t : t - 1;
        if (c <= s.input_count && !token_code(token, token_length, values[c]) && ++invalid <= REPORTED_VALUES) {
          const std::string shown(token, kept);
          format_message("Value \"%s\" of %s in line %ld of %s is not a code from -128 to 127.", shown.c_str(),
                         s.variable_names[c], line_number, file->name);
          note_error(run.message_buffer);
        }
      }
      ++t;
      token_length = 0;
      if (ch == ',') field_open = true;
      if (is_line_end(ch)) break;
    }

    int8_t* codes = run.record_codes[r];
    for (int v = 1; v <= s.model_variable_count; ++v) codes[v] = static_cast<int8_t>(values[s.variable_order[v]]);

    if (r % 100 == 0) show_running_count(count_column, count_row, r);
  }
  const bool unread = !file->at_end && non_blank_line_follows(file);
  release_block(values);

  if (invalid > REPORTED_VALUES) {
    format_message("%ld more values in %s are not codes.", invalid - REPORTED_VALUES, file->name);
    note_error(run.message_buffer);
  }
  run.records_read = file->line_count;
  const std::string count = format_text("%d records read from %s.", file->line_count, file->name);
  progress_line(count.c_str());
  log_line(count.c_str());
  if (unread) {
    run.more_lines_follow = 1;
    log_line(format_text("More lines follow in %s: only the first %d were read (RECORDS).", file->name,
                         file->line_count)
                 .c_str());
  }
  log_line("");
  if (invalid > 0) fatal_error("Fatal error(s) found in input data file.");
  // An empty store would make one empty cell of weight 0 and leave the
  // tables to divide by a total weight of 0.
  if (file->line_count == 0) fatal_error("No records in input data file.");
}

void write_cell_file() {
  const int16_t n = run.data_file->line_count;
  std::string line;
  for (int r = 1; r <= n; ++r) {
    line.clear();
    // "%-10.10s %05d": the key cut or padded to 10 characters, then the cell.
    const char* key = run.record_keys[r];
    const size_t length = strnlen(key, 10);
    line.append(key, length);
    line.append(10 - length + 1, ' ');
    append_int(line, run.record_cells[r], 5, true);
    write_record(run.cell_file, line);
    check_written(run.cell_file);
  }
  flush_written(run.cell_file);
  log_line(format_text("Saved record keys and cell numbers to %s", run.cell_file->name).c_str());
}

void release_record_store() {
  progress_line("releasing record structures..");
  size_t entries = record_entries();
  for (size_t i = 0; i < entries; ++i) {
    release_block(run.record_codes[i]);
    release_block(run.record_keys[i]);
  }
  release_block(run.record_codes);
  release_block(run.record_keys);
  run.record_codes = nullptr;
  run.record_keys = nullptr;
  // A file start of the scores reads one row per record and needs each
  // record's cell.
  if (run.settings.gamma_start != START_FILE) {
    release_block(run.record_cells);
    run.record_cells = nullptr;
  }
  show_free_memory();
}
