// The fitting stage: picks one score and one probability update, announces
// the fit, alternates the two updates in outer iterations until the
// log-likelihood stops changing, the outer limit is met or the user cancels,
// and reports the final log-likelihood and the time taken.
#include <cmath>
#include <ctime>

#include "base/run_state.h"
#include "console/console.h"
#include "console/interact.h"
#include "console/screen.h"
#include "control/control.h"
#include "fit/fit.h"
#include "fit/workspace.h"

namespace {

// The label of an algorithm index; any index but 1 selects the fixed-point
// update, so it shows that label too.
const char* algorithm_label(int16_t algorithm) { return ALGORITHM_LABELS[algorithm == 1 ? 1 : 0]; }

// Row 25 during the fit: the cancel hint, or blank once the fit is over.
void status_row(const char* text) {
  auto& s = console::screen();
  s.set_whole_screen_area();
  s.move_cursor(1, 25);
  s.set_attribute(15);
  s.clear_to_end_of_line();
  if (text) s.write(text);
}

}  // namespace

void fit_model() {
  run.cancel_confirmed = 0;
  void (*update_lambda)() = run.settings.lambda_algorithm == 1 ? fit_P_1 : fit_P_0;
  void (*update_gamma)() = run.settings.gamma_algorithm == 1 ? fit_G_1 : fit_G_0;
  std::time_t start = std::time(nullptr);

  status_row("press ESC to cancel");
  progress_line("Fitting QUM model..");
  log_line("");
  format_message("%s%s.", SCORE_ALGORITHM_LINE, algorithm_label(run.settings.gamma_algorithm));
  log_line(run.message_buffer);
  format_message("%s%s.", PROBABILITY_ALGORITHM_LINE, algorithm_label(run.settings.lambda_algorithm));
  log_line(run.message_buffer);
  log_line("");

  compute_log_likelihood();
  format_message("%s%-10.4lf.", INITIAL_LOG_LIKELIHOOD_LINE, static_cast<double>(run.log_likelihood));
  log_line(run.message_buffer);
  log_line("");

  run.outer_iteration = 0;
  float previous = 0.0f;  // log_likelihood at the start of the previous outer iteration
  for (;;) {
    if (run.outer_iteration >= MAX_OUTER_ITERATIONS) break;
    if (poll_cancel()) break;
    float current = run.log_likelihood;
    float change = current - previous;
    previous = current;
    if (run.outer_iteration != 0) {
      // Every answer predicted with probability 1: nothing is left to gain.
      if (current == 0.0f) break;
      double relative = std::fabs(static_cast<double>(change) / static_cast<double>(current));
      if (relative < REL_TOLERANCE) break;
    }
    // Scores read from a file are taken as given in the first round, so that
    // the probabilities are fitted to them first.
    if (run.settings.fit_gamma && (run.settings.gamma_start != START_FILE || run.outer_iteration > 0))
      update_gamma();
    if (run.settings.fit_lambda) update_lambda();
    ++run.outer_iteration;
  }

  if (run.cancel_confirmed) {
    log_line("");
    log_line(CANCELLED_LINE);
  }
  compute_log_likelihood();
  format_message("%s%-10.4lf.", FINAL_LOG_LIKELIHOOD_LINE, static_cast<double>(run.log_likelihood));
  log_line(run.message_buffer);
  log_line("");
  fit::release_workspace();

  status_row(nullptr);
  std::time_t end = std::time(nullptr);
  format_message("Qum3 consumed %d minutes for this problem.", static_cast<int>((end - start) / 60));
  log_line(run.message_buffer);
  select_window(run.current_window);
}
