// The fast kernels against the plain ones, kernel by kernel, and whole
// updates over the fast kernels on one thread and on several against the
// same updates over the plain kernels on one thread: on random models with
// K = 1..12 every float and double they leave (scores, probabilities, the
// work tables, gradients, activity flags, the stored log-likelihood, the
// counts), the log lines, the activity marks and the cancel polls are the
// same, bit for bit, also when a cancel comes at any poll, with missing
// answers, and in EM fits, which read the rows as shares.
#include <algorithm>
#include <cstring>
#include <deque>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "console/keys.h"
#include "fit/fit.h"
#include "fit/fit_fixture.h"
#include "fit/kernels.h"
#include "fit/thread_pool.h"
#include "model/model.h"

namespace fit_testing {
namespace {

// ESC appears waiting at the listed calls of key_waiting (counted from 1);
// the question then reads the next answer.
class PollKeys final : public console::KeySource {
 public:
  bool key_waiting() override {
    ++calls;
    if (escape_at.count(calls)) escape_pending = true;
    return escape_pending;
  }
  int read_key() override {
    if (escape_pending) {
      escape_pending = false;
      return console::KEY_ESC;
    }
    if (answers.empty()) return console::NO_KEY;
    int key = answers.front();
    answers.pop_front();
    return key;
  }
  std::set<long> escape_at;
  std::deque<int> answers;
  long calls = 0;
  bool escape_pending = false;
};

struct Shape {
  int K;
  int J;
  int C;
  uint32_t seed;
  bool missing = false;  // answers missing (MISSING) unevenly over the cells
};

// A fit whose updates are all EM, where the kernels read every row as the
// floats divided by their sum, and a model whose rows' sums are off 1 so
// that the division matters: every seventh score row times 1.5, every fifth
// probability row times 0.75 and the last pure type's row of the last
// variable all 0 (a sum not above EPSILON, used as it stands), held.
void read_rows_as_shares() {
  run.settings.gamma_algorithm = run.settings.lambda_algorithm = 2;
  const int K = run.settings.profiles, J = run.settings.internal_count;
  for (int c = 7; c <= run.cell_count; c += 7)
    for (int k = 1; k <= K; ++k) run.gamma[c][k] *= 1.5f;
  for (int k = 1; k <= K; ++k)
    for (int j = 1; j <= J; ++j)
      if ((k + j) % 5 == 0)
        for (int l = 1; l <= run.level_count[j]; ++l) run.lambda[k][j][l] *= 0.75f;
  for (int l = 1; l <= run.level_count[J]; ++l) run.lambda[K][J][l] = 0.0f;
  run.lambda_fit[K][J] = 0;
}

// Everything an update may change, as raw bytes.
struct Snapshot {
  std::vector<float> gamma, lambda, backup, accum, gradient;
  std::vector<uint8_t> active;
  float log_likelihood;
  double log_likelihood_exact;
  int16_t inner_iteration;
  int16_t activity_phase;
  uint8_t cancel_confirmed;
  int32_t lowest_free_memory;
  long key_calls;
  int shows;
  std::string log;
  double result;
};

const Shape SHAPES[] = {
    {1, 4, 90, 1},  {2, 1, 300, 2}, {3, 6, 250, 3},  {4, 5, 200, 4},  {5, 3, 300, 5},   {6, 7, 180, 6},
    {7, 2, 260, 7}, {8, 6, 150, 8}, {9, 4, 220, 9},  {10, 5, 120, 10}, {11, 3, 200, 11}, {12, 6, 140, 12},
};

Shape with_missing(Shape shape) {
  shape.missing = true;
  shape.seed += 100;
  return shape;
}

class SpeedEqualityTest : public FitTest {
 protected:
  void TearDown() override {
    fit::set_thread_count_for_testing(0);
    FitTest::TearDown();
  }

