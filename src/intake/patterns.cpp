// Sorting the records by response pattern and packing each distinct code row
// into a numbered cell with its frequency weight.
#include <cstring>

#include "base/alloc.h"
#include "base/managed_file.h"
#include "base/run_state.h"
#include "console/console.h"
#include "intake/intake.h"

namespace {

bool rows_differ(const int8_t* a, const int8_t* b, int16_t m) {
  for (int j = 1; j <= m; ++j)
    if (a[j] != b[j]) return true;
  return false;
}

}  // namespace

void allocate_pattern_table() {
  progress_line("allocating packed data array..");
  // The row table comes first, so a RECORDS too large for one block is
  // reported with the table's size.
  size_t entries = static_cast<size_t>(static_cast<int>(run.settings.max_records) + 1);
  run.cell_codes = guarded_alloc_rows<int8_t>(entries);
  run.cell_weights = static_cast<float*>(guarded_alloc(entries * sizeof(float)));
  size_t row = static_cast<size_t>(run.settings.model_variable_count) + 1;
  // Entry 0 gets a row as well, though cells are numbered from 1. The weights start at zero
  // because pack_records adds 1 to them for each record.
  for (size_t i = 0; i < entries; ++i) {
    run.cell_codes[i] = static_cast<int8_t*>(guarded_alloc(row));
    run.cell_weights[i] = 0.0f;
  }
  show_free_memory();
}

// A missing value is stored as -1, which compares as 255 here, so it sorts after every other code.
// Equal rows give false both ways.
bool codes_precede(const int8_t* a, const int8_t* b, int16_t width) {
  for (int j = 1; j < width; ++j)
    if (a[j] != b[j]) return static_cast<uint8_t>(a[j]) < static_cast<uint8_t>(b[j]);
  return false;
}

// A heap sort whose exact steps fix the order of records with equal rows
// (the cell file and a file start of the scores follow it): all-equal rows
// end as 2, 3, ..., n, 1. Entries are copied through one spare entry.
void sort_records(int16_t n, int16_t width, int16_t key_length, int8_t** rows, char** keys, int16_t* numbers) {
  progress_line("sorting..");
  // A single entry must not reach the loop: ir would go from 1 to 0 and pass its exit test at 1.
  if (n < 2) return;
  const size_t row_bytes = static_cast<size_t>(width);
  const size_t key_bytes = static_cast<size_t>(key_length);
  int8_t* spare_row = static_cast<int8_t*>(guarded_alloc(row_bytes));
  char* spare_key = static_cast<char*>(guarded_alloc(key_bytes + 1));
  int16_t spare_number = 0;
  // Contents are copied, not pointers, so each slot keeps its own row and key block. A key's
  // closing NUL lies beyond key_bytes and stays in place.
  auto to_spare = [&](int from) {
    std::memcpy(spare_row, rows[from], row_bytes);
    std::memcpy(spare_key, keys[from], key_bytes);
    if (numbers) spare_number = numbers[from];
  };
  auto from_spare = [&](int to) {
    std::memcpy(rows[to], spare_row, row_bytes);
    std::memcpy(keys[to], spare_key, key_bytes);
    if (numbers) numbers[to] = spare_number;
  };
  auto move = [&](int to, int from) {
    std::memcpy(rows[to], rows[from], row_bytes);
    std::memcpy(keys[to], keys[from], key_bytes);
    if (numbers) numbers[to] = numbers[from];
  };

  // While l > 1 the heap is built from the last parent down: for n = 5, entries 2 and then 1 are
  // sifted. After that each round moves the largest entry to ir and sifts the displaced one
  // through the shortened heap.
  int l = n / 2 + 1;
  int ir = n;
  for (;;) {
    if (l > 1) {
      --l;
      to_spare(l);
    } else {
      to_spare(ir);
      move(ir, 1);
      if (--ir == 1) {
        from_spare(1);
        break;
      }
    }
    int i = l;
    int j = 2 * l;
    while (j <= ir) {
      // Takes the larger child, the left one when they are equal.
      if (j < ir && codes_precede(rows[j], rows[j + 1], width)) ++j;
      if (codes_precede(spare_row, rows[j], width)) {
        move(i, j);
        i = j;
        j *= 2;
      } else {
        j = ir + 1;
      }
    }
    from_spare(i);
  }
  release_block(spare_row);
  release_block(spare_key);
}

// Counts changes between neighbouring rows, so equal rows must already lie together. Row 1 is
// counted before the loop, so n must be at least 1.
int16_t count_unique_patterns(int8_t** rows, int16_t n) {
  const int16_t m = run.settings.model_variable_count;
  const int8_t* reference = rows[1];
  int16_t count = 1;
  for (int r = 1; r <= n; ++r) {
    if (rows_differ(rows[r], reference, m)) {
      ++count;
      reference = rows[r];
    }
  }
  return count;
}

void sort_record_store() {
  sort_records(run.records_read, static_cast<int16_t>(run.settings.model_variable_count + 1), run.key_length, run.record_codes,
               run.record_keys, run.record_numbers);
}

// Relies on sorted records and zeroed weights. Rows A, A, B, C, C give weights 2, 1, 2 and
// record_cells 1, 1, 2, 3, 3.
void pack_records() {
  progress_line("packing..");
  const int16_t m = run.settings.model_variable_count;
  const size_t row_bytes = static_cast<size_t>(m) + 1;
  const int16_t n = run.data_file->line_count;
  run.cell_count = count_unique_patterns(run.record_codes, n);
  std::memcpy(run.cell_codes[1], run.record_codes[1], row_bytes);
  int c = 1;
  for (int r = 1; r <= n; ++r) {
    if (rows_differ(run.record_codes[r], run.cell_codes[c], m)) {
      ++c;
      std::memcpy(run.cell_codes[c], run.record_codes[r], row_bytes);
    }
    run.cell_weights[c] += 1.0f;
    run.record_cells[r] = static_cast<int16_t>(c);
  }
  format_message("%d unique data patterns.", run.cell_count);
  log_line(run.message_buffer);
}

void trim_pattern_table() {
  // Only the rows above the last cell are given back; the pointer table and cell_weights keep
  // their full size.
  for (int c = run.cell_count + 1; c <= run.settings.max_records; ++c) {
    release_block(run.cell_codes[c]);
    run.cell_codes[c] = nullptr;
  }
}
