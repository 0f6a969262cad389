// The process-wide run state.
#include "base/run_state.h"

#include "base/alloc.h"
#include "base/managed_file.h"

RunState run;

void reset_run_state() { run = RunState{}; }

void discard_run_state() {
  ManagedTextFile** files[] = {&run.log_file,      &run.control_file,  &run.data_file,
                               &run.scratch_file,  &run.lambda_in_file, &run.gamma_in_file,
                               &run.cell_file,     &run.gamma_out_file, &run.lambda_out_file};
  for (ManagedTextFile** f : files)
    if (*f) *f = close_managed_file(*f);
  // Comes after the closing, which still uses each file's record, name and buffer from guarded
  // blocks, and before the reset, which only clears pointers and frees none of those blocks.
  release_all_blocks();
  reset_run_state();
}
