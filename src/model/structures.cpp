// The model's tables (scores per cell, probabilities per pure type and
// internal variable, and their companions), built once per run from
// separately allocated rows, with their start values and the two row
// normalisations every later stage uses to stay on the simplex.
#include <cstdlib>
#include <ctime>

#include "base/alloc.h"
#include "base/run_state.h"
#include "console/console.h"
#include "model/model.h"

namespace {

bool seed_fixed = false;
unsigned fixed_seed = 0;

// The next raw draw of the C library generator, as the tables hold it.
float raw_draw() { return static_cast<float>(std::rand()); }

// True when every internal code of the cell is its variable's lowest code;
// missing answers are passed over.
bool cell_at_lowest_codes(int c) {
  for (int j = 1; j <= run.settings.internal_count; ++j)
    if (run.cell_codes[c][j] != run.level_min[j] && !is_missing_code(run.cell_codes[c][j])) return false;
  return true;
}

}  // namespace

void fix_random_seed_for_testing(bool fixed, unsigned seed) {
  seed_fixed = fixed;
  fixed_seed = seed;
}

void normalize_gamma_row(int16_t c) {
  const int K = run.settings.profiles;
  float* row = run.gamma[c];
  double s = 0.0;
  for (int k = 1; k <= K; ++k) {
    if (row[k] < 0.0f) row[k] = 0.0f;
    s += row[k];
  }
  if (!(s >= EPSILON)) {
    for (int k = 1; k <= K; ++k) row[k] = 1.0f;
    s = K;
  }
  for (int k = 1; k <= K; ++k) row[k] = static_cast<float>(row[k] / s);
}

void normalize_lambda_row(int16_t k, int16_t j) {
  const int L = run.level_count[j];
  float* row = run.lambda[k][j];
  double s = 0.0;
  for (int l = 1; l <= L; ++l) {
    if (!(row[l] > EPSILON)) row[l] = 0.0f;
    s += row[l];
  }
  if (!(s >= EPSILON)) {
    for (int l = 1; l <= L; ++l) row[l] = 1.0f;
    s = L;
  }
  for (int l = 1; l <= L; ++l) row[l] = static_cast<float>(row[l] / s);
}

