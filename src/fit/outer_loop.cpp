// The fitting stage: picks one score and one probability update, announces
// the fit, alternates the two updates in outer iterations until the
// log-likelihood stops changing, the outer limit is met or the user cancels,
// and reports the final log-likelihood and the time taken.
#include <cmath>
#include <optional>

#include "base/clock.h"
#include "base/run_state.h"
#include "console/console.h"
#include "console/interact.h"
#include "console/screen.h"
#include "control/control.h"
#include "fit/acceleration.h"
#include "fit/fit.h"
#include "fit/thread_pool.h"
#include "fit/workspace.h"

namespace {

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

double fit_tolerance() { return run.settings.tolerance_given ? run.settings.tolerance : REL_TOLERANCE; }

int16_t outer_iteration_limit() {
  return run.settings.iterations_given ? run.settings.iterations : MAX_OUTER_ITERATIONS;
}

void fit_model() {
  run.cancel_confirmed = 0;
  // Any index but 1 and 2 selects the fixed-point update.
  void (*update_lambda)() = run.settings.lambda_algorithm == 1   ? fit_P_1
                            : run.settings.lambda_algorithm == 2 ? fit_P_2
                                                                 : fit_P_0;
  void (*update_gamma)() = run.settings.gamma_algorithm == 1   ? fit_G_1
                           : run.settings.gamma_algorithm == 2 ? fit_G_2
                                                               : fit_G_0;
  const double start = monotonic_seconds();
  // The threads follow the CPU mask, read again before every outer
  // iteration (a sweep widens the mask of its last starts).
  const long terms = static_cast<long>(run.cell_count) * run.settings.internal_count * run.settings.profiles;
  fit::follow_cpu_mask(terms, run.cell_count);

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
  const int16_t limit = outer_iteration_limit();
  const bool exact = run.settings.tolerance_given != 0;
  // The log-likelihood at the start of the previous outer iteration: the
  // stored float, or with TOLERANCE the double it was rounded from (a float
  // holds about 7 digits, so a smaller relative change would not show).
  float previous = 0.0f;
  double previous_exact = 0.0;
  std::optional<fit::Squarem> squarem;
  if (run.settings.accelerate) squarem.emplace();
  for (;;) {
    if (run.outer_iteration >= limit) break;
    if (poll_cancel()) break;
    const float current = run.log_likelihood;
    const float change = current - previous;
    const double current_exact = run.log_likelihood_exact;
    const double change_exact = current_exact - previous_exact;
    previous = current;
    previous_exact = current_exact;
    if (run.outer_iteration != 0) {
      // Every answer predicted with probability 1: nothing is left to gain.
      if (exact ? current_exact == 0.0 : current == 0.0f) break;
      const double relative = exact ? std::fabs(change_exact / current_exact)
                                    : std::fabs(static_cast<double>(change) / static_cast<double>(current));
      if (relative < fit_tolerance()) break;
    }
    fit::follow_cpu_mask(terms, run.cell_count);
    if (squarem) squarem->before_outer_iteration();
    // Scores read from a file are taken as given in the first round, so that
    // the probabilities are fitted to them first.
    if (run.settings.fit_gamma && (run.settings.gamma_start != START_FILE || run.outer_iteration > 0))
      update_gamma();
    if (run.settings.fit_lambda) update_lambda();
    if (squarem) squarem->after_outer_iteration();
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
  format_message("Qum3 consumed %d minutes for this problem.", static_cast<int>((monotonic_seconds() - start) / 60.0));
  log_line(run.message_buffer);
  select_window(run.current_window);
}
