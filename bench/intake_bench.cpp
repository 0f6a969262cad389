// Reading, sorting and packing the largest data file a run can hold: 16249
// records of 64 variables.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "base/alloc.h"
#include "base/managed_file.h"
#include "base/run_state.h"
#include "console/display.h"
#include "intake/intake.h"

namespace {

constexpr int RECORDS = 16249;
constexpr int VARIABLES = 64;

// A scratch directory holding the data file, entered for the benchmark.
struct DataFolder {
  // Changes the working directory of the whole process, so the relative file names used later
  // resolve inside this folder.
  DataFolder() {
    char pattern[] = "/tmp/qum-bench-XXXXXX";
    if (!mkdtemp(pattern)) std::abort();
    path = pattern;
    if (chdir(path.c_str()) != 0) std::abort();
    std::FILE* out = std::fopen("data.txt", "wb");
    // The fixed seed gives the same records in every run, so timings compare like with like.
    std::mt19937 random(1);
    for (int r = 1; r <= RECORDS; ++r) {
      // Each record takes 136 bytes: a 6-character label, 64 pairs of a space and a digit from 1
      // to 3, and CR LF.
      std::fprintf(out, "R%05d", r);
      for (int v = 0; v < VARIABLES; ++v) std::fprintf(out, " %d", static_cast<int>(random() % 3) + 1);
      std::fputs("\r\n", out);
    }
    std::fclose(out);
  }
  // Removes the files by relative name while still inside the folder, then steps out; rmdir
  // succeeds only on an empty directory.
  ~DataFolder() {
    for (const char* name : {"data.txt", "scratch.tmp", "bench.cel", "bench.gam", "bench.lam"}) std::remove(name);
    if (chdir("/") == 0) rmdir(path.c_str());
  }
  std::string path;
};

// Closes the files while run still holds their pointers; null ones are skipped.
void discard_run() {
  for (ManagedTextFile** f : {&run.data_file, &run.scratch_file, &run.cell_file, &run.gamma_out_file,
                              &run.lambda_out_file})
    if (*f) *f = close_managed_file(*f);
  release_all_blocks();
  reset_run_state();
}

// The settings keep raw pointers into the caller's strings, which must outlive the run; all 64
// variables share one name buffer.
void configure(std::string& control, std::string& data, std::string& name) {
  RunSettings& s = run.settings;
  s.control_file_name = control.data();
  s.data_file_name = data.data();
  s.max_records = RECORDS;
  s.input_count = VARIABLES;
  s.model_variable_count = VARIABLES;
  s.internal_count = VARIABLES;
  for (int v = 1; v <= VARIABLES; ++v) {
    s.variable_names[v] = name.data();
    s.variable_order[v] = static_cast<uint8_t>(v);
  }
}

void BM_TakeInData(benchmark::State& state) {
  console::set_display(&console::headless_display());
  DataFolder folder;
  std::string control = "bench.ctl", data = "data.txt", name = "V";
  for (auto _ : state) {
    // Clearing the previous pass's run is part of the measured time.
    discard_run();
    configure(control, data, name);
    open_input_files();
    open_output_files();
    take_in_data({.write_cell_file = false, .keep_records = true});
    benchmark::DoNotOptimize(run.cell_count);
  }
  // Read before the final discard, while the last pass's result is still in run.
  state.counters["cells"] = run.cell_count;
  discard_run();
}
BENCHMARK(BM_TakeInData)->Unit(benchmark::kMillisecond);

}  // namespace


