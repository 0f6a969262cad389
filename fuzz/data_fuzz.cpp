// Fuzz target of the data file reader: arbitrary bytes as a data file, read,
// sorted, packed and tabulated under settings taken from the first bytes.
// Every record must land in exactly one cell and the cells must come out in
// strictly ascending order.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/alloc.h"
#include "base/ending.h"
#include "base/managed_file.h"
#include "base/run_state.h"
#include "console/display.h"
#include "fuzz_support.h"
#include "intake/intake.h"
#include "tabulate/tabulate.h"

namespace {

using fuzz_support::SilentDisplay;

char variable_name[] = "V";
char data_name[] = "fuzz.dat";

void check(bool condition) {
  if (!condition) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  if (size < 4) return 0;
  static SilentDisplay display;
  console::set_display(&display);
  set_exit_throws(true);
  discard_run_state();

  RunSettings& s = run.settings;
  s.input_count = static_cast<int16_t>(bytes[0] % 64 + 1);
  s.no_id = bytes[1] & 1;
  s.max_records = static_cast<int16_t>(bytes[2] % 250 + 1);
  s.model_variable_count = static_cast<int16_t>(bytes[3] % s.input_count + 1);
  s.internal_count = static_cast<int16_t>((bytes[1] >> 1) % s.model_variable_count + 1);
  for (int v = 1; v <= s.input_count; ++v) s.variable_names[v] = variable_name;
  // Model variables take INPUT variables from the last one down, so the order
  // is not the identity.
  for (int v = 1; v <= s.model_variable_count; ++v) s.variable_order[v] = static_cast<uint8_t>(s.input_count + 1 - v);

  std::vector<uint8_t> content(bytes + 4, bytes + size);
  ManagedTextFile data;
  data.name = data_name;
  data.stream = content.empty() ? nullptr : fmemopen(content.data(), content.size(), "rb");
  if (!data.stream) return 0;
  run.data_file = &data;
  run.cell_file = open_managed_file(fuzz_support::scratch_path(".cel").c_str(), "wt");

  try {
    // The records are kept, so that every record's cell can be checked.
    take_in_data({.write_cell_file = true, .keep_records = true});
    const int16_t n = data.line_count;
    check(n >= 1 && n <= s.max_records);
    for (int c = 2; c <= run.cell_count; ++c)
      check(codes_precede(run.cell_codes[c - 1], run.cell_codes[c], static_cast<int16_t>(s.model_variable_count + 1)));
    for (int r = 1; r <= n; ++r) check(run.record_cells[r] >= 1 && run.record_cells[r] <= run.cell_count);
    print_marginal_tables();
    note_dichotomous();
    check(run.total_weight == static_cast<float>(n));
    for (int j = 1; j <= s.model_variable_count; ++j) check(run.level_count[j] >= 1 && run.level_count[j] <= 256);
  } catch (const RunExit&) {
  }

  std::fclose(data.stream);
  run.data_file = nullptr;  // a record of this function's, not a managed block
  discard_run_state();
  std::remove(fuzz_support::scratch_path(".cel").c_str());
  return 0;
}