  // A random model: levels 1..5, scores with zeros, probability rows with
  // zeros, values below EPSILON and certain levels, uneven frequencies and
  // some rows held fixed. With missing answers: each cell misses a share of
  // its answers drawn from 0..1 (squared, so most miss few), some cells miss
  // all of them, and for an even seed the code of level 2 is missing too (a
  // missing code inside the level range, whose level then has no cell).
  void random_model(const Shape& shape) {
    std::mt19937 random(shape.seed);
    auto uniform = [&] { return std::uniform_real_distribution<double>(0.0, 1.0)(random); };
    std::vector<int> levels(shape.J);
    for (int& l : levels) l = 1 + static_cast<int>(random() % 5);
    std::vector<Cell> cells(shape.C);
    for (Cell& cell : cells) {
      const double share = shape.missing ? (uniform() < 0.05 ? 1.0 : uniform() * uniform()) : 0.0;
      for (int j = 0; j < shape.J; ++j)
        cell.levels.push_back(uniform() < share ? 0 : 1 + static_cast<int>(random() % levels[j]));
      cell.weight = static_cast<float>(1 + random() % 4) * (random() % 5 == 0 ? 0.5f : 1.0f);
    }
    const int lowest_code = 1 + static_cast<int>(random() % 3) - 1;
    build(shape.K, levels, cells, lowest_code);
    if (shape.missing && shape.seed % 2 == 0) mark_missing({lowest_code + 1});
    for (int c = 1; c <= shape.C; ++c) {
      for (int k = 1; k <= shape.K; ++k)
        run.gamma[c][k] = uniform() < 0.2 ? 0.0f : static_cast<float>(uniform());
      normalize_gamma_row(static_cast<int16_t>(c));
    }
    for (int k = 1; k <= shape.K; ++k)
      for (int j = 1; j <= shape.J; ++j) {
        for (int l = 1; l <= levels[j - 1]; ++l)
          run.lambda[k][j][l] = uniform() < 0.2 ? 0.0f : static_cast<float>(uniform() * uniform());
        normalize_lambda_row(static_cast<int16_t>(k), static_cast<int16_t>(j));
        const double pick = uniform();
        if (pick < 0.05) run.lambda[k][j][1] = 1e-30f;  // below EPSILON but not 0
        if (pick > 0.95) {  // one certain level
          for (int l = 1; l <= levels[j - 1]; ++l) run.lambda[k][j][l] = 0.0f;
          run.lambda[k][j][levels[j - 1]] = 1.0f;
        }
        run.lambda_fit[k][j] = uniform() < 0.2 ? 0 : 1;
      }
    run.outer_iteration = 3;
    run.log_likelihood = static_cast<float>(compute_log_likelihood());
  }

  template <typename T>
  std::vector<T> flatten(T*** table) {
    std::vector<T> out;
    for (int k = 1; k <= run.settings.profiles; ++k)
      for (int j = 1; j <= run.settings.internal_count; ++j)
        out.insert(out.end(), table[k][j], table[k][j] + run.maxlevels + 1);
    return out;
  }
  template <typename T>
  void unflatten(const std::vector<T>& in, T*** table) {
    size_t at = 0;
    for (int k = 1; k <= run.settings.profiles; ++k)
      for (int j = 1; j <= run.settings.internal_count; ++j)
        for (int l = 0; l <= run.maxlevels; ++l) table[k][j][l] = in[at++];
  }

  Snapshot snapshot(double result) {
    Snapshot s;
    for (int c = 1; c <= run.cell_count; ++c)
      s.gamma.insert(s.gamma.end(), run.gamma[c], run.gamma[c] + run.settings.profiles + 1);
    s.lambda = flatten(run.lambda);
    s.backup = flatten(run.lambda_backup);
    s.accum = flatten(run.lambda_accum);
    s.gradient = flatten(run.lambda_gradient);
    s.active = flatten(run.lambda_active);
    s.log_likelihood = run.log_likelihood;
    s.log_likelihood_exact = run.log_likelihood_exact;
    s.inner_iteration = run.inner_iteration;
    s.activity_phase = run.activity_phase;
    s.cancel_confirmed = run.cancel_confirmed;
    s.lowest_free_memory = run.lowest_free_memory;
    s.key_calls = keys.calls;
    s.shows = display_.shows;
    s.log = read_file("fit.log");
    s.result = result;
    return s;
  }

