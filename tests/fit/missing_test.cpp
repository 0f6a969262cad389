// Missing answers (MISSING) in the fit: a missing answer takes no part in
// any sum, so each result must be, bit for bit, the one of a model that
// never had that answer: for a cell's scores, the model without the
// variables the cell leaves out; for a variable's probabilities, the model
// without the cells that leave it out. A cell that answers nothing keeps its
// scores and adds nothing.
#include <vector>

#include "fit/fit.h"
#include "fit/fit_fixture.h"

namespace fit_testing {
namespace {

class MissingAnswersTest : public FitTest {
 protected:
  // Uneven probabilities for the variables `keep` (1-based, of the full
  // model) at their positions in the current model.
  void uneven_lambda(const std::vector<int>& keep, const std::vector<int>& levels) {
    for (int k = 1; k <= run.settings.profiles; ++k)
      for (size_t i = 0; i < keep.size(); ++i) {
        std::vector<float> row;
        for (int l = 1; l <= levels[keep[i] - 1]; ++l)
          row.push_back(1.0f + 0.37f * static_cast<float>((k * 7 + keep[i] * 3 + l * l) % 5));
        set_lambda(k, static_cast<int>(i) + 1, row);
        normalize_lambda_row(static_cast<int16_t>(k), static_cast<int16_t>(i + 1));
      }
  }
};

struct Update {
  const char* name;
  void (*update)();
};
const Update SCORE_UPDATES[] = {{"fit_G_0", fit_G_0}, {"fit_G_1", fit_G_1}, {"fit_G_2", fit_G_2}};

TEST_F(MissingAnswersTest, ScoresOfACellAreThoseOfTheVariablesItAnswers) {
  REQUIRE_MODEL_NORMALISATION();
  // Three variables, one missing: a fixed-point step divides by 2, not 3.
  const std::vector<int> levels = {3, 2, 3};
  const std::vector<float> start = {0.5f, 0.3f, 0.2f};
  for (const Update& u : SCORE_UPDATES)
    with_each_kernels([&] {
      SCOPED_TRACE(u.name);
      restart();
      build(3, levels, {{{1, 2, 3}, 2.0f}, {{2, 0, 1}, 1.0f}});
      uneven_lambda({1, 2, 3}, levels);
      set_gamma(2, start);
      const double full = cell_sum(2);
      compute_log_likelihood();
      u.update();
      const std::vector<float> with_missing = gamma_row(2);

      restart();
      build(3, {3, 3}, {{{2, 1}, 1.0f}});
      uneven_lambda({1, 3}, levels);
      set_gamma(1, start);
      EXPECT_EQ(cell_sum(1), full);
      compute_log_likelihood();
      u.update();
      EXPECT_EQ(gamma_row(1), with_missing);
      EXPECT_NE(with_missing, start);
    });
}

// The cells that leave variable 1 out are absent from its level sums, its
// gradient and its EM shares; a missing code inside the level range (code 2 here) leaves its
// level without cells.
TEST_F(MissingAnswersTest, LevelSumsOfAVariableAreThoseOfTheCellsThatAnswerIt) {
  REQUIRE_MODEL_NORMALISATION();
  const std::vector<int> levels = {3, 2};
  const std::vector<Cell> cells = {{{1, 2}, 2.0f}, {{0, 1}, 1.0f}, {{3, 1}, 1.5f}, {{2, 2}, 1.0f},
                                   {{2, 0}, 3.0f}, {{0, 0}, 1.0f}, {{1, 1}, 1.0f}};
  const std::vector<std::vector<float>> scores = {{0.6f, 0.4f}, {0.1f, 0.9f}, {0.3f, 0.7f}, {0.5f, 0.5f},
                                                  {0.8f, 0.2f}, {0.2f, 0.8f}, {0.45f, 0.55f}};
  auto sums = [](const fit::Kernels& kernels) {
    std::vector<double> out;
    kernels.load_levels();
    kernels.load_scores();
    std::vector<double> num(2), den(2);
    std::vector<float> entries(3 * 2);
    for (int l = 1; l <= 3; ++l) {
      kernels.level_values(1, l, num.data(), den.data());
      out.insert(out.end(), {num[0], num[1], den[0], den[1]});
    }
    kernels.level_gradient(1, 1, 3, 1, run.cell_count, entries.data());
    out.insert(out.end(), entries.begin(), entries.end());
    std::vector<double> shares(3 * 2);
    kernels.level_shares(1, 1, 3, 1, run.cell_count, shares.data());
    out.insert(out.end(), shares.begin(), shares.end());
    return out;
  };
  for (const fit::Kernels* kernels : {&fit::plain_kernels(), &fit::fast_kernels()}) {
    SCOPED_TRACE(kernels->name);
    restart();
    build(2, levels, cells);
    mark_missing({2});
    uneven_lambda({1, 2}, levels);
    for (int c = 1; c <= run.cell_count; ++c) set_gamma(c, scores[c - 1]);
    const std::vector<double> with_missing = sums(*kernels);

    restart();
    std::vector<Cell> answering;
    std::vector<std::vector<float>> their_scores;
    for (size_t i = 0; i < cells.size(); ++i)
      if (cells[i].levels[0] != 0 && cells[i].levels[0] != 2) {
        answering.push_back({{cells[i].levels[0], 1}, cells[i].weight});
        their_scores.push_back(scores[i]);
      }
    build(2, levels, answering);
    uneven_lambda({1, 2}, levels);
    for (int c = 1; c <= run.cell_count; ++c) set_gamma(c, their_scores[c - 1]);
    EXPECT_EQ(sums(*kernels), with_missing);
  }
}

// Left alone by every score update: a fixed-point or EM step would divide by
// no answered variable, and the gradient is empty.
TEST_F(MissingAnswersTest, ACellThatAnswersNothingKeepsItsScoresAndAddsNothing) {
  REQUIRE_MODEL_NORMALISATION();
  const std::vector<float> start = {0.7f, 0.2f, 0.1f};
  for (const Update& u : SCORE_UPDATES)
    with_each_kernels([&] {
      SCOPED_TRACE(u.name);
      restart();
      build(3, {2, 2}, {{{1, 2}, 2.0f}, {{0, 0}, 5.0f}, {{2, 2}, 1.0f}});
      uneven_lambda({1, 2}, {2, 2});
      set_gamma(2, start);
      EXPECT_EQ(cell_sum(2), 0.0);
      const double total = compute_log_likelihood();
      EXPECT_EQ(total, 2.0 * cell_sum(1) + cell_sum(3));
      u.update();
      EXPECT_EQ(gamma_row(2), start);
    });
}

}  // namespace
}  // namespace fit_testing
