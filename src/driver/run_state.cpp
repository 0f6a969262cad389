// The process-wide run state.
#include "driver/run_state.h"

RunState run;

void reset_run_state() { run = RunState{}; }
