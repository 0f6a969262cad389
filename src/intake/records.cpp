// The record store and the data file reader: every data line becomes one
// record (a key and one signed 8-bit code per model variable, in model
// variable order); after sorting and packing the cell file lists every
// record's key and cell, and the store is given back.
#include <cstdio>
#include <cstring>

#include "console/console.h"
#include "console/display.h"
#include "console/screen.h"
#include "control/control.h"
#include "driver/alloc.h"
#include "driver/managed_file.h"
#include "driver/run_state.h"
#include "intake/intake.h"

namespace {

inline constexpr int LINE_BUFFER_SIZE = 257;
inline constexpr int LINE_READ_SIZE = 255;  // at most 254 characters a read
inline constexpr int LINE_SCAN_END = 255;   // positions 0..254 are scanned
inline constexpr int TOKEN_LENGTH = 80;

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
  char* line = static_cast<char*>(guarded_alloc(LINE_BUFFER_SIZE));
  auto* values = static_cast<int16_t*>(guarded_alloc((static_cast<size_t>(s.input_count) + 1) * sizeof(int16_t)));
  char* token = static_cast<char*>(guarded_alloc(TOKEN_LENGTH + 1));

  progress_line("reading input data from disk..");
  const int16_t count_column = run.windows[PROGRESS_WINDOW].cursor_column;
  const int16_t count_row = run.windows[PROGRESS_WINDOW].cursor_row;

  while (static_cast<uint16_t>(file->line_count) < s.max_records) {
    std::memset(line, 0, LINE_BUFFER_SIZE);
    if (!read_text_line(file, line, LINE_READ_SIZE)) {
      file->at_end = 1;
      break;
    }
    file->line_count = static_cast<int16_t>(file->line_count + 1);
    const int16_t r = file->line_count;
    for (int c = 1; c <= s.input_count; ++c) values[c] = -1;
    char* key = run.record_keys[r];
    if (s.no_id) std::snprintf(key, static_cast<size_t>(run.key_length) + 1, "%d", r);

    // Runs of separators count as one; a line end ends the scan only when it
    // ends a token, so whatever follows an embedded NUL after a separator is
    // still read.
    int t = 1;
    int token_length = 0;
    for (int pos = 0; pos < LINE_SCAN_END; ++pos) {
      const char ch = line[pos];
      if (!is_data_separator(ch)) {
        if (token_length < TOKEN_LENGTH) token[token_length++] = ch;
        continue;
      }
      if (token_length == 0) continue;
      token[token_length] = '\0';
      if (!s.no_id && t == 1) {
        std::strncpy(key, token, static_cast<size_t>(run.key_length));
      } else {
        const int c = s.no_id ? t : t - 1;
        if (c <= s.input_count) values[c] = static_cast<int16_t>(text_to_long(token));
      }
      ++t;
      token_length = 0;
      if (is_line_end(ch)) break;
    }

    int8_t* codes = run.record_codes[r];
    for (int v = 1; v <= s.model_variable_count; ++v)
      codes[v] = static_cast<int8_t>(static_cast<uint8_t>(values[s.variable_order[v]]));

    if (r % 100 == 0) show_running_count(count_column, count_row, r);
  }

  format_message("%d records read from %s.", file->line_count, file->name);
  progress_line(run.message_buffer);
  log_line(run.message_buffer);
  log_line("");
  release_block(line);
  release_block(values);
  release_block(token);
  // An empty store would make one empty cell of weight 0 and leave the
  // tables to divide by a total weight of 0.
  if (file->line_count == 0) fatal_error("No records in input data file.");
}

void write_cell_file() {
  const int16_t n = run.data_file->line_count;
  for (int r = 1; r <= n; ++r) {
    write_formatted(run.cell_file, "%-10.10s %05d", run.record_keys[r], run.record_cells[r]);
    write_newline(run.cell_file);
    check_written(run.cell_file);
  }
  flush_written(run.cell_file);
  format_message("Saved record keys and cell numbers to %s", run.cell_file->name);
  log_line(run.message_buffer);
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
