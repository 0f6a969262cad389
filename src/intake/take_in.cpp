// The intake stages in their one order.
#include "intake/intake.h"
#include "tabulate/tabulate.h"

void take_in_data() {
  allocate_pattern_table();
  allocate_record_store();
  read_data_file();
  sort_record_store();
  pack_records();
  write_cell_file();
  release_record_store();
  trim_pattern_table();
  compute_level_ranges();
  count_levels();
}
