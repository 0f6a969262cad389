// Whole EM fits of random planted studies, plain and with the SQUAREM
// extrapolation, with and without missing answers: the log-likelihood never falls from one outer iteration to
// the next, and an extrapolation never leaves the fit below the outer
// iteration before it. (From one start the two fits may end at different maxima: the
// joint likelihood has several.)
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "fit/fit.h"
#include "fit/fit_fixture.h"
#include "fit/planted_model.h"

namespace fit_testing {
namespace {

struct Line {
  std::string label;
  int outer = 0, count = 0;
  double value = 0.0, change = 0.0;
};

class EmFitTest : public FitTest {
 protected:
  // A study drawn from a planted model, started from random probabilities;
  // with `missing`, about one answer in eight is missing.
  void load(uint32_t seed, bool accelerate, bool missing) {
    restart();
    std::mt19937 random(seed);
    const int K = 2 + static_cast<int>(random() % 3);
    const int J = 5 + static_cast<int>(random() % 6);
    const PlantedModel planted(K, J, 200 + static_cast<int>(random() % 400), seed);
    std::vector<Cell> cells;
    for (const auto& [levels, weight] : planted.cells) cells.push_back({levels, weight});
    if (missing)
      for (Cell& cell : cells)
        for (int& level : cell.levels)
          if (random() % 8 == 0) level = 0;
    build(K, std::vector<int>(J, planted.levels), cells);
    for (int k = 1; k <= K; ++k)
      for (int j = 1; j <= J; ++j) {
        for (int l = 1; l <= planted.levels; ++l)
          run.lambda[k][j][l] = 0.05f + static_cast<float>(random() % 1000) / 1000.0f;
        normalize_lambda_row(static_cast<int16_t>(k), static_cast<int16_t>(j));
      }
    run.lambda_fit[1][1] = 0;  // one row held
    run.settings.gamma_algorithm = run.settings.lambda_algorithm = 2;
    run.settings.tolerance_given = 1;
    run.settings.tolerance = 1e-10;
    run.settings.iterations_given = 1;
    run.settings.iterations = 3000;
    run.settings.accelerate = accelerate ? 1 : 0;
  }

  std::vector<Line> lines() {
    std::vector<Line> out;
    for (const std::string& text : log_lines()) {
      Line line;
      char label[16];
      if (std::sscanf(text.c_str(), "%15s %d.%d %lf %lf", label, &line.outer, &line.count, &line.value,
                      &line.change) != 5)
        continue;
      line.label = label;
      out.push_back(line);
    }
    return out;
  }

  static double final_value(const std::vector<std::string>& log) {
    double value = 0.0;
    for (const std::string& line : log) std::sscanf(line.c_str(), "Final log-likelihood is %lf", &value);
    return value;
  }
};

TEST_F(EmFitTest, LogLikelihoodNeverFallsOverOuterIterations) {
  int extrapolations_kept = 0;
  for (uint32_t seed = 1; seed <= 6; ++seed) {
    for (int variant = 0; variant < 4; ++variant) {
      const bool accelerate = variant & 1, missing = variant & 2;
      SCOPED_TRACE("seed " + std::to_string(seed) + (accelerate ? ", accelerated" : ", plain") +
                   (missing ? ", missing answers" : ""));
      load(seed, accelerate, missing);
      fit_model();
      const std::vector<Line> reports = lines();
      ASSERT_FALSE(reports.empty());
      // The value each outer iteration leaves is that of its last line, but
      // for a score pass or probability iteration that lost: its line is
      // written before it is undone, and the value before it stays.
      std::map<int, double> left;
      double plain_steps = 0.0;  // the value before an extrapolation
      double stored = 0.0;
      for (const Line& line : reports) {
        if (line.label != "SQUAREM" && !left.empty() && line.value < stored) continue;
        if (line.label == "SQUAREM") {
          ASSERT_TRUE(accelerate);
          EXPECT_EQ(line.outer % 2, 1) << "an extrapolation follows every second outer iteration";
          // A trial stands when it is at least the value the pair's first
          // outer iteration left, even below the plain steps' value.
          ASSERT_TRUE(left.count(line.outer - 1)) << "outer iteration " << line.outer;
          EXPECT_GE(line.value, left[line.outer - 1]) << "outer iteration " << line.outer;
          if (line.count > 0 && line.value != plain_steps) ++extrapolations_kept;
        }
        plain_steps = stored = line.value;
        left[line.outer] = line.value;
      }
      for (auto at = std::next(left.begin()); at != left.end(); ++at)
        ASSERT_GE(at->second, std::prev(at)->second) << "outer iteration " << at->first;
      EXPECT_LT(run.outer_iteration, 3000);
      EXPECT_EQ(final_value(log_lines()), std::stod(format_text("%.4f", static_cast<double>(run.log_likelihood))));
    }
  }
  EXPECT_GT(extrapolations_kept, 0);
}

}  // namespace
}  // namespace fit_testing
