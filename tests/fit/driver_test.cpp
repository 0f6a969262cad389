// The fitting driver: its announcements, the outer loop with its stop rules,
// the first round after a file start of the scores, and a cancel.
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "console/keys.h"
#include "console/screen.h"
#include "fit/fit.h"
#include "fit/fit_fixture.h"
#include "fit/planted_model.h"
#include "support/wall_clock.h"

namespace fit_testing {
namespace {

// ESC arrives after a number of polls has found no key; the question that
// follows is answered with y.
class EscapeAfterPolls final : public console::KeySource {
 public:
  explicit EscapeAfterPolls(int quiet_polls) : quiet_polls_(quiet_polls) {}
  bool key_waiting() override {
    if (escape_pending_) return true;
    if (quiet_polls_-- == 0) escape_pending_ = true;
    return escape_pending_;
  }
  int read_key() override {
    if (escape_pending_) {
      escape_pending_ = false;
      quiet_polls_ = -1;
      return console::KEY_ESC;
    }
    return 'y';
  }

 private:
  int quiet_polls_;
  bool escape_pending_ = false;
};

class DriverTest : public FitTest {
 protected:
  // Two cells with room to gain under both updates.
  void two_cell_model() {
    build(2, {2, 2}, {{{1, 2}, 1.0f}, {{2, 1}, 3.0f}});
    set_lambda(1, 1, {0.8f, 0.2f});
    set_lambda(1, 2, {0.8f, 0.2f});
    set_lambda(2, 1, {0.3f, 0.7f});
    set_lambda(2, 2, {0.3f, 0.7f});
  }
  std::string row_25() {
    std::string text;
    for (int column = 1; column <= 80; ++column) text += static_cast<char>(console::screen().cell(column, 25).character);
    return text;
  }
};

TEST_F(DriverTest, NothingFittedEndsAtTheFirstTestWithEqualLines) {
  build(1, {2}, {{{1}, 1.0f}});
  set_lambda(1, 1, {0.25f, 0.75f});
  run.settings.fit_gamma = 0;
  run.settings.fit_lambda = 0;
  run.settings.gamma_algorithm = 1;
  fit_model();
  const std::vector<std::string> expected = {
      "",
      "Algorithm for QUM scores is Gradient.",
      "Algorithm for pure type probabilities is Morvath 1974.",
      "",
      "Initial log-likelihood is -1.3863   .",
      "",
      "Final log-likelihood is -1.3863   .",
      "",
      "Qum3 consumed # minutes for this problem.",
  };
  std::vector<std::string> lines = log_lines();
  for (std::string& line : lines) line = testing_support::without_wall_clock(line);
  EXPECT_EQ(lines, expected);
  EXPECT_EQ(run.outer_iteration, 1);
  EXPECT_EQ(row_25(), std::string(80, ' '));
}

TEST_F(DriverTest, ScoresFromAFileAreNotFittedInTheFirstRound) {
  struct Case {
    int16_t gamma_start, fit_gamma, fit_lambda;
    std::vector<std::string> first_reports;  // label and outer counter
    int16_t outer_when_nothing_runs;
  };
  const Case cases[] = {
      {START_FILE, 1, 0, {}, 1},
      {START_FILE, 1, 1, {"   fit_P_0    0", "   fit_G_0    1"}, 0},
      {START_DEFAULT, 1, 1, {"   fit_G_0    0", "   fit_P_0    0"}, 0},
  };
  for (const Case& c : cases) {
    restart();
    two_cell_model();
    run.settings.gamma_start = c.gamma_start;
    run.settings.fit_gamma = c.fit_gamma;
    run.settings.fit_lambda = c.fit_lambda;
    fit_model();
    std::vector<std::string> firsts;  // label and counter of each pass, in order
    for (const std::string& line : report_lines())
      if (firsts.empty() || firsts.back() != line.substr(0, 15)) firsts.push_back(line.substr(0, 15));
    firsts.resize(std::min(firsts.size(), c.first_reports.size()));
    EXPECT_EQ(firsts, c.first_reports);
    if (c.first_reports.empty()) {
      EXPECT_EQ(run.outer_iteration, c.outer_when_nothing_runs);
    }
  }
}

TEST_F(DriverTest, FitStopsWhenTheRelativeChangeFallsBelowTolerance) {
  two_cell_model();
  fit_model();
  EXPECT_GT(run.outer_iteration, 1);
  EXPECT_LT(run.outer_iteration, MAX_OUTER_ITERATIONS);
  const std::vector<std::string> lines = log_lines();
  EXPECT_EQ(lines[lines.size() - 4], "");
  EXPECT_EQ(lines[lines.size() - 3].substr(0, 25), "Final log-likelihood is -");
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "*cancelled*"), 0);
}

