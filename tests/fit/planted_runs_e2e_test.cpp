// Runs the real program on every fit_* end-to-end case (data drawn from a
// planted model, see tests/e2e/make_fit_cases.py) and checks what the fit
// guarantees by reading the result files and the log, without the expected
// files: the likelihood never falls across a pass (a fixed-point probability
// pass undoes its last iteration when it does), every row stays on the
// simplex, held rows come back unchanged, passes follow each other in the
// order the settings ask for, the fit stops when it should, and the planted
// pure types come back under some numbering.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <sstream>
#include <string>
#include <vector>

#include "support/wall_clock.h"

namespace fs = std::filesystem;

namespace {

const fs::path kCases = fs::path(QUM_SOURCE_DIR) / "tests" / "e2e" / "cases";

std::vector<std::string> fit_case_names() {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(kCases))
    if (entry.is_directory() && entry.path().filename().string().rfind("fit_", 0) == 0)
      names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Lines of a DOS or Unix text file, line ends removed.
std::vector<std::string> read_lines(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

std::vector<double> numbers_of(const std::string& line) {
  std::istringstream in(line);
  std::vector<double> v;
  double x;
  while (in >> x) v.push_back(x);
  return v;
}

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// What the control file of a case asks for.
struct Settings {
  int K = 0;
  bool gamma_gradient = false, lambda_gradient = false;
  bool fit_gamma = true, fit_lambda = true;
  bool gamma_from_file = false;
  std::string lambda_file;
};

Settings read_settings(const fs::path& ctl) {
  std::ifstream in(ctl);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  for (size_t open; (open = text.find("/*")) != std::string::npos;)
    text.erase(open, text.find("*/", open + 2) + 2 - open);
  Settings s;
  std::istringstream statements(text);
  std::string statement;
  while (std::getline(statements, statement, ';')) {
    std::istringstream words(statement);
    std::vector<std::string> w;
    for (std::string word; words >> word;) w.push_back(word);
    if (w.empty()) continue;
    const std::string key = upper(w[0]);
    const bool nofit = std::find_if(w.begin() + 1, w.end(), [](const std::string& a) {
                         return upper(a) == "NOFIT";
                       }) != w.end();
    const bool mode = w.size() > 1 && (upper(w[1]) == "DEFAULT" || upper(w[1]) == "RANDOM" || upper(w[1]) == "PURE1");
    if (key == "PROFILES") s.K = std::stoi(w.at(1));
    if (key == "GRADIENT") s.gamma_gradient = s.lambda_gradient = true;
    if (key == "GAMMAFIT") s.gamma_gradient = upper(w.at(1)) == "GRADIENT";
    if (key == "LAMBDAFIT") s.lambda_gradient = upper(w.at(1)) == "GRADIENT";
    if (key == "INGAMMA") {
      s.fit_gamma = !nofit;
      s.gamma_from_file = !mode;
    }
    if (key == "INLAMBDA") {
      s.fit_lambda = !nofit;
      s.lambda_file = mode ? "" : w.at(1);
    }
  }
  return s;
}

int run_program(const fs::path& workdir) {
  pid_t pid = fork();
  if (pid == 0) {
    if (chdir(workdir.c_str()) != 0) _exit(127);
    int null_fd = open("/dev/null", O_RDWR);
    if (null_fd < 0) _exit(127);
    dup2(null_fd, 0);
    dup2(null_fd, 1);
    std::string binary = QUM_BINARY, control = "study.ctl";
    char* argv[] = {binary.data(), control.data(), nullptr};
    execv(binary.c_str(), argv);
    _exit(127);
  }
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
}

// One report line of an update pass.
struct Report {
  std::string label;
  int outer = 0, count = 0;
  double value = 0.0, change = 0.0;
};

// Parses a report line and checks that it is written in the report format,
// character for character.
bool parse_report(const std::string& line, Report& r) {
  char label[16] = {0};
  if (std::sscanf(line.c_str(), "%15s %d.%d %lf %lf", label, &r.outer, &r.count, &r.value, &r.change) != 5) return false;
  r.label = label;
  char again[128];
  std::snprintf(again, sizeof again, "%10.10s  %3d.%03d %15.5lf %15.7lf", label, r.outer, r.count, r.value, r.change);
  return line == again;
}

// Reads a value printed as "<prefix><number>." on a line of its own.
bool find_value(const std::vector<std::string>& lines, const std::string& prefix, double& value, size_t& at) {
  for (size_t i = 0; i < lines.size(); ++i)
    if (lines[i].rfind(prefix, 0) == 0 && lines[i].back() == '.') {
      value = std::stod(lines[i].substr(prefix.size()));
      at = i;
      return true;
    }
  return false;
}

// Splits text into its "%10.4lf" fields: a row of a probability file, the
// scores of a score file.
std::vector<std::string> fields_of(const std::string& text) {
  std::vector<std::string> out;
  for (size_t i = 0; i + 10 <= text.size(); i += 10) out.push_back(text.substr(i, 10));
  return out;
}

std::string printed(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%10.4lf", v);
  return buf;
}

// A start row as the program holds it: absolute values (a negative one holds
// the row), stored as floats, zeros and tiny values dropped, scaled to sum 1.
std::vector<std::string> normalised_start_row(const std::vector<double>& row) {
  std::vector<float> v;
  double sum = 0.0;
  for (double x : row) {
    float f = static_cast<float>(std::fabs(x));
    if (!(f > 1e-20f)) f = 0.0f;
    v.push_back(f);
    sum += f;
  }
  std::vector<std::string> out;
  for (float f : v) out.push_back(printed(sum >= 1e-20 ? static_cast<float>(f / sum) : 1.0f / v.size()));
  return out;
}

class PlantedRun : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    dir_ = kCases / GetParam();
    work_ = fs::temp_directory_path() / ("qum-planted-" + GetParam() + "-" + std::to_string(getpid()));
    fs::remove_all(work_);
    fs::create_directories(work_);
    fs::copy(dir_ / "input", work_, fs::copy_options::recursive);
    settings_ = read_settings(work_ / "study.ctl");
    ASSERT_EQ(run_program(work_), 0);
    log_ = read_lines(work_ / "study.log");
    for (const std::string& line : read_lines(dir_ / "planted_types")) planted_.push_back(numbers_of(line));
    lam_ = read_lines(work_ / "study.lam");
    K_ = settings_.K;
    J_ = static_cast<int>(planted_.size()) / K_;
  }
  void TearDown() override { fs::remove_all(work_); }

