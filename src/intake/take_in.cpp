// The intake stages in their one order.
#include "base/alloc.h"
#include "base/run_state.h"
#include "intake/intake.h"
#include "tabulate/tabulate.h"

// Runs the stages on the shared run state: tables are allocated, the data is read, sorted and
// packed, and the level ranges and counts come last.
void take_in_data(const IntakeChoices& choices) {
  allocate_pattern_table();
  allocate_record_store();
  // Records are numbered from 1, hence one entry more than max_records.
  if (choices.keep_records)
    run.record_numbers = guarded_array<int16_t>(static_cast<size_t>(run.settings.max_records) + 1);
  read_data_file();
  if (run.record_numbers)
    for (int r = 1; r <= run.records_read; ++r) run.record_numbers[r] = static_cast<int16_t>(r);
  sort_record_store();
  pack_records();
  if (choices.write_cell_file) write_cell_file();
  if (!choices.keep_records) release_record_store();
  trim_pattern_table();
  compute_level_ranges();
  count_levels();
}