// The outer loop stops at the first outer iteration whose log-likelihood
// changed, since the start of the one before, by less than the tolerance
// relative to its value: on the stored floats without TOLERANCE, on the
// doubles they were rounded from with it (a float cannot show a relative
// change below about 1e-7). ITERATIONS ends the loop at its count.
TEST_F(DriverTest, ToleranceIsTestedOnDoublesAndIterationsEndTheLoop) {
  struct Case {
    uint8_t tolerance_given;
    double tolerance;
    uint8_t iterations_given;
    int16_t iterations;
  };
  const PlantedModel planted(2, 6, 300, 9);
  auto load = [&](const Case& c) {
    restart();
    std::vector<Cell> cells;
    for (const auto& [levels, weight] : planted.cells) cells.push_back({levels, weight});
    build(2, std::vector<int>(planted.J, planted.levels), cells);
    set_lambda(1, 1, {0.6f, 0.3f, 0.1f});
    run.settings.gamma_algorithm = run.settings.lambda_algorithm = 2;
    run.settings.tolerance_given = c.tolerance_given;
    run.settings.tolerance = c.tolerance;
    run.settings.iterations_given = c.iterations_given;
    run.settings.iterations = c.iterations;
  };
  // The values at the start of each outer iteration, as the loop sees them
  // (the updates' own tests use the tolerance too).
  struct Values {
    std::vector<float> floats;
    std::vector<double> doubles;
  };
  auto values = [&](const Case& c) {
    load(c);
    Values v;
    compute_log_likelihood();
    for (run.outer_iteration = 0; run.outer_iteration < 400; ++run.outer_iteration) {
      v.floats.push_back(run.log_likelihood);
      v.doubles.push_back(run.log_likelihood_exact);
      fit_G_2();
      fit_P_2();
    }
    return v;
  };
  auto stop = [](const Values& v, bool exact, double tolerance, int limit) {
    for (int n = 1; n < limit; ++n) {
      const double relative = exact ? std::fabs((v.doubles[n] - v.doubles[n - 1]) / v.doubles[n])
                                    : std::fabs(static_cast<double>(v.floats[n] - v.floats[n - 1]) / v.floats[n]);
      if (relative < tolerance) return n;
    }
    return limit;
  };
  const Case cases[] = {
      {0, 0.0, 0, 0}, {1, 1e-5, 0, 0}, {1, 1e-10, 0, 0}, {1, 1e-10, 1, 6}, {0, 0.0, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.tolerance) + " " + std::to_string(c.iterations));
    const Values v = values(c);
    const double tolerance = c.tolerance_given ? c.tolerance : REL_TOLERANCE;
    const int limit = c.iterations_given ? c.iterations : MAX_OUTER_ITERATIONS;
    const int expected = stop(v, c.tolerance_given, tolerance, limit);
    ASSERT_LT(expected, 400);
    // The floats would stop this fit elsewhere.
    if (c.tolerance == 1e-10 && !c.iterations_given) {
      ASSERT_NE(expected, stop(v, false, tolerance, limit));
    }
    load(c);
    fit_model();
    EXPECT_EQ(run.outer_iteration, expected);
  }
}

TEST_F(DriverTest, CancelAtTheFirstPollFitsNothing) {
  two_cell_model();
  keys_.waiting = {27};
  keys_.later = {'y'};
  fit_model();
  const std::vector<std::string> lines = log_lines();
  ASSERT_EQ(lines.size(), 11u);
  EXPECT_EQ(lines[5], "");
  EXPECT_EQ(lines[6], "");
  EXPECT_EQ(lines[7], "*cancelled*");
  EXPECT_EQ(lines[4].substr(8), lines[8].substr(6));  // "Initial ..." and "Final ..." values
  EXPECT_EQ(run.outer_iteration, 0);
  EXPECT_EQ(run.cancel_confirmed, 1);
}

// Cancelled in the third iteration of the first cell: that cell keeps the row
// of its second iteration, the next cell is left alone, the probability
// update of the same round returns at its first poll with only its empty
// line, and the loop ends at its next poll.
TEST_F(DriverTest, CancelDuringTheScoreUpdateEndsTheRound) {
  two_cell_model();
  set_gamma(1, {0.5f, 0.5f});
  EscapeAfterPolls keys(3);  // the driver's poll, then two iterations of cell 1
  console::set_key_source(&keys);
  fit_model();
  std::vector<std::string> lines = log_lines();
  ASSERT_EQ(lines.size(), 14u);
  EXPECT_EQ(lines[6].substr(0, 19), "   fit_G_0    0.002");
  EXPECT_EQ(lines[7], "");
  EXPECT_EQ(lines[8], "");  // fit_P_0, cancelled before its first iteration
  EXPECT_EQ(lines[9], "");
  EXPECT_EQ(lines[10], "*cancelled*");
  EXPECT_EQ(lines[11].substr(0, 24), "Final log-likelihood is ");
  EXPECT_EQ(run.outer_iteration, 1);
  EXPECT_EQ(gamma_row(2), (std::vector<float>{0.5f, 0.5f}));
  EXPECT_NE(gamma_row(1), (std::vector<float>{0.5f, 0.5f}));
  EXPECT_EQ(lambda_row(1, 1), (std::vector<float>{0.8f, 0.2f}));
}

}  // namespace
}  // namespace fit_testing