  int levels(int j) const { return static_cast<int>(planted_[(j - 1) * K_].size()); }
  // Line of pure type k, item j (both from 1) in a file of probability layout.
  size_t row_index(int k, int j) const { return static_cast<size_t>((j - 1) * K_ + (k - 1)); }

  fs::path dir_, work_;
  Settings settings_;
  std::vector<std::string> log_, lam_;
  std::vector<std::vector<double>> planted_;
  int K_ = 0, J_ = 0;
};

// The fit section of the log: the passes in the order the settings ask for,
// each report line consistent with the value before it, the likelihood kept
// from falling, and the stop where the driver's test puts it.
TEST_P(PlantedRun, LogShowsEveryPassKeepingItsGuarantees) {
  double initial = 0.0, final_value = 0.0;
  size_t first = 0, last = 0;
  ASSERT_TRUE(find_value(log_, "Initial log-likelihood is ", initial, first));
  ASSERT_TRUE(find_value(log_, "Final log-likelihood is ", final_value, last));
  ASSERT_GE(first, 4u);
  EXPECT_EQ(log_[first - 4], "");
  EXPECT_EQ(log_[first - 3], std::string("Algorithm for QUM scores is ") +
                                 (settings_.gamma_gradient ? "Gradient." : "Morvath 1974."));
  EXPECT_EQ(log_[first - 2], std::string("Algorithm for pure type probabilities is ") +
                                 (settings_.lambda_gradient ? "Gradient." : "Morvath 1974."));
  EXPECT_EQ(log_[first - 1], "");
  ASSERT_EQ(log_.at(first + 1), "");
  ASSERT_EQ(log_.at(last + 1), "");
  ASSERT_EQ(testing_support::without_wall_clock(log_.at(last + 2)), "Qum3 consumed # minutes for this problem.");

  // Passes: groups of report lines, each closed by one empty line.
  std::vector<std::vector<Report>> passes;
  std::vector<Report> pass;
  for (size_t i = first + 2; i < last; ++i) {
    if (log_[i].empty()) {
      passes.push_back(pass);
      pass.clear();
      continue;
    }
    Report r;
    ASSERT_TRUE(parse_report(log_[i], r)) << "line " << i + 1 << ": " << log_[i];
    pass.push_back(r);
  }
  ASSERT_TRUE(pass.empty()) << "the last pass has no closing empty line";

  const std::string score_label = settings_.gamma_gradient ? "fit_G_1" : "fit_G_0";
  const std::string prob_label = settings_.lambda_gradient ? "fit_P_1" : "fit_P_0";
  if (!settings_.fit_gamma && !settings_.fit_lambda) {
    EXPECT_TRUE(passes.empty()) << "nothing is fitted, yet a pass was written";
    EXPECT_EQ(final_value, initial);
    return;
  }
  // The run's stored log-likelihood, followed line by line. A gradient
  // probability pass can end with an iteration that installs its table but
  // writes no line (a slow one past the count limit); the value is then known
  // only from the relative change of the next line, and `pending` says so.
  double stored = initial;
  bool pending = false;
  std::vector<double> outer_start;  // the stored value at the start of each outer iteration
  size_t unresolved_start = 0;      // the entry of outer_start that waits for it (0: none)
  auto resolve = [&](double value) {
    EXPECT_GE(value, stored - 2e-4) << "a hidden gradient iteration lost";
    EXPECT_LE(value - stored, 5e-4 * std::fabs(stored) + 2e-4) << "a hidden gradient iteration gained too much";
    stored = value;
    pending = false;
    if (unresolved_start) outer_start[unresolved_start] = stored;
    unresolved_start = 0;
  };
  size_t p = 0;
  for (int outer = 0; p < passes.size(); ++outer) {
    if (pending) unresolved_start = outer_start.size();
    outer_start.push_back(stored);
    std::vector<std::string> expected;
    if (settings_.fit_gamma && !(settings_.gamma_from_file && outer == 0)) expected.push_back(score_label);
    if (settings_.fit_lambda) expected.push_back(prob_label);
    for (const std::string& label : expected) {
      ASSERT_LT(p, passes.size()) << "outer iteration " << outer << " lacks its " << label << " pass";
      const std::vector<Report>& lines = passes[p++];
      const bool gradient = label == "fit_P_1";
      ASSERT_TRUE(!lines.empty() || gradient) << label << " pass of outer iteration " << outer << " is empty";
      if (label.rfind("fit_G", 0) == 0) {
        ASSERT_EQ(lines.size(), 1u) << "outer iteration " << outer;
      }
      for (size_t i = 0; i < lines.size(); ++i) {
        const Report& r = lines[i];
        const bool last_line = i + 1 == lines.size();
        SCOPED_TRACE(label + " line " + std::to_string(i) + " of outer iteration " + std::to_string(outer));
        ASSERT_EQ(r.label, label);
        ASSERT_EQ(r.outer, outer);
        // A line after a hidden iteration gains on it (a score or gradient
        // line never loses), which gives the hidden value back.
        if (pending) resolve(r.value / (1.0 - r.change));
        // The relative change is taken against the value stored before the
        // line (a fixed-point probability line against the line before it).
        EXPECT_NEAR(r.change, std::fabs((r.value - stored) / stored), 3e-7) << "reference " << stored;
        if (label == "fit_G_0") {
          EXPECT_LE(r.count, 25);
        }
        if (label.rfind("fit_P", 0) == 0) {
          EXPECT_EQ(r.count, static_cast<int>(i));
        }
        if (label == "fit_P_0" && r.value < stored) {
          // An iteration that lost is undone: it ends the pass and the stored
          // value stays where it was.
          EXPECT_TRUE(last_line) << "the pass went on after an undone iteration";
          continue;
        }
        EXPECT_GE(r.value, stored - 1e-4) << "the pass ended worse than it started";
        if (!last_line) {
          EXPECT_GE(r.change, 1e-5 - 1e-7) << "the pass went on after converging";
        }
        if (label == "fit_P_0" && last_line && r.count < 24) {
          EXPECT_LT(r.change, 1e-5 + 1e-7) << "the pass stopped before converging";
        }
        if (gradient && r.count >= 25) {
          EXPECT_GE(r.change, 5e-4 - 1e-7) << "a slow iteration past the count limit was reported";
        }
        stored = r.value;
        pending = gradient && last_line && r.count >= 24 && r.change >= 1e-5;
      }
    }
  }
  if (pending) unresolved_start = outer_start.size();
  outer_start.push_back(stored);
  if (pending) resolve(final_value);
  EXPECT_NEAR(final_value, stored, 1e-4);
  EXPECT_GT(final_value, initial);

  // The driver goes on while the change over the last outer iteration is at
  // least 1e-5 of the current value, and stops at the first one below.
  const size_t started = outer_start.size() - 1;
  for (size_t n = 1; n <= started; ++n) {
    const double change = std::fabs((outer_start[n] - outer_start[n - 1]) / outer_start[n]);
    if (std::fabs(change - 1e-5) < 2e-7) continue;  // too close to tell from printed values
    if (n < started) {
      EXPECT_GE(change, 1e-5) << "the fit should have stopped before outer iteration " << n;
    } else if (started < 500) {
      EXPECT_LT(change, 1e-5) << "the fit stopped early, after " << n << " outer iterations";
    }
  }
}