  void restore(const Snapshot& s) {
    size_t at = 0;
    for (int c = 1; c <= run.cell_count; ++c)
      for (int k = 0; k <= run.settings.profiles; ++k) run.gamma[c][k] = s.gamma[at++];
    unflatten(s.lambda, run.lambda);
    unflatten(s.backup, run.lambda_backup);
    unflatten(s.accum, run.lambda_accum);
    unflatten(s.gradient, run.lambda_gradient);
    unflatten(s.active, run.lambda_active);
    run.log_likelihood = s.log_likelihood;
    run.log_likelihood_exact = s.log_likelihood_exact;
    run.inner_iteration = s.inner_iteration;
    run.activity_phase = s.activity_phase;
    run.cancel_confirmed = s.cancel_confirmed;
    run.lowest_free_memory = s.lowest_free_memory;
    display_.shows = s.shows;
  }

  static void expect_same(const Snapshot& want, const Snapshot& got, const std::string& what) {
    auto same = [](const auto& a, const auto& b) {
      return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(a[0])) == 0;
    };
    EXPECT_TRUE(same(want.gamma, got.gamma)) << what << ": scores";
    EXPECT_TRUE(same(want.lambda, got.lambda)) << what << ": probabilities";
    EXPECT_TRUE(same(want.backup, got.backup)) << what << ": backup table";
    EXPECT_TRUE(same(want.accum, got.accum)) << what << ": new-value table";
    EXPECT_TRUE(same(want.gradient, got.gradient)) << what << ": gradient table";
    EXPECT_TRUE(same(want.active, got.active)) << what << ": activity flags";
    EXPECT_EQ(std::memcmp(&want.log_likelihood, &got.log_likelihood, sizeof(float)), 0) << what << ": stored value";
    EXPECT_EQ(std::memcmp(&want.log_likelihood_exact, &got.log_likelihood_exact, sizeof(double)), 0)
        << what << ": stored double";
    EXPECT_EQ(std::memcmp(&want.result, &got.result, sizeof(double)), 0) << what << ": returned value";
    EXPECT_EQ(want.inner_iteration, got.inner_iteration) << what;
    EXPECT_EQ(want.activity_phase, got.activity_phase) << what;
    EXPECT_EQ(want.cancel_confirmed, got.cancel_confirmed) << what;
    EXPECT_EQ(want.lowest_free_memory, got.lowest_free_memory) << what;
    EXPECT_EQ(want.key_calls, got.key_calls) << what << ": cancel polls";
    EXPECT_EQ(want.shows, got.shows) << what << ": activity marks";
    EXPECT_EQ(want.log, got.log) << what << ": log";
  }

  // Runs `body` over the plain kernels on one thread and then over the fast
  // ones with each thread count, from the same state and key script, and
  // compares what they leave.
  void compare(const std::string& what, const std::function<double()>& body, const std::set<long>& escape_at = {},
               const std::deque<int>& answers = {}) {
    auto script = [&] {
      keys.calls = 0;
      keys.escape_pending = false;
      keys.escape_at = escape_at;
      keys.answers = answers;
    };
    // The log only grows: each run is judged by the lines it added.
    auto added_log = [&](Snapshot s, size_t from) {
      s.log.erase(0, from);
      return s;
    };
    script();
    const Snapshot start = snapshot(0.0);
    fit::use_kernels(fit::plain_kernels());
    fit::set_thread_count_for_testing(1);
    const Snapshot want = added_log(snapshot(body()), start.log.size());
    fit::use_kernels(fit::fast_kernels());
    for (int threads : {1, 3, 8}) {
      restore(start);
      script();
      fit::set_thread_count_for_testing(threads);
      const size_t from = read_file("fit.log").size();
      const Snapshot got = added_log(snapshot(body()), from);
      expect_same(want, got, what + " on " + std::to_string(threads) + " threads");
    }
    fit::set_thread_count_for_testing(0);
  }