namespace {

// The most levels of any model variable: the length of every probability row.
int16_t most_levels() {
  int16_t most = 0;
  for (int j = 1; j <= run.settings.model_variable_count; ++j)
    if (run.level_count[j] > most) most = run.level_count[j];
  return most;
}

// Seeds the C library generator once: the score start draws first and the
// probability start goes on with the same sequence. SEED chooses the
// sequence; without it the clock does. A run with a random start logs its
// seed, so that it can be repeated.
void seed_generator() {
  const RunSettings& settings = run.settings;
  unsigned seed = static_cast<unsigned>(std::time(nullptr));
  if (settings.seed_given)
    seed = settings.seed;
  else if (seed_fixed)
    seed = fixed_seed;
  std::srand(seed);
  if (settings.gamma_start == START_RANDOM || settings.lambda_start == START_RANDOM) {
    format_message("Random start values from seed %lu.", static_cast<unsigned long>(seed));
    log_line(run.message_buffer);
  }
}

// The score table, one row per cell, with its start values (a file start
// replaces them later).
void start_scores() {
  const int K = run.settings.profiles;
  for (int c = 1; c <= run.cell_count; ++c) {
    float* row = guarded_array<float>(static_cast<size_t>(K) + 1);
    run.gamma[c] = row;
    switch (run.settings.gamma_start) {
      case START_RANDOM:
        for (int k = 1; k <= K; ++k) row[k] = raw_draw();
        break;
      case START_PURE1:
        if (cell_at_lowest_codes(c)) {
          row[1] = 1.0f;  // entries 2..K stay 0
        } else {
          for (int k = 1; k <= K; ++k) row[k] = 1.0f;
        }
        break;
      default:  // equal values
        for (int k = 1; k <= K; ++k) row[k] = 1.0f;
        break;
    }
    normalize_gamma_row(static_cast<int16_t>(c));
  }
}

// The probability tables and their companions, per pure type a spine of
// J + 1 rows of maxlevels + 1 entries, all zero, every row fitted; the
// gradient's two only for the gradient update.
void allocate_probability_tables(bool gradient) {
  const int K = run.settings.profiles;
  const int J = run.settings.internal_count;
  const size_t pure_entries = static_cast<size_t>(K) + 1;
  const size_t variable_entries = static_cast<size_t>(J) + 1;
  const size_t level_entries = static_cast<size_t>(run.maxlevels) + 1;
  run.lambda = guarded_alloc_rows<float*>(pure_entries);
  run.lambda_accum = guarded_alloc_rows<float*>(pure_entries);
  run.lambda_backup = guarded_alloc_rows<float*>(pure_entries);
  run.lambda_fit = guarded_alloc_rows<int16_t>(pure_entries);
  if (gradient) {
    run.lambda_gradient = guarded_alloc_rows<float*>(pure_entries);
    run.lambda_active = guarded_alloc_rows<uint8_t*>(pure_entries);
  }
  for (int k = 1; k <= K; ++k) {
    run.lambda[k] = guarded_alloc_rows<float>(variable_entries);
    run.lambda_accum[k] = guarded_alloc_rows<float>(variable_entries);
    run.lambda_backup[k] = guarded_alloc_rows<float>(variable_entries);
    run.lambda_fit[k] = guarded_array<int16_t>(variable_entries);
    if (gradient) {
      run.lambda_gradient[k] = guarded_alloc_rows<float>(variable_entries);
      run.lambda_active[k] = guarded_alloc_rows<uint8_t>(variable_entries);
    }
    for (int j = 1; j <= J; ++j) {
      run.lambda[k][j] = guarded_array<float>(level_entries);
      run.lambda_accum[k][j] = guarded_array<float>(level_entries);
      run.lambda_backup[k][j] = guarded_array<float>(level_entries);
      if (gradient) {
        run.lambda_gradient[k][j] = guarded_array<float>(level_entries);
        run.lambda_active[k][j] = guarded_array<uint8_t>(level_entries);
      }
      run.lambda_fit[k][j] = 1;
    }
  }
}

// The probabilities' start values, variable by variable; a file start
// leaves the table zero and unnormalised for read_start_lambda.
void start_probabilities() {
  const RunSettings& settings = run.settings;
  if (settings.lambda_start == START_FILE) return;
  const int K = settings.profiles;
  for (int j = 1; j <= settings.internal_count; ++j) {
    const int L = run.level_count[j];
    for (int k = 1; k <= K; ++k)
      for (int l = 1; l <= L; ++l) run.lambda[k][j][l] = settings.lambda_start == START_RANDOM ? raw_draw() : 1.0f;
    if (settings.lambda_start == START_PURE1 && K >= 1 && L >= 1) {
      run.lambda[1][j][1] = 1.0f;
      for (int l = 2; l <= L; ++l) run.lambda[1][j][l] = 0.0f;
    }
    for (int k = 1; k <= K; ++k) normalize_lambda_row(static_cast<int16_t>(k), static_cast<int16_t>(j));
  }
}

}  // namespace

void allocate_model() {
  const bool gradient = run.settings.lambda_algorithm == 1;
  progress_line("Allocating model structures..");
  if (gradient) log_line("Allocating LAMBDA gradient structures.");
  run.log_likelihood = 0.0f;
  run.maxlevels = most_levels();
  format_message("maxlevels=%d", run.maxlevels);
  log_line(run.message_buffer);

  run.gamma = guarded_alloc_rows<float>(static_cast<size_t>(run.cell_count) + 1);
  seed_generator();
  start_scores();
  allocate_probability_tables(gradient);
  start_probabilities();
  show_free_memory();
}