// Result files: every row on the simplex within print rounding, held rows
// unchanged, and the score file covering every record once.
TEST_P(PlantedRun, ResultRowsStayOnTheSimplexAndHeldRowsStay) {
  ASSERT_EQ(lam_.size(), static_cast<size_t>(J_ * K_));
  for (int j = 1; j <= J_; ++j)
    for (int k = 1; k <= K_; ++k) {
      const std::string& line = lam_[row_index(k, j)];
      ASSERT_EQ(line.size(), static_cast<size_t>(10 * levels(j))) << line;
      const std::vector<double> row = numbers_of(line);
      double sum = 0.0;
      for (double v : row) {
        EXPECT_GE(v, 0.0);
        EXPECT_LE(v, 1.0);
        sum += v;
      }
      EXPECT_NEAR(sum, 1.0, 0.00005 * levels(j) + 1e-9) << "probability row " << k << "," << j << ": " << line;
    }

  // Rows held by a negative start value, or all rows with NOFIT, come back as
  // they started.
  ASSERT_FALSE(settings_.lambda_file.empty());
  const std::vector<std::string> start = read_lines(work_ / settings_.lambda_file);
  int held = 0;
  for (size_t i = 0; i < start.size() && i < lam_.size(); ++i) {
    const std::vector<double> row = numbers_of(start[i]);
    const bool negative = std::any_of(row.begin(), row.end(), [](double v) { return v < 0; });
    if (!negative && settings_.fit_lambda) continue;
    EXPECT_EQ(fields_of(lam_[i]), normalised_start_row(row)) << "held row on line " << i + 1;
    ++held;
  }
  if (!settings_.fit_lambda) {
    EXPECT_EQ(held, J_ * K_);
  }

  const std::vector<std::string> cel = read_lines(work_ / "study.cel");
  const std::vector<std::string> gam = read_lines(work_ / "study.gam");
  double records = 0.0;
  for (size_t c = 0; c < gam.size(); ++c) {
    const std::string& line = gam[c];
    ASSERT_EQ(line.size(), static_cast<size_t>(14 + 2 * J_ + 10 * K_)) << line;
    EXPECT_EQ(std::stoi(line.substr(0, 5)), static_cast<int>(c + 1));
    records += std::stod(line.substr(6, 5));
    double sum = 0.0;
    for (const std::string& field : fields_of(line.substr(14 + 2 * J_))) {
      const double v = std::stod(field);
      EXPECT_GE(v, 0.0);
      EXPECT_LE(v, 1.0);
      if (!settings_.fit_gamma && !settings_.gamma_from_file) {
        EXPECT_EQ(field, printed(1.0 / K_)) << line;
      }
      sum += v;
    }
    EXPECT_NEAR(sum, 1.0, 0.00005 * K_ + 1e-9) << "score row " << line;
  }
  EXPECT_EQ(records, static_cast<double>(cel.size()));
}