  // The kernels' cases: every shape, beyond the unrolled sizes and the
  // widened rows too, each also with missing answers, with the rows as they
  // stand and read as shares; body(shape) runs on each case's random model.
  template <typename Body>
  void for_each_kernel_case(Body&& body) {
    std::vector<Shape> shapes(std::begin(SHAPES), std::end(SHAPES));
    shapes.push_back({17, 4, 80, 41});
    shapes.push_back({20, 2, 60, 42});
    for (size_t i = 0, n = shapes.size(); i < n; ++i) shapes.push_back(with_missing(shapes[i]));
    for (const Shape& shape : shapes)
      for (bool shares : {false, true}) {
        SCOPED_TRACE("K=" + std::to_string(shape.K) + (shape.missing ? " with missing answers" : "") +
                     (shares ? ", rows read as shares" : ""));
        restart();
        random_model(shape);
        if (shares) read_rows_as_shares();
        body(shape);
        if (HasFatalFailure()) return;  // as an ASSERT in the test itself would
      }
  }

  PollKeys keys;
};

double fitted(void (*update)()) {
  update();
  return 0.0;
}

// Every result of every kernel on the current state, as raw bits.
std::vector<uint64_t> kernel_results(const fit::Kernels& kernels) {
  const int K = run.settings.profiles;
  const int C = run.cell_count;
  std::vector<uint64_t> out;
  auto keep = [&](double x) {
    uint64_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    out.push_back(bits);
  };
  kernels.load_levels();
  kernels.load_scores();
  std::vector<double> row(K + 1), probabilities(run.settings.internal_count + 1);
  for (int c = 1; c <= C; ++c) {
    keep(kernels.cell_sum(c, nullptr));
    keep(kernels.cell_sum(c, probabilities.data()));
    for (int j = 1; j <= run.settings.internal_count; ++j) keep(probabilities[j]);
    kernels.score_step(c, probabilities.data(), row.data());
    for (int k = 1; k <= K; ++k) keep(row[k]);
    kernels.score_gradient(c, row.data());
    for (int k = 1; k <= K; ++k) keep(row[k]);
  }
  for (int j = 1; j <= run.settings.internal_count; ++j) {
    const size_t n = static_cast<size_t>(run.level_count[j]) * K;
    std::vector<double> num(n), den(n), shares(n);
    std::vector<float> entries(n);
    kernels.level_shares(j, 1, run.level_count[j], 1, C, shares.data());
    for (int l = 1; l <= run.level_count[j]; ++l)
      kernels.level_values(j, l, num.data() + static_cast<size_t>(l - 1) * K, den.data() + static_cast<size_t>(l - 1) * K);
    kernels.level_gradient(j, 1, run.level_count[j], 1, C, entries.data());
    for (size_t i = 0; i < n; ++i) {
      keep(num[i]);
      keep(den[i]);
      keep(shares[i]);
      uint32_t bits;
      std::memcpy(&bits, &entries[i], sizeof bits);
      out.push_back(bits);
    }
    // The same entries made in pieces of the levels, as the updates' tasks
    // take them: one level alone, and the levels from the second on; each
    // also over its cells cut into consecutive ranges, as the links of a
    // chain take them (the last cell of each range: one cell alone first,
    // ranges not a multiple of eight cells, one left for the last range).
    const int L = run.level_count[j];
    const std::vector<std::vector<int>> cuts = {{C}, {1, C}, {C / 3 + 1, 2 * C / 3 + 2, C}, {C - 1, C}};
    for (auto [first, last] : {std::pair{1, 1}, std::pair{L, L}, std::pair{std::min(2, L), L}})
      for (const std::vector<int>& ends : cuts) {
        const size_t at = static_cast<size_t>(first - 1) * K, m = static_cast<size_t>(last - first + 1) * K;
        std::vector<double> piece_shares(m);
        std::vector<float> piece_entries(m);
        for (int from = 1; int to : ends) {
          kernels.level_shares(j, first, last, from, to, piece_shares.data());
          kernels.level_gradient(j, first, last, from, to, piece_entries.data());
          from = to + 1;
        }
        for (size_t i = 0; i < m; ++i) {
          EXPECT_EQ(std::memcmp(&piece_shares[i], &shares[at + i], sizeof(double)), 0)
              << kernels.name << " j=" << j << " levels " << first << ".." << last << " in " << ends.size() << " ranges";
          EXPECT_EQ(std::memcmp(&piece_entries[i], &entries[at + i], sizeof(float)), 0)
              << kernels.name << " j=" << j << " levels " << first << ".." << last << " in " << ends.size() << " ranges";
        }
      }
  }
  return out;
}

TEST_F(SpeedEqualityTest, FastKernelsGiveTheBitsOfThePlainOnes) {
  REQUIRE_MODEL_NORMALISATION();
  for_each_kernel_case([](const Shape&) {
    const std::vector<uint64_t> plain = kernel_results(fit::plain_kernels());
    const std::vector<uint64_t> fast = kernel_results(fit::fast_kernels());
    ASSERT_EQ(plain.size(), fast.size());
    for (size_t i = 0; i < plain.size(); ++i) ASSERT_EQ(plain[i], fast[i]) << "result " << i;
  });
}

// The fast kernels' two tables at once: each sum is cell_sum's under its
// table alone, whichever of the two are asked for (the line search asks for
// one once the other's trial has stopped).
TEST_F(SpeedEqualityTest, CellSumsOfTwoTablesAreEachTablesAlone) {
  REQUIRE_MODEL_NORMALISATION();
  const fit::Kernels& fast = fit::fast_kernels();
  for_each_kernel_case([&](const Shape& shape) {
    const int C = run.cell_count;
    const std::vector<float> first = flatten(run.lambda);
    std::vector<double> alone[2];
    for (int table = 0; table < 2; ++table) {
      if (table == 1) {  // another table: every row moved and normalised
        for (int k = 1; k <= shape.K; ++k)
          for (int j = 1; j <= shape.J; ++j) {
            for (int l = 1; l <= run.level_count[j]; ++l) run.lambda[k][j][l] += 0.1f * static_cast<float>(l);
            normalize_lambda_row(static_cast<int16_t>(k), static_cast<int16_t>(j));
          }
      }
      fast.load_levels();
      for (int c = 1; c <= C; ++c) alone[table].push_back(fast.cell_sum(c, nullptr));
    }
    fast.load_second_levels();  // the moved table second
    unflatten(first, run.lambda);
    fast.load_levels();
    for (int which : {1, 2, 3})
      for (int c = 1; c <= C; ++c) {
        double sums[2] = {0.0, 0.0};
        fast.cell_sums(c, which, sums);
        for (int table = 0; table < 2; ++table) {
          if (!(which & (1 << table))) continue;
          ASSERT_EQ(std::memcmp(&sums[table], &alone[table][c - 1], sizeof(double)), 0)
              << "cell " << c << " table " << table << " asked " << which;
        }
      }
  });
}

TEST_F(SpeedEqualityTest, UpdatesOverTheFastKernelsLeaveTheSameState) {
  REQUIRE_MODEL_NORMALISATION();
  console::set_key_source(&keys);
  std::vector<Shape> shapes(std::begin(SHAPES), std::end(SHAPES));
  for (const Shape& shape : SHAPES) shapes.push_back(with_missing(shape));
  for (const Shape& shape : shapes) {
    SCOPED_TRACE("K=" + std::to_string(shape.K) + (shape.missing ? " with missing answers" : ""));
    restart();
    random_model(shape);
    compare("compute_log_likelihood", compute_log_likelihood);
    compare("gradient_P", gradient_P);
    compare("fit_G_0", [] { return fitted(fit_G_0); });
    compare("fit_P_0", [] { return fitted(fit_P_0); });
    compare("fit_G_1", [] { return fitted(fit_G_1); });
    compare("fit_P_1", [] { return fitted(fit_P_1); });
    compare("fit_G_2", [] { return fitted(fit_G_2); });
    compare("fit_P_2", [] { return fitted(fit_P_2); });
    read_rows_as_shares();
    compare("compute_log_likelihood of shares", compute_log_likelihood);
    compare("fit_G_2 of shares", [] { return fitted(fit_G_2); });
    compare("fit_P_2 of shares", [] { return fitted(fit_P_2); });
  }
}

// A cancel confirmed at any poll (or asked and declined, then confirmed
// later) leaves exactly the state one thread leaves: the cell or iteration
// in progress as far as it got, every later cell untouched.
TEST_F(SpeedEqualityTest, CancelAtAnyPollLeavesTheSameState) {
  REQUIRE_MODEL_NORMALISATION();
  console::set_key_source(&keys);
  struct Update {
    const char* name;
    void (*update)();
  };
  const Update updates[] = {{"fit_G_0", fit_G_0}, {"fit_P_0", fit_P_0}, {"fit_G_1", fit_G_1},
                            {"fit_P_1", fit_P_1}, {"fit_G_2", fit_G_2}, {"fit_P_2", fit_P_2}};
  for (const Shape& shape : {Shape{3, 5, 200, 21}, Shape{7, 4, 150, 22}, Shape{4, 6, 180, 24, true}}) {
    for (const Update& update : updates) {
      restart();
      random_model(shape);
      // How many polls a whole pass makes, so the cancels fall inside it.
      keys.calls = 0;
      const Snapshot start = snapshot(0.0);
      update.update();
      const long polls = keys.calls;
      restore(start);
      ASSERT_GE(polls, 1) << update.name;
      auto at = [&](long n) { return std::max(1L, n); };
      struct Script {
        std::set<long> escape_at;
        std::deque<int> answers;
      };
      const Script scripts[] = {
          {{1}, {'y'}},
          {{at(2)}, {'y'}},
          {{at(polls / 3)}, {'y'}},
          {{at(polls / 2)}, {'n'}},
          {{at(polls / 4), at(polls / 2) + 1}, {'n', 'y'}},
          {{at(polls - 1)}, {'y'}},
          {{polls}, {'Y'}},
      };
      for (const Script& script : scripts) {
        const std::string what = std::string(update.name) + " cancel at poll " + std::to_string(*script.escape_at.rbegin());
        compare(what, [&] { return fitted(update.update); }, script.escape_at, script.answers);
        restore(start);
      }
    }
  }
}

// The probability line search tries two steps in one pass and makes the
// second step's poll and activity mark after the pass, where one step a
// pass reaches it: a cancel confirmed at any one of its polls, or declined
// there and confirmed at the next, leaves the state and the calls of one
// step a pass over the plain kernels.
TEST_F(SpeedEqualityTest, ProbabilityLineSearchCancelledAtEachPoll) {
  REQUIRE_MODEL_NORMALISATION();
  console::set_key_source(&keys);
  for (const Shape& shape : {Shape{3, 5, 200, 21}, Shape{6, 4, 260, 25, true}}) {
    restart();
    random_model(shape);
    keys.calls = 0;
    const Snapshot start = snapshot(0.0);
    fit_P_1();
    const long polls = keys.calls;
    restore(start);
    ASSERT_GE(polls, 20);
    for (long at = 1; at <= polls; ++at) {
      compare("fit_P_1 cancel at poll " + std::to_string(at), [] { return fitted(fit_P_1); }, {at}, {'y'});
      restore(start);
      compare("fit_P_1 declined at poll " + std::to_string(at), [] { return fitted(fit_P_1); }, {at, at + 1},
              {'n', 'y'});
      restore(start);
    }
  }
}

// A fit whose cancel was confirmed before it began changes nothing and makes
// the same calls (the driver's probability update after a cancelled score
// update).
TEST_F(SpeedEqualityTest, UpdateEnteredAfterACancelChangesNothing) {
  REQUIRE_MODEL_NORMALISATION();
  console::set_key_source(&keys);
  random_model({5, 4, 200, 31});
  run.cancel_confirmed = 1;
  compare("fit_G_0", [] { return fitted(fit_G_0); });
  compare("fit_G_1", [] { return fitted(fit_G_1); });
  compare("fit_P_0", [] { return fitted(fit_P_0); });
  compare("fit_P_1", [] { return fitted(fit_P_1); });
  compare("fit_G_2", [] { return fitted(fit_G_2); });
  compare("fit_P_2", [] { return fitted(fit_P_2); });
}

}  // namespace
}  // namespace fit_testing
