// Level ranges and marginal tables: every model variable takes its levels
// from the cells (smallest code to largest, the largest taken as at least 0),
// the weight of every level is counted, and the marginal frequency table of
// every variable goes to the log.
#include "base/alloc.h"
#include "base/run_state.h"
#include "console/console.h"
#include "tabulate/tabulate.h"

// With MISSING a missing answer has no level: the range is taken over the
// answers that are not missing, and a variable none of whose answers is
// left ends the run. Cells keep their codes as read.
void compute_level_ranges() {
  progress_line("allocating table structures..");
  const RunSettings& s = run.settings;
  const int16_t m = s.model_variable_count;
  const size_t entries = static_cast<size_t>(m) + 1;
  run.level_count = static_cast<int16_t*>(guarded_alloc(entries * sizeof(int16_t)));
  run.level_min = static_cast<int16_t*>(guarded_alloc(entries * sizeof(int16_t)));
  run.level_weights = guarded_alloc_rows<float>(entries);
  int all_missing = 0;  // the first variable without an answer
  for (int j = 1; j <= m; ++j) {
    int16_t smallest = 32767;
    int16_t largest = 0;
    bool answered = false;
    for (int c = 1; c <= run.cell_count; ++c) {
      const int16_t code = run.cell_codes[c][j];
      if (is_missing_code(code)) continue;
      answered = true;
      if (code <= smallest) smallest = code;
      if (code >= largest) largest = code;
    }
    if (!answered) {
      if (!all_missing) all_missing = j;
      smallest = largest = 0;  // the run ends below
    }
    const int16_t levels = static_cast<int16_t>(largest + 1 - smallest);
    run.level_min[j] = smallest;
    run.level_count[j] = levels;
    run.level_weights[j] = static_cast<float*>(guarded_alloc((static_cast<size_t>(levels) + 1) * sizeof(float)));
  }
  if (all_missing) {
    const char* name = s.variable_names[s.variable_order[all_missing]];
    fatal_error(format_text("Every answer of %s is missing.", name ? name : "").c_str());
  }
  if (s.missing_given) {
    run.missing_weights = static_cast<float*>(guarded_alloc(entries * sizeof(float)));
    run.cell_answered =
        static_cast<int16_t*>(guarded_alloc((static_cast<size_t>(run.cell_count) + 1) * sizeof(int16_t)));
    for (int c = 1; c <= run.cell_count; ++c) {
      int16_t answered = 0;
      for (int j = 1; j <= s.internal_count; ++j)
        if (!is_missing_code(run.cell_codes[c][j])) ++answered;
      run.cell_answered[c] = answered;
    }
  }
  show_free_memory();
}

// A missing answer adds to its variable's missing weight; the total counts
// every record.
void count_levels() {
  const int16_t m = run.settings.model_variable_count;
  run.total_weight = 0.0f;
  for (int c = 1; c <= run.cell_count; ++c) {
    const float weight = run.cell_weights[c];
    for (int j = 1; j <= m; ++j) {
      const int code = run.cell_codes[c][j];
      float& level = is_missing_code(code) ? run.missing_weights[j] : run.level_weights[j][code - run.level_min[j] + 1];
      level = level + weight;
    }
    run.total_weight = run.total_weight + weight;
  }
}

void print_marginal_tables() {
  progress_line("tabulating..");
  const RunSettings& s = run.settings;
  for (int j = 1; j <= s.model_variable_count; ++j) {
    log_line("");
    const char* name = s.variable_names[s.variable_order[j]];
    for (int l = 1; l <= run.level_count[j]; ++l) {
      const float weight = run.level_weights[j][l];
      const float percent = static_cast<float>(static_cast<double>(weight) * 100.0 / run.total_weight);
      const int code = l + run.level_min[j] - 1;
      if (l == 1)
        format_message("%10.10s  %4d.  %6.0lf   %6.1lf%%", name ? name : "", code,
                       static_cast<double>(weight), static_cast<double>(percent));
      else
        format_message("            %4d.  %6.0lf   %6.1lf%%", code, static_cast<double>(weight),
                       static_cast<double>(percent));
      log_line(run.message_buffer);
    }
    if (run.missing_weights && run.missing_weights[j] > 0.0f) {
      const float weight = run.missing_weights[j];
      const float percent = static_cast<float>(static_cast<double>(weight) * 100.0 / run.total_weight);
      format_message("          missing  %6.0lf   %6.1lf%%", static_cast<double>(weight),
                     static_cast<double>(percent));
      log_line(run.message_buffer);
    }
  }
  log_line("");
}

void note_dichotomous() {
  for (int j = 1; j <= run.settings.internal_count; ++j)
    if (run.level_count[j] != 2) return;
  log_line("Note: all internal variates are dichotomous.");
}