// Under some numbering of the fitted pure types, each one's most likely
// level is the planted one on most items. Not on all: a held row keeps its
// start, and the fixed-point probability update, which counts every cell
// once whatever its frequency, leaves some items near a tie.
TEST_P(PlantedRun, PlantedPureTypesComeBack) {
  if (!settings_.fit_gamma || !settings_.fit_lambda) GTEST_SKIP() << "nothing is fitted";
  auto favoured = [](const std::vector<double>& row) {
    return static_cast<int>(std::max_element(row.begin(), row.end()) - row.begin());
  };
  std::vector<int> order(K_);
  std::iota(order.begin(), order.end(), 1);
  int best_worst = 0;  // over the numberings: the fewest items a type gets right
  do {
    int worst = J_;
    for (int k = 1; k <= K_; ++k) {
      int right = 0;
      for (int j = 1; j <= J_; ++j)
        right += favoured(numbers_of(lam_[row_index(order[k - 1], j)])) == favoured(planted_[row_index(k, j)]);
      worst = std::min(worst, right);
    }
    best_worst = std::max(best_worst, worst);
  } while (std::next_permutation(order.begin(), order.end()));
  EXPECT_GT(2 * best_worst, J_) << "a pure type matches on only " << best_worst << " of " << J_ << " items";
}

INSTANTIATE_TEST_SUITE_P(Cases, PlantedRun, ::testing::ValuesIn(fit_case_names()),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

}  // namespace
