// qum-sweep end to end: the real qum-sweep runs the real qum on the planted
// study of make_planted.py (three pure types, 300 records, 12 items) in a
// scratch folder. What is checked: K = 3 chosen and its pure types found;
// the tables' exact form; that a start folder run by hand, a second sweep,
// -j 1 against -j 8, and a plan run by GNU parallel give the same files; a
// sweep stopped by SIGTERM going on where it stopped; a start that fails
// while the others finish; control file faults with nothing started.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "companion/csv.h"
#include "support/files.h"

namespace fs = std::filesystem;

namespace {

const fs::path SWEEP = fs::path(QUM_BINARY).parent_path() / "qum-sweep";
const fs::path QUM = fs::path(QUM_BINARY);
const fs::path PLANTED = fs::path(QUM_SOURCE_DIR) / "tests" / "sweep";

using testing_support::slurp;

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

std::vector<std::string> fields(const std::string& line) { return companion::csv_split(line); }

// starts.csv without its seconds column (the one column that may differ).
std::string without_seconds(const std::string& csv) {
  std::string out;
  for (const std::string& line : lines(csv)) {
    std::vector<std::string> f = fields(line);
    if (f.size() == 18) f[7] = "";
    for (size_t i = 0; i < f.size(); ++i) out += (i ? "," : "") + f[i];
    out += "\n";
  }
  return out;
}

struct Outcome {
  int status = -1;
  std::string out, err;
};

// Starts the program with its arguments in `dir`; output to files.
// With `cpu` >= 0 the program runs on that CPU alone.
pid_t start_program(const fs::path& dir, const std::vector<std::string>& args, const fs::path& program = SWEEP,
                    int cpu = -1) {
  pid_t pid = fork();
  if (pid == 0) {
    if (cpu >= 0) {
      cpu_set_t set;
      CPU_ZERO(&set);
      CPU_SET(cpu, &set);
      sched_setaffinity(0, sizeof set, &set);
    }
    if (chdir(dir.c_str()) != 0) _exit(127);
    freopen("/dev/null", "r", stdin);
    freopen("../out.txt", "w", stdout);
    freopen("../err.txt", "w", stderr);
    std::vector<std::string> copy = args;
    std::string binary = program.string();
    std::vector<char*> argv{binary.data()};
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(binary.c_str(), argv.data());
    _exit(127);
  }
  return pid;
}

Outcome finish_program(pid_t pid, const fs::path& dir) {
  Outcome o;
  int status = 0;
  waitpid(pid, &status, 0);
  o.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  o.out = slurp(dir.parent_path() / "out.txt");
  o.err = slurp(dir.parent_path() / "err.txt");
  return o;
}

Outcome run_program(const fs::path& dir, const std::vector<std::string>& args, const fs::path& program = SWEEP) {
  return finish_program(start_program(dir, args, program), dir);
}

class Sweep : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(SWEEP)) GTEST_SKIP() << "qum-sweep is not built";
    root_ = fs::temp_directory_path() / ("qum-sweep-test-" + std::to_string(getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override {
    if (!HasFailure() && !root_.empty()) fs::remove_all(root_);
  }

  // A fresh copy of the planted study in root/<name>/.
  fs::path study(const std::string& name) {
    fs::path dir = root_ / name / "study";
    fs::create_directories(dir);
    fs::copy_file(PLANTED / "planted.ctl", dir / "planted.ctl");
    fs::copy_file(PLANTED / "planted.dat", dir / "planted.dat");
    return dir;
  }

  static std::map<std::string, std::vector<std::string>> summary_rows(const fs::path& sweep) {
    std::map<std::string, std::vector<std::string>> rows;
    for (const std::string& line : lines(slurp(sweep / "summary.csv"))) rows[fields(line)[0]] = fields(line);
    return rows;
  }

  fs::path root_;
};

const char* STARTS_HEADER =
    "k,start,seed,log_likelihood,outer_iterations,status,reason,seconds,folder,marginal_log_likelihood,"
    "marginal_standard_error,marginal_bic,type_difference,score_update,probability_update,acceleration,tolerance,"
    "iteration_limit";
const char* SUMMARY_HEADER =
    "k,records,cells,best_log_likelihood,best_start,starts_within_0.01,starts_finished,parameters,"
    "marginal_log_likelihood,marginal_standard_error,alpha,marginal_aic,marginal_bic,replicated,chosen,"
    "largest_type_difference,starts_replicating,score_update,probability_update,acceleration,tolerance,"
    "iteration_limit";

std::string fixed4(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.4f", value);
  return text;
}

// The largest difference of a probability between two fits' pure types
// under the best of all pairings of them ([j][k][l] as probability_rows
// reads a probability file).
double matched_difference(const std::vector<std::vector<std::vector<double>>>& a,
                          const std::vector<std::vector<std::vector<double>>>& b) {
  const size_t K = a.front().size();
  std::vector<size_t> order(K);
  for (size_t k = 0; k < K; ++k) order[k] = k;
  double best = 1e300;
  do {
    double largest = 0;
    for (size_t j = 0; j < a.size(); ++j)
      for (size_t k = 0; k < K; ++k)
        for (size_t l = 0; l < a[j][k].size(); ++l)
          largest = std::max(largest, std::abs(a[j][k][l] - b[j][order[k]][l]));
    best = std::min(best, largest);
  } while (std::next_permutation(order.begin(), order.end()));
  return best;
}

// The probability file as numbers: [j][k][l].
std::vector<std::vector<std::vector<double>>> probability_rows(const std::string& text, int K, int J, int L) {
  std::istringstream in(text);
  std::vector<std::vector<std::vector<double>>> out(J, std::vector<std::vector<double>>(K, std::vector<double>(L)));
  for (int j = 0; j < J; ++j)
    for (int k = 0; k < K; ++k)
      for (int l = 0; l < L; ++l) in >> out[j][k][l];
  return out;
}

TEST_F(Sweep, PlantedStudyChoosesThreePureTypesAndFindsThem) {
  fs::path dir = study("planted");
  Outcome o = run_program(dir, {"-k", "2-4", "-n", "8", "-j", "8", "planted.ctl"});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.err, "");
  const fs::path sweep = dir / "planted.sweep";

  // starts.csv: the header, then K 2..4 and starts 1..8 in order, all converged.
  std::vector<std::string> starts = lines(slurp(sweep / "starts.csv"));
  ASSERT_EQ(starts.size(), 25u);
  EXPECT_EQ(starts[0], STARTS_HEADER);
  for (int i = 0; i < 24; ++i) {
    std::vector<std::string> f = fields(starts[static_cast<size_t>(i) + 1]);
    ASSERT_EQ(f.size(), 18u) << starts[static_cast<size_t>(i) + 1];
    const int K = 2 + i / 8, n = 1 + i % 8;
    EXPECT_EQ(f[0], std::to_string(K));
    EXPECT_EQ(f[1], std::to_string(n));
    EXPECT_EQ(f[2], "1");
    EXPECT_EQ(f[5], "converged");
    EXPECT_EQ(f[6], "");
    EXPECT_EQ(f[8], "k" + std::to_string(K) + "/s0" + std::to_string(n));
    // The log-likelihood as the start's log prints it.
    const std::string log = slurp(sweep / f[8] / "planted.log");
    EXPECT_NE(log.find("Final log-likelihood is " + f[3]), std::string::npos) << f[8];
    // How it fitted: qum-sweep's default, as the start's log says.
    EXPECT_EQ(std::vector<std::string>(f.begin() + 13, f.end()),
              (std::vector<std::string>{"EM", "EM", "SQUAREM", "1e-13", "20000"}));
    EXPECT_NE(log.find("Tolerance : 1e-13"), std::string::npos);
  }

  // summary.csv: K = 3 has the lowest BIC on the marginal likelihood and is
  // replicated; the counts, the criteria and alpha follow.
  std::vector<std::string> summary = lines(slurp(sweep / "summary.csv"));
  ASSERT_EQ(summary.size(), 4u);
  EXPECT_EQ(summary[0], SUMMARY_HEADER);
  auto rows = summary_rows(sweep);
  double lowest = 1e300;
  std::string chosen;
  for (const char* K : {"2", "3", "4"}) {
    const std::vector<std::string>& f = rows[K];
    ASSERT_EQ(f.size(), 22u);
    const int k = std::stoi(K);
    EXPECT_EQ(f[1], "300");
    EXPECT_EQ(f[7], std::to_string(k * 12 * 2 + k));  // K x sum(observed L - 1) + K
    EXPECT_EQ(f[6], "8");
    const double marginal = std::stod(f[8]), p = std::stod(f[7]);
    EXPECT_LT(marginal, 0.0);
    EXPECT_EQ(f[9], "0.0000");  // the exact sum
    std::istringstream alpha(f[10]);
    double a = 0;
    int count = 0;
    while (alpha >> a) {
      ++count;
      EXPECT_GT(a, 0.0);
    }
    EXPECT_EQ(count, k) << f[10];
    EXPECT_NEAR(std::stod(f[11]), -2 * marginal + 2 * p, 1e-3);
    EXPECT_NEAR(std::stod(f[12]), -2 * marginal + p * std::log(300.0), 1e-3);
    EXPECT_EQ(f[13], std::stoi(f[16]) >= 2 ? "yes" : "not replicated");
    if (std::stod(f[12]) < lowest) lowest = std::stod(f[12]), chosen = K;
    // best/k<K> links the best start, and starts.csv gives it the same marginal values.
    char number[8];
    std::snprintf(number, sizeof number, "s%02d", std::stoi(f[4]));
    EXPECT_EQ(fs::read_symlink(sweep / "best" / ("k" + std::string(K))), fs::path("..") / ("k" + std::string(K)) / number);
    const std::vector<std::string> best = fields(starts[static_cast<size_t>((k - 2) * 8 + std::stoi(f[4]))]);
    EXPECT_EQ(best[9], f[8]);
    EXPECT_EQ(best[11], f[12]);
    EXPECT_EQ(best[12], "0.0000");

    // Every start's type difference from the best, as the test finds it from
    // the two probability files by trying every pairing of the types; the
    // starts within 0.01 whose difference is at most 0.02 replicate the best.
    const auto best_types = probability_rows(slurp(sweep / "best" / ("k" + std::string(K)) / "planted.lam"), k, 12, 3);
    int within = 0, replicating = 0;
    double largest = -1;
    for (int n = 1; n <= 8; ++n) {
      const std::vector<std::string> start = fields(starts[static_cast<size_t>((k - 2) * 8 + n)]);
      const double difference =
          matched_difference(probability_rows(slurp(sweep / start[8] / "planted.lam"), k, 12, 3), best_types);
      EXPECT_NEAR(std::stod(start[12]), difference, 1e-9) << start[8];
      if (std::llround((std::stod(f[3]) - std::stod(start[3])) * 10000) > 100) continue;
      ++within;
      if (difference <= 0.02 + 1e-9) ++replicating;
      if (std::stoi(f[4]) != n) largest = std::max(largest, difference);
    }
    EXPECT_EQ(f[5], std::to_string(within));
    EXPECT_EQ(f[16], std::to_string(replicating));
    EXPECT_EQ(f[15], largest < 0 ? "" : fixed4(largest));
    EXPECT_EQ(std::vector<std::string>(f.begin() + 17, f.end()),
              (std::vector<std::string>{"EM", "EM", "SQUAREM", "1e-13", "20000"}));
  }
  EXPECT_EQ(chosen, "3");
  EXPECT_EQ(rows["3"][13], "yes");
  for (const char* K : {"2", "3", "4"}) EXPECT_EQ(rows[K][14], K == chosen ? "yes" : "") << K;
  // Only the best starts have a marginal likelihood without --marginal all.
  int with_marginal = 0;
  for (size_t i = 1; i < starts.size(); ++i) with_marginal += !fields(starts[i])[9].empty();
  EXPECT_EQ(with_marginal, 3);

  // The table is printed too, with the same values, and the choice in words.
  for (const char* K : {"2", "3", "4"})
    for (const std::string& value : rows[K]) EXPECT_NE(o.out.find(value), std::string::npos) << value;
  EXPECT_NE(o.out.find("\nK = 3: lowest BIC on the marginal likelihood, best start replicated " + rows["3"][16] +
                       " of 8\n"),
            std::string::npos)
      << o.out;
  EXPECT_NE(o.out.find("\nStarts fitted with scores EM, probabilities EM, ACCELERATE (SQUAREM); tolerance 1e-13 "
                       "(added by qum-sweep --fit em), iteration limit 20000 (added by qum-sweep --fit em).\n"),
            std::string::npos)
      << o.out;

  // --marginal all gives every start one; the best starts' are the same.
  Outcome all = run_program(dir, {"-k", "2-4", "-n", "8", "--collect", "--marginal", "all", "planted.ctl"});
  ASSERT_EQ(all.status, 0) << all.err;
  const std::vector<std::string> every = lines(slurp(sweep / "starts.csv"));
  for (size_t i = 1; i < every.size(); ++i) {
    const std::vector<std::string> f = fields(every[i]), before = fields(starts[i]);
    EXPECT_FALSE(f[9].empty()) << every[i];
    if (!before[9].empty()) {
      EXPECT_EQ(f[9], before[9]);
    }
  }
  EXPECT_EQ(slurp(sweep / "summary.csv"), [&] {
    std::string text;
    for (const std::string& line : summary) text += line + "\n";
    return text;
  }());

  // The best start of K = 3 gives back the planted types, in some order:
  // every pure type favours the planted level of every item.
  auto planted = probability_rows(slurp(PLANTED / "planted_types"), 3, 12, 3);
  auto fitted = probability_rows(slurp(sweep / "best" / "k3" / "planted.lam"), 3, 12, 3);
  std::vector<int> match(3, -1);
  for (int k = 0; k < 3; ++k)
    for (int m = 0; m < 3; ++m) {
      double worst = 0;
      for (int j = 0; j < 12; ++j)
        for (int l = 0; l < 3; ++l) worst = std::max(worst, std::abs(fitted[j][k][l] - planted[j][m][l]));
      if (worst <= 0.1) match[k] = m;
    }
  EXPECT_NE(match[0], -1);
  EXPECT_NE(match[1], -1);
  EXPECT_NE(match[2], -1);
  EXPECT_TRUE(match[0] != match[1] && match[1] != match[2] && match[0] != match[2]);
}

// Every start folder holds the user's statements, then those of the start;
// the start file has one row per item and pure type on the simplex.
// --fit em (the default) adds the EM updates with ACCELERATE, and a tight
// tolerance and a raised limit unless the control file sets its own;
// --fit as-written adds none of them. qum reads every start's statements
// back as meant (qum-sweep checks), and the starts run.
TEST_F(Sweep, FitToTheMaximumUnlessAsWritten) {
  struct Case {
    const char* name;
    std::string own;  // statements after the study's
    std::vector<std::string> args;
    std::string added;  // the statements added after the start's INLAMBDA
    std::vector<std::string> columns;  // starts.csv: the updates, acceleration, tolerance, iteration limit
    std::string sentence;              // printed below the table
  };
  const Case cases[] = {
      {"default", "", {}, "EM;\nACCELERATE;\nTOLERANCE 1e-13;\nITERATIONS 20000;\n",
       {"EM", "EM", "SQUAREM", "1e-13", "20000"},
       "Starts fitted with scores EM, probabilities EM, ACCELERATE (SQUAREM); tolerance 1e-13 (added by qum-sweep "
       "--fit em), iteration limit 20000 (added by qum-sweep --fit em)."},
      {"own tolerance and limit", "TOLERANCE 1e-8;\nITERATIONS 300;\n", {"--fit", "em"}, "EM;\nACCELERATE;\n",
       {"EM", "EM", "SQUAREM", "1e-08", "300"},
       "Starts fitted with scores EM, probabilities EM, ACCELERATE (SQUAREM); tolerance 1e-08 (the control file's), "
       "iteration limit 300 (the control file's)."},
      {"as written", "GRADIENT;\n", {"--fit", "as-written"}, "", {"Gradient", "Gradient", "none", "1e-05", "500"},
       "Starts fitted with scores Gradient, probabilities Gradient, no acceleration; tolerance 1e-05 (qum's "
       "default), iteration limit 500 (qum's default)."},
      {"scores held", "INGAMMA RANDOM NOFIT;\nSEED 5;\nLAMBDAFIT EM;\n", {"--fit", "as-written"}, "",
       {"held", "EM", "none", "1e-05", "500"},
       "Starts fitted with scores held, probabilities EM, no acceleration; tolerance 1e-05 (qum's default), "
       "iteration limit 500 (qum's default)."},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path dir = study("fit" + std::to_string(i++));
    std::ofstream(dir / "planted.ctl", std::ios::app | std::ios::binary) << c.own;
    std::vector<std::string> args = {"-k", "2", "-n", "2"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.push_back("planted.ctl");
    Outcome o = run_program(dir, args);
    ASSERT_EQ(o.status, 0) << o.err;
    const std::string control = slurp(dir / "planted.sweep" / "k2" / "s01" / "planted.ctl");
    const std::string tail = "INLAMBDA start.lam;\n" + c.added;
    EXPECT_EQ(control.substr(control.size() - tail.size()), tail);
    const std::string log = slurp(dir / "planted.sweep" / "k2" / "s01" / "planted.log");
    EXPECT_EQ(log.find("Algorithm for QUM scores is EM.") != std::string::npos, !c.added.empty()) << c.name;
    // starts.csv and summary.csv name how every start fitted; the printed
    // summary says it once, with where the tolerance and the limit came from.
    const std::vector<std::string> starts = lines(slurp(dir / "planted.sweep" / "starts.csv"));
    ASSERT_EQ(starts.size(), 3u);
    for (size_t n = 1; n < starts.size(); ++n) {
      const std::vector<std::string> f = fields(starts[n]);
      EXPECT_EQ(std::vector<std::string>(f.end() - 5, f.end()), c.columns) << starts[n];
    }
    const std::vector<std::string> k2 = summary_rows(dir / "planted.sweep")["2"];
    EXPECT_EQ(std::vector<std::string>(k2.end() - 5, k2.end()), c.columns);
    EXPECT_NE(o.out.find("\n" + c.sentence + "\n"), std::string::npos) << o.out;
  }
  EXPECT_EQ(run_program(study("fit-bad"), {"--fit", "fast", "planted.ctl"}).status, 2);
}

// Starts stopped at the iteration limit have not reached their maximum:
// however close their log-likelihoods, they never replicate a best.
TEST_F(Sweep, StartsStoppedAtTheLimitNeverCountTowardsReplication) {
  fs::path dir = study("limit");
  std::ofstream(dir / "planted.ctl", std::ios::app | std::ios::binary) << "ITERATIONS 1;\n";
  Outcome o = run_program(dir, {"-k", "1", "-n", "3", "planted.ctl"});
  ASSERT_EQ(o.status, 0) << o.err;
  std::vector<std::string> starts = lines(slurp(dir / "planted.sweep" / "starts.csv"));
  ASSERT_EQ(starts.size(), 4u);
  for (size_t i = 1; i < starts.size(); ++i) EXPECT_EQ(fields(starts[i])[5], "limit") << starts[i];
  std::map<std::string, std::vector<std::string>> rows = summary_rows(dir / "planted.sweep");
  const std::vector<std::string> header = rows["k"], k1 = rows["1"];
  ASSERT_EQ(k1.size(), header.size());
  auto column = [&](const char* name) { return k1[std::find(header.begin(), header.end(), name) - header.begin()]; };
  EXPECT_EQ(column("starts_within_0.01"), "0");  // K = 1 gives every start the same fit
  EXPECT_EQ(column("starts_replicating"), "0");
  EXPECT_EQ(column("replicated"), "not replicated");
  // Their types are still compared with the best's: the same, at K = 1.
  for (size_t i = 1; i < starts.size(); ++i) EXPECT_EQ(fields(starts[i])[12], "0.0000") << starts[i];
}

// A start that reaches the best log-likelihood with other pure types has not
// replicated the best. Every start that reached the best is made such a
// start: its probability file and its log's final table get one probability
// 0.05 higher, its log-likelihood stays the best's.
TEST_F(Sweep, ReplicationNeedsTheSameTypes) {
  fs::path dir = study("types");
  const std::vector<std::string> args = {"-k", "3", "-n", "4", "planted.ctl"};
  Outcome o = run_program(dir, args);
  ASSERT_EQ(o.status, 0) << o.err;
  const fs::path sweep = dir / "planted.sweep";
  std::vector<std::string> k3 = summary_rows(sweep)["3"];
  const int within = std::stoi(k3[5]);
  ASSERT_GE(within, 2) << "most starts of the planted study reach the best at K = 3";
  EXPECT_EQ(k3[15], "0.0000");
  EXPECT_EQ(k3[16], k3[5]);
  EXPECT_EQ(k3[13], "yes");

  std::vector<std::string> changed;
  for (const std::string& row : lines(slurp(sweep / "starts.csv"))) {
    const std::vector<std::string> f = fields(row);
    if (f[0] != "3" || f[1] == k3[4] || f[3].empty()) continue;
    if (std::llround((std::stod(k3[3]) - std::stod(f[3])) * 10000) > 100) continue;  // not within 0.01
    const fs::path start = sweep / f[8];
    std::string lam = slurp(start / "planted.lam"), log = slurp(start / "planted.log");
    const std::string from = lam.substr(lam.find_first_not_of(' '), 6);
    const std::string to = fixed4(std::stod(from) + (std::stod(from) < 0.5 ? 0.05 : -0.05));
    lam.replace(lam.find(from), from.size(), to);
    const size_t table = log.rfind("Pure type probabilities");
    ASSERT_NE(table, std::string::npos);
    log.replace(log.find(from, table), from.size(), to);
    testing_support::spit(start / "planted.lam", lam);
    testing_support::spit(start / "planted.log", log);
    changed.push_back(f[8]);
  }
  ASSERT_EQ(changed.size(), static_cast<size_t>(within - 1));

  std::vector<std::string> collect = args;
  collect.insert(collect.begin(), "--collect");
  o = run_program(dir, collect);
  ASSERT_EQ(o.status, 0) << o.err;
  for (const std::string& row : lines(slurp(sweep / "starts.csv"))) {
    const std::vector<std::string> f = fields(row);
    if (std::find(changed.begin(), changed.end(), f[8]) == changed.end()) continue;
    EXPECT_EQ(f[5], "converged") << row;
    EXPECT_EQ(f[12], "0.0500") << row;
  }
  k3 = summary_rows(sweep)["3"];
  EXPECT_EQ(k3[5], std::to_string(within));  // still within 0.01
  EXPECT_EQ(k3[15], "0.0500");
  EXPECT_EQ(k3[16], "1");
  EXPECT_EQ(k3[13], "not replicated");
  EXPECT_NE(o.out.find("K = 3: lowest BIC on the marginal likelihood, best start replicated 1 of 4\n"),
            std::string::npos)
      << o.out;
  EXPECT_NE(o.out.find("Warning: the best start of K = 3 was not replicated"), std::string::npos) << o.out;
}

TEST_F(Sweep, StartFoldersHoldTheirControlAndStartFiles) {
  fs::path dir = study("folders");
  ASSERT_EQ(run_program(dir, {"-k", "3", "-n", "2", "--plan", "planted.ctl"}).status, 0);
  const fs::path folder = dir / "planted.sweep" / "k3" / "s02";
  const std::string control = slurp(folder / "planted.ctl");
  const std::string head = slurp(dir / "planted.ctl") + "\n/* Added by qum-sweep: K = 3, start 2, seed 1, inputs ";
  ASSERT_EQ(control.substr(0, head.size()), head);
  const std::string hash = control.substr(head.size(), 16);
  EXPECT_EQ(hash.find_first_not_of("0123456789abcdef"), std::string::npos) << hash;
  // By default every start fits to the maximum.
  EXPECT_EQ(control.substr(head.size() + 16),
            ". */\nINFILE ../../../planted.dat;\nPROFILES 3;\nINLAMBDA start.lam;\nEM;\nACCELERATE;\n"
            "TOLERANCE 1e-13;\nITERATIONS 20000;\n");
  std::vector<std::string> rows = lines(slurp(folder / "start.lam"));
  ASSERT_EQ(rows.size(), 36u);
  for (const std::string& row : rows) {
    std::istringstream in(row);
    double a, b, c;
    ASSERT_TRUE(in >> a >> b >> c) << row;
    EXPECT_TRUE(a > 0 && b > 0 && c > 0) << row;
    EXPECT_NEAR(a + b + c, 1.0, 1e-6) << row;
  }
  EXPECT_NE(slurp(folder / "start.lam"), slurp(dir / "planted.sweep" / "k3" / "s01" / "start.lam"));
  EXPECT_FALSE(fs::exists(folder / "planted.log"));  // a plan runs nothing

  // Other data make another plan: the folders are written anew, so a
  // resumed sweep never keeps results of the old data.
  std::ofstream(dir / "planted.dat", std::ios::app) << "R99999 1 1 1 1 1 1 1 1 1 1 1 1\n";
  ASSERT_EQ(run_program(dir, {"-k", "3", "-n", "2", "--plan", "planted.ctl"}).status, 0);
  EXPECT_NE(slurp(folder / "planted.ctl"), control);

  // A start whose qum warned on standard error has still finished; one
  // whose qum crashed has not, and says why.
  ASSERT_EQ(run_program(dir, {"-k", "3", "-n", "2", "planted.ctl"}).status, 0);
  std::ofstream(folder / "qum.out") << "Warning: pure types 1 and 2 are identical: start from a file\n";
  std::ofstream(dir / "planted.sweep" / "k3" / "s01" / "qum.out")
      << "\n\nQUM crashed for the following reason:\n\n\tError writing planted.lam.\n\n";
  Outcome collect = run_program(dir, {"-k", "3", "-n", "2", "--collect", "planted.ctl"});
  EXPECT_EQ(collect.status, 1);
  std::vector<std::string> table = lines(slurp(dir / "planted.sweep" / "starts.csv"));
  ASSERT_EQ(table.size(), 3u);
  EXPECT_EQ(fields(table[1])[5], "failed");
  EXPECT_EQ(fields(table[1])[6], "Error writing planted.lam.");
  EXPECT_EQ(fields(table[2])[5], "converged");
}

// The same starts give the same files: a start folder run again by hand, a
// second sweep of a fresh copy with -j 1 in place of -j 8, and a plan run by
// GNU parallel and then collected.
TEST_F(Sweep, SameStartsGiveTheSameFilesHowEverTheyRun) {
  fs::path one = study("one");
  ASSERT_EQ(run_program(one, {"-k", "2-4", "-n", "8", "-j", "8", "planted.ctl"}).status, 0);
  fs::path two = study("two");
  Outcome second = run_program(two, {"-k", "2-4", "-n", "8", "-j", "1", "planted.ctl"});
  ASSERT_EQ(second.status, 0) << second.err;
  const fs::path a = one / "planted.sweep", b = two / "planted.sweep";
  EXPECT_EQ(without_seconds(slurp(a / "starts.csv")), without_seconds(slurp(b / "starts.csv")));
  EXPECT_EQ(slurp(a / "summary.csv"), slurp(b / "summary.csv"));
  const char* results[] = {"planted.log", "planted.cel", "planted.gam", "planted.lam"};
  for (const char* start : {"k2/s01", "k3/s05", "k4/s08"})
    for (const char* name : results) EXPECT_EQ(slurp(a / start / name), slurp(b / start / name)) << start << "/" << name;

  // By hand: qum in the folder of the best start of K = 3.
  const fs::path best = fs::canonical(a / "best" / "k3");
  std::map<std::string, std::string> before;
  for (const char* name : results) before[name] = slurp(best / name);
  Outcome by_hand = run_program(best, {"planted.ctl"}, QUM);
  EXPECT_EQ(by_hand.status, 0);
  for (const char* name : results) EXPECT_EQ(slurp(best / name), before[name]) << name;

  // The same command again: nothing left to run, the same tables (the
  // seconds too: they come from the start folders' file times).
  const std::string starts_before = slurp(b / "starts.csv");
  Outcome again = run_program(two, {"-k", "2-4", "-n", "8", "-j", "1", "planted.ctl"});
  EXPECT_EQ(again.status, 0);
  EXPECT_EQ(again.out, second.out);
  EXPECT_EQ(slurp(b / "starts.csv"), starts_before);

  // A plan under GNU parallel, then --collect.
  if (std::system("command -v parallel >/dev/null 2>&1") != 0) GTEST_SKIP() << "GNU parallel is not installed";
  fs::path three = study("three");
  Outcome plan = run_program(three, {"-k", "2-4", "-n", "8", "--plan", "planted.ctl"});
  ASSERT_EQ(plan.status, 0) << plan.err;
  const fs::path c = three / "planted.sweep";
  EXPECT_EQ(lines(slurp(c / "jobs.txt")).size(), 24u);
  EXPECT_FALSE(fs::exists(c / "starts.csv"));
  // Unpinned, so that the test holds whatever CPUs the machine lends it
  // (qum then runs on all of them: the same files, only not as fast).
  const std::string command = "cd " + c.string() + " && parallel --will-cite -j 4 sh -c {} :::: jobs.txt >/dev/null 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0);
  Outcome collect = run_program(three, {"-k", "2-4", "-n", "8", "--collect", "planted.ctl"});
  ASSERT_EQ(collect.status, 0) << collect.err;
  EXPECT_EQ(without_seconds(slurp(c / "starts.csv")), without_seconds(slurp(a / "starts.csv")));
  EXPECT_EQ(slurp(c / "summary.csv"), slurp(a / "summary.csv"));
  EXPECT_EQ(fs::read_symlink(c / "best" / "k3"), fs::read_symlink(a / "best" / "k3"));
  for (const char* name : results) EXPECT_EQ(slurp(c / "k3/s03" / name), slurp(a / "k3/s03" / name)) << name;
}

// The marginal likelihoods a sweep computes beside its starts (in its own
// child processes, a K's as soon as the K's starts have ended, on one CPU
// or on several) are the ones it computes itself with --collect, to the
// byte, and -j 1 gives the same: for each K's best, and with --marginal all
// for every start.
TEST_F(Sweep, MarginalLikelihoodsBesideTheStartsAreTheCollectedOnes) {
  const struct {
    const char* marginal;
    size_t rows_with_one;  // of starts.csv's 12
  } cases[] = {{"best", 3}, {"all", 12}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.marginal);
    const auto args = [&](const char* how, const char* value) {
      std::vector<std::string> a{"-k", "2-4", "-n", "4", "--marginal", c.marginal, how};
      if (value) a.push_back(value);
      a.push_back("planted.ctl");
      return a;
    };
    const fs::path wide = study(std::string("wide-") + c.marginal), one = study(std::string("one-") + c.marginal);
    Outcome swept = run_program(wide, args("-j", "8"));
    ASSERT_EQ(swept.status, 0) << swept.err;
    ASSERT_EQ(run_program(one, args("-j", "1")).status, 0);
    const fs::path a = wide / "planted.sweep", b = one / "planted.sweep";
    const std::string starts = slurp(a / "starts.csv"), summary = slurp(a / "summary.csv");
    size_t with_marginal = 0;
    for (const std::string& line : lines(starts))
      if (fields(line)[0] != "k" && !fields(line)[9].empty()) ++with_marginal;
    EXPECT_EQ(with_marginal, c.rows_with_one);
    EXPECT_EQ(without_seconds(slurp(b / "starts.csv")), without_seconds(starts));
    EXPECT_EQ(slurp(b / "summary.csv"), summary);
    Outcome collected = run_program(wide, args("--collect", nullptr));
    ASSERT_EQ(collected.status, 0) << collected.err;
    EXPECT_EQ(collected.out, swept.out);
    EXPECT_EQ(slurp(a / "starts.csv"), starts);
    EXPECT_EQ(slurp(a / "summary.csv"), summary);
  }
}

// Waits until `count` start folders hold a finished run: the whole log and
// the result files (they take their names at the very end).
bool wait_for_finished_logs(const fs::path& sweep, size_t count, int seconds) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < until) {
    size_t finished = 0;
    std::error_code error;
    for (const auto& k : fs::directory_iterator(sweep, error))
      if (k.is_directory() && k.path().filename().string()[0] == 'k')
        for (const auto& s : fs::directory_iterator(k.path(), error))
          if (slurp(s.path() / "planted.log").find("Minimum amount of free RAM") != std::string::npos &&
              fs::exists(s.path() / "planted.lam"))
            ++finished;
    if (finished >= count) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

TEST_F(Sweep, StoppedBySigtermGoesOnWhereItStopped) {
  const std::vector<std::string> args{"-k", "2-5", "-n", "12", "-j", "2", "planted.ctl"};
  fs::path dir = study("stopped");
  const fs::path sweep = dir / "planted.sweep";
  pid_t pid = start_program(dir, args);
  ASSERT_TRUE(wait_for_finished_logs(sweep, 4, 60));
  kill(pid, SIGTERM);
  Outcome stopped = finish_program(pid, dir);
  EXPECT_EQ(stopped.status, 1) << stopped.err;
  EXPECT_NE(stopped.err.find("SIGTERM"), std::string::npos) << stopped.err;

  // Finished starts (a whole log and every result file) are kept and not
  // run again.
  std::map<fs::path, fs::file_time_type> kept;
  for (const auto& entry : fs::recursive_directory_iterator(sweep))
    if (entry.path().filename() == "planted.log" &&
        slurp(entry.path()).find("Minimum amount of free RAM") != std::string::npos &&
        fs::exists(entry.path().parent_path() / "planted.lam"))
      kept[entry.path()] = fs::last_write_time(entry.path());
  EXPECT_GE(kept.size(), 4u);
  EXPECT_LT(kept.size(), 48u);

  Outcome resumed = run_program(dir, args);
  EXPECT_EQ(resumed.status, 0) << resumed.err;
  for (const auto& [path, time] : kept) EXPECT_EQ(fs::last_write_time(path), time) << path;

  // The tables of a sweep that was never stopped.
  fs::path whole = study("whole");
  Outcome uninterrupted = run_program(whole, args);
  ASSERT_EQ(uninterrupted.status, 0);
  EXPECT_EQ(without_seconds(slurp(sweep / "starts.csv")), without_seconds(slurp(whole / "planted.sweep" / "starts.csv")));
  EXPECT_EQ(slurp(sweep / "summary.csv"), slurp(whole / "planted.sweep" / "summary.csv"));
  // The same table printed: the header and one row per K (the last line names the folder).
  std::vector<std::string> shown = lines(resumed.out), expected = lines(uninterrupted.out);
  ASSERT_GE(shown.size(), 5u);
  ASSERT_GE(expected.size(), 5u);
  EXPECT_EQ(std::vector<std::string>(shown.begin(), shown.begin() + 5),
            std::vector<std::string>(expected.begin(), expected.begin() + 5));
}

// A start whose start file cannot be read (a directory in its place, made
// while the sweep runs) fails; the others finish and the sweep says so.
TEST_F(Sweep, FailedStartIsRecordedWhileTheOthersFinish) {
  fs::path dir = study("failing");
  const fs::path sweep = dir / "planted.sweep";
  // Larger K run first: k2 starts come last, long after the first log.
  pid_t pid = start_program(dir, {"-k", "2-6", "-n", "8", "-j", "1", "planted.ctl"});
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!fs::exists(sweep / "k6" / "s01" / "planted.log") && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  fs::remove(sweep / "k2" / "s05" / "start.lam");
  fs::create_directory(sweep / "k2" / "s05" / "start.lam");
  Outcome o = finish_program(pid, dir);
  EXPECT_EQ(o.status, 1);
  EXPECT_NE(o.err.find("k2/s05 failed: Error opening input lambda file."), std::string::npos) << o.err;

  std::vector<std::string> starts = lines(slurp(sweep / "starts.csv"));
  ASSERT_EQ(starts.size(), 41u);
  for (size_t i = 1; i < starts.size(); ++i) {
    std::vector<std::string> f = fields(starts[i]);
    if (f[8] == "k2/s05") {
      EXPECT_EQ(f[5], "failed");
      EXPECT_EQ(f[6], "Error opening input lambda file.");
      EXPECT_EQ(f[3], "");
    } else {
      EXPECT_EQ(f[5], "converged") << starts[i];
    }
  }
  EXPECT_EQ(summary_rows(sweep)["2"][6], "7");
  EXPECT_NE(o.out.find("k  records"), std::string::npos);  // the table is still printed

  // Run again: the folder is put right and the start runs.
  Outcome again = run_program(dir, {"-k", "2-6", "-n", "8", "-j", "1", "planted.ctl"});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(summary_rows(sweep)["2"][6], "8");
}

// A control file comment that looks like a run's own lines is part of the
// echo: the records and cells of the table are the study's, and the starts
// finish.
TEST_F(Sweep, ControlFileCommentsAreNotTakenForTheRunsLines) {
  fs::path dir = study("echo");
  const std::string control = slurp(dir / "planted.ctl");
  std::ofstream(dir / "planted.ctl", std::ios::binary)
      << "/* Notes from an earlier run of this study:\n12 records read from old.dat.\n"
         "   fit_P_1    6.002     -1452.72058       0.0000033\n*/\n"
      << control;
  Outcome o = run_program(dir, {"-k", "3", "-n", "2", "planted.ctl"});
  ASSERT_EQ(o.status, 0) << o.err;
  const std::vector<std::string> f = summary_rows(dir / "planted.sweep")["3"];
  ASSERT_EQ(f.size(), 22u);
  EXPECT_EQ(f[1], "300");
  EXPECT_EQ(f[6], "2");
  EXPECT_NEAR(std::stod(f[12]), -2 * std::stod(f[8]) + std::stod(f[7]) * std::log(300.0), 1e-3);
}

// Faults found before anything starts: shown as qum shows them, with the
// file and line they concern, exit status 1 (2 for a wrong command line),
// no sweep folder.
TEST_F(Sweep, FaultsBeforeAnyStartStopWithNothingStarted) {
  struct Case {
    const char* name;
    std::string control;  // empty: no control file at all
    std::vector<std::string> args;
    std::vector<std::string> messages;
    int status = 1;
  };
  const std::string good = slurp(PLANTED / "planted.ctl");
  const Case cases[] = {
      {"control file errors",
       "INFILE planted.dat;\nINPUT ID Q1 Q2;\nINTERNAL Q1 Q9;\nRECORDS 300;\n",
       {"bad.ctl"},
       {"qum-sweep: bad.ctl:3: INTERNAL variable Q9 not found.\n",
        "qum-sweep: bad.ctl: PROFILES statement missing or invalid.\n",
        "qum-sweep: bad.ctl: Fatal error(s) found in control file.\n"}},
      {"no control file", "", {"missing.ctl"}, {"qum-sweep: missing.ctl: Error opening control file.\n"}},
      {"no data file", "INFILE nothing.dat;\nINPUT ID Q1;\nINTERNAL Q1;\nPROFILES 2;\n", {"bad.ctl"},
       {"qum-sweep: nothing.dat: Error opening input data file.\n"}},
      {"probabilities held fixed", good + "INLAMBDA RANDOM NOFIT;\n", {"bad.ctl"},
       {"qum-sweep: bad.ctl: INLAMBDA ... NOFIT holds the pure type probabilities fixed, so every start would give "
        "the same fit"}},
      {"a file ending in a statement without its semicolon", good + "RECORDS 300\n", {"bad.ctl"},
       {"would not be read as written"}},
      {"bad K list", good, {"-k", "3-1", "bad.ctl"}, {"qum-sweep: -k 3-1: give K values"}, 2},
      {"bad K list", good, {"-k", "0,2", "bad.ctl"}, {"qum-sweep: -k 0,2: give K values"}, 2},
      {"bad option value", good, {"-n", "0", "bad.ctl"}, {"-n"}, 2},
      {"too many starts", good, {"-k", "1-200", "-n", "9999", "bad.ctl"}, {"at most 1000000 starts"}, 2},
      {"no control file named", good, {"-k", "3"}, {"control"}, 2},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path dir = study("fault" + std::to_string(i++));
    if (!c.control.empty()) std::ofstream(dir / "bad.ctl", std::ios::binary) << c.control;
    Outcome o = run_program(dir, c.args);
    EXPECT_EQ(o.status, c.status);
    for (const std::string& m : c.messages) EXPECT_NE(o.err.find(m), std::string::npos) << o.err;
    EXPECT_FALSE(fs::exists(dir / "bad.sweep"));
    EXPECT_FALSE(fs::exists(dir / "missing.sweep"));
    EXPECT_EQ(o.out, "");
  }

  // --collect with other options than --plan had: refused, nothing written.
  fs::path dir = study("other-plan");
  ASSERT_EQ(run_program(dir, {"-k", "3", "-n", "2", "--plan", "planted.ctl"}).status, 0);
  Outcome other = run_program(dir, {"-k", "3", "-n", "2", "--seed", "2", "--collect", "planted.ctl"});
  EXPECT_EQ(other.status, 1);
  EXPECT_NE(other.err.find("holds another plan's start"), std::string::npos) << other.err;
  EXPECT_FALSE(fs::exists(dir / "planted.sweep" / "starts.csv"));

  // A sweep folder in use by another sweep.
  int lock = open((dir / "planted.sweep" / ".lock").c_str(), O_RDWR);
  ASSERT_EQ(flock(lock, LOCK_EX), 0);
  Outcome busy = run_program(dir, {"-k", "3", "-n", "2", "planted.ctl"});
  close(lock);
  EXPECT_EQ(busy.status, 1);
  EXPECT_NE(busy.err.find("another qum-sweep is using this folder"), std::string::npos) << busy.err;
  EXPECT_FALSE(fs::exists(dir / "planted.sweep" / "k3" / "s01" / "planted.log"));
}

// With standard error a terminal: one progress line, redrawn in place, with
// the starts done, the best log-likelihood of every K and the time; taken
// away at the end. (Off a terminal standard error stays empty: see above.)
TEST_F(Sweep, ProgressLineInATerminal) {
  fs::path dir = study("progress");
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  const std::string slave = ptsname(master);
  pid_t pid = fork();
  if (pid == 0) {
    setsid();
    int terminal = open(slave.c_str(), O_RDWR);
    if (terminal < 0 || chdir(dir.c_str()) != 0) _exit(127);
    dup2(terminal, 2);
    freopen("/dev/null", "r", stdin);
    freopen("../out.txt", "w", stdout);
    std::string binary = SWEEP.string();
    execl(binary.c_str(), binary.c_str(), "-k", "2-3", "-n", "4", "-j", "2", "planted.ctl", nullptr);
    _exit(127);
  }
  std::string shown;
  char buffer[4096];
  ssize_t n;
  while ((n = read(master, buffer, sizeof buffer)) > 0) shown.append(buffer, static_cast<size_t>(n));
  close(master);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_NE(shown.find("\r8/8 starts  K=2 -"), std::string::npos) << shown;
  EXPECT_NE(shown.find("  K=3 -"), std::string::npos) << shown;
  EXPECT_NE(shown.find(" elapsed"), std::string::npos) << shown;
  EXPECT_NE(shown.find("\r0/8 starts"), std::string::npos) << shown;
  EXPECT_EQ(shown.find('\n'), std::string::npos) << shown;  // one line, never scrolled
  EXPECT_EQ(shown.substr(shown.size() - 4), "\r\033[K");     // and taken away
  EXPECT_NE(slurp(dir.parent_path() / "out.txt").find("k  records"), std::string::npos);
}

TEST_F(Sweep, HelpListsEveryOptionAndItsDefault) {
  Outcome o = run_program(root_, {"--help"});
  EXPECT_EQ(o.status, 0);
  for (const char* text : {"-k", "PROFILES", "-n", "10", "--seed", "-j", "the CPUs this process may use", "-o",
                           ".sweep", "--plan", "--collect", "--version", "Exit status"})
    EXPECT_NE(o.out.find(text), std::string::npos) << text;
  Outcome version = run_program(root_, {"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out.rfind("qum-sweep ", 0), 0u) << version.out;
  EXPECT_EQ(std::count(version.out.begin(), version.out.end(), '\n'), 1);
}

}  // namespace

namespace {

// Files named M1 .. M4 anywhere under `dir`: what a name's $() or
// backquotes would have made had a shell run them.
std::vector<std::string> markers(const fs::path& dir) {
  std::vector<std::string> found;
  for (const auto& entry : fs::recursive_directory_iterator(dir))
    if (entry.path().filename().string().size() == 2 && entry.path().filename().string()[0] == 'M')
      found.push_back(entry.path().string());
  return found;
}

}  // namespace

// Names that a shell would split or run: blanks, quotes, $(), backquotes and
// a leading dash, in the study folder's name and the control file's. The
// plan holds one line per start whatever they hold, and each line runs
// (by GNU parallel, or by `sed -n Np | sh` as in a Slurm array) the start it
// names and nothing else. A name with a line end cannot be planned at all.
TEST_F(Sweep, PlanHoldsOneJobPerLineWhateverTheNamesHold) {
  const std::string folder = "-d \"q\" 'a' $(touch M1) `touch M2`";
  const std::string control = "-x 'q' \"d\" $(touch M3) `touch M4` s.ctl";
  fs::path dir = root_ / "hostile" / folder;
  fs::create_directories(dir);
  fs::copy_file(PLANTED / "planted.ctl", dir / control);
  fs::copy_file(PLANTED / "planted.dat", dir / "planted.dat");
  Outcome plan = run_program(dir, {"-k", "2,3", "-n", "2", "--plan", "--", control});
  ASSERT_EQ(plan.status, 0) << plan.err;
  const fs::path sweep = dir / "-x 'q' \"d\" $(touch M3) `touch M4` s.sweep";
  const std::vector<std::string> jobs = lines(slurp(sweep / "jobs.txt"));
  ASSERT_EQ(jobs.size(), 4u) << slurp(sweep / "jobs.txt");
  std::string quoted = "'";
  for (char c : sweep.string()) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  quoted += "'";
  // The first two lines as a Slurm array task takes its line, the other two
  // by GNU parallel.
  for (int n = 1; n <= 2; ++n) {
    const std::string command = "cd " + quoted + " && sed -n " + std::to_string(n) + "p jobs.txt | sh";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
  }
  const bool parallel = std::system("command -v parallel >/dev/null 2>&1") == 0;
  if (parallel) {
    const std::string command =
        "cd " + quoted + " && tail -n 2 jobs.txt | parallel --will-cite -j 2 sh -c {} >/dev/null 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0);
  }
  EXPECT_EQ(markers(root_), std::vector<std::string>{});
  Outcome collect = run_program(dir, {"-k", "2,3", "-n", "2", "--collect", "--", control});
  EXPECT_EQ(collect.status, parallel ? 0 : 1) << collect.err;
  EXPECT_EQ(slurp(sweep / "k3/s01/qum.out"), "");
  EXPECT_NE(slurp(sweep / "k3/s01" / (control.substr(0, control.size() - 4) + ".lam")), "");

  fs::path broken = root_ / "line end" / "study";
  fs::create_directories(broken);
  fs::copy_file(PLANTED / "planted.ctl", broken / "two\nlines.ctl");
  fs::copy_file(PLANTED / "planted.dat", broken / "planted.dat");
  Outcome refused = run_program(broken, {"-k", "2", "-n", "2", "--plan", "two\nlines.ctl"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("qum-sweep: --plan: two\\x0alines.ctl holds a control character"), std::string::npos)
      << refused.err;
  EXPECT_TRUE(lines(slurp(broken / "two\nlines.sweep" / "jobs.txt")).empty());
}

// kill -9 of the sweep at any moment of its first tens of milliseconds: no
// qum it started goes on running. (Kills at chance moments seldom fall
// between a child's fork and its asking for the parent-death signal; the
// next test holds a child there.)
TEST_F(Sweep, NoStartOutlivesAKilledSweep) {
  fs::path dir = study("killed");
  const fs::path sweep = fs::canonical(dir) / "planted.sweep";
  auto running_starts = [&] {
    int found = 0;
    for (const auto& entry : fs::directory_iterator("/proc")) {
      std::error_code error;
      const fs::path exe = fs::read_symlink(entry.path() / "exe", error);
      if (error || exe != fs::canonical(QUM)) continue;
      const fs::path cwd = fs::read_symlink(entry.path() / "cwd", error);
      if (!error && cwd.string().rfind(sweep.string(), 0) == 0) ++found;
    }
    return found;
  };
  cpu_set_t mask;
  ASSERT_EQ(sched_getaffinity(0, sizeof mask, &mask), 0);
  int one_cpu = 0;
  while (!CPU_ISSET(one_cpu, &mask)) ++one_cpu;
  std::mt19937 random(11);
  for (int trial = 0; trial < 140; ++trial) {
    SCOPED_TRACE(trial);
    // On one CPU a child forked last has often not run yet when the kill
    // comes: it asks for the parent-death signal only after its parent died.
    pid_t pid = start_program(dir, {"-k", "6", "-n", "8", "-j", "8", "planted.ctl"}, SWEEP, one_cpu);
    std::this_thread::sleep_for(std::chrono::milliseconds(5 + random() % 56));
    kill(pid, SIGKILL);
    finish_program(pid, dir);
    // A child's end takes a moment after its parent's.
    int left = 0;
    for (int wait = 0; wait < 100 && (left = running_starts()) > 0; ++wait)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(left, 0);
  }
}

namespace {

// The parent and, if the process is blocked in a system call, its number
// and first argument, of a process from /proc; nullopt once it is gone.
struct ProcessState {
  pid_t parent = 0;
  char state = '?';
  long call = -1, first_argument = -1;
};

// Reading a process's system call waits until the process is off its CPU,
// so it is read only where asked for, not over every process of a busy
// machine.
std::optional<ProcessState> process_state(pid_t pid, bool with_call = true) {
  const fs::path proc = "/proc/" + std::to_string(pid);
  const std::string stat = slurp(proc / "stat");
  const size_t name_end = stat.rfind(')');
  if (name_end == std::string::npos) return std::nullopt;
  ProcessState s;
  std::istringstream fields(stat.substr(name_end + 2));
  fields >> s.state >> s.parent;
  if (s.state == 'Z' || s.state == 'X') return std::nullopt;
  if (!with_call) return s;
  std::istringstream call(slurp(proc / "syscall"));
  std::string argument;
  if (call >> s.call >> argument) s.first_argument = std::strtol(argument.c_str(), nullptr, 16);
  return s;
}

// The children of `parent` that are still alive.
std::vector<pid_t> children_of(pid_t parent) {
  std::vector<pid_t> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    const std::optional<ProcessState> s = process_state(pid, false);
    if (s && s->parent == parent) found.push_back(pid);
  }
  return found;
}

// Polls `ready` every 5 ms for at most `limit`.
template <typename Ready>
bool wait_for(Ready ready, std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace

// The race itself, made wide: a start is forked, and its sweep is killed
// before the start has asked for the parent-death signal, so the signal
// never comes. strace holds the start at the entry of that prctl for a few
// seconds (a real delay of the real system call), the sweep is killed with
// SIGKILL inside it, and only then does the start go on. It must end there,
// with status 125, and never run qum. This process takes the orphaned start
// as its subreaper, so it can wait for it and read how it ended.
TEST_F(Sweep, AStartWhoseSweepDiedBeforeItAskedForTheParentDeathSignalNeverRunsQum) {
  if (std::system("command -v strace >/dev/null 2>&1") != 0) GTEST_SKIP() << "strace is not installed";
  fs::path dir = study("orphan");
  const long DELAY_MICROSECONDS = 4 * 1000 * 1000;
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  struct NoLongerSubreaper {
    ~NoLongerSubreaper() { prctl(PR_SET_CHILD_SUBREAPER, 0); }
  } restore;

  const pid_t tracer = fork();
  if (tracer == 0) {
    if (chdir(dir.c_str()) != 0) _exit(127);
    freopen("/dev/null", "r", stdin);
    freopen("../out.txt", "w", stdout);
    freopen("../err.txt", "w", stderr);
    const std::string inject = "inject=prctl:delay_enter=" + std::to_string(DELAY_MICROSECONDS);
    execlp("strace", "strace", "-f", "-qq", "-o", "../strace.txt", "-e", "trace=prctl", "-e", inject.c_str(),
           SWEEP.c_str(), "-k", "2", "-n", "1", "-j", "1", "planted.ctl", static_cast<char*>(nullptr));
    _exit(127);
  }
  ASSERT_GT(tracer, 0);
  // strace ends once nothing it traces is left; it is ended here if a
  // failed assertion leaves it waiting.
  struct EndTracer {
    pid_t pid;
    ~EndTracer() {
      if (!wait_for([&] { return waitpid(pid, nullptr, WNOHANG) == pid; }, std::chrono::seconds(30))) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
      }
    }
  } end_tracer{tracer};

  // strace forks children of its own first, to probe what the kernel's
  // tracing can do: the sweep is the child that runs qum-sweep.
  pid_t sweep = 0, start = 0;
  wait_for(
      [&] {
        for (pid_t child : children_of(tracer))
          if (slurp("/proc/" + std::to_string(child) + "/comm") == "qum-sweep\n") sweep = child;
        return sweep != 0 || !process_state(tracer, false);  // or strace could not start it
      },
      std::chrono::seconds(60));
  ASSERT_NE(sweep, 0) << slurp(dir.parent_path() / "err.txt");
  // A start held at the entry of prctl(PR_SET_PDEATHSIG, ...).
  auto held = [](pid_t pid) {
    const std::optional<ProcessState> s = process_state(pid);
    return s && s->call == SYS_prctl && s->first_argument == PR_SET_PDEATHSIG;
  };
  ASSERT_TRUE(wait_for(
      [&] {
        for (pid_t child : children_of(sweep))
          if (held(child)) start = child;
        return start != 0;
      },
      std::chrono::seconds(60)))
      << slurp(dir.parent_path() / "err.txt");

  ASSERT_EQ(kill(sweep, SIGKILL), 0);
  // The sweep is gone once its start belongs to this process.
  ASSERT_TRUE(wait_for(
      [&] {
        const std::optional<ProcessState> s = process_state(start, false);
        return s && s->parent == getpid();
      },
      std::chrono::seconds(DELAY_MICROSECONDS / 1000000)));
  ASSERT_TRUE(held(start)) << "the delay ended before the sweep was gone: the race was not made";

  int status = 0;
  ASSERT_TRUE(wait_for([&] { return waitpid(start, &status, WNOHANG) == start; }, std::chrono::seconds(120)));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 125)
      << "the orphaned start ended with status " << (WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status))
      << " after running qum";
  const fs::path folder = dir / "planted.sweep" / "k2" / "s01";
  EXPECT_FALSE(fs::exists(folder / "planted.log"));
  EXPECT_FALSE(fs::exists(folder / "qum.out"));
}

// Files that are not plain: an INGAMMA device is refused before anything
// else (its bytes would be read without end), and so is a qum.out or a
// table temporary that is a link, or a lock that cannot be made, each with
// its own cause.
TEST_F(Sweep, InputsAndOutputsThatAreNoPlainFiles) {
  fs::path dir = study("devices");
  {
    std::ofstream(dir / "planted.ctl", std::ios::app) << "\nINGAMMA /dev/zero;\n";
  }
  auto started = std::chrono::steady_clock::now();
  Outcome zero = run_program(dir, {"-k", "2", "-n", "1", "planted.ctl"});
  EXPECT_EQ(zero.status, 1);
  EXPECT_EQ(zero.err, "qum-sweep: /dev/zero is not a plain file: a sweep names its plan by the bytes of its input files\n");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));

  fs::path again = study("links");
  ASSERT_EQ(run_program(again, {"-k", "2", "-n", "2", "planted.ctl"}).status, 0);
  const fs::path sweep = again / "planted.sweep";
  const std::string precious = "the user's own file\n";
  { std::ofstream(root_ / "precious") << precious; }
  fs::remove(sweep / "k2/s01/planted.lam");  // this start runs again
  fs::remove(sweep / "k2/s01/qum.out");
  fs::create_symlink(root_ / "precious", sweep / "k2/s01/qum.out");
  fs::create_symlink(root_ / "precious", sweep / "starts.csv.tmp");
  Outcome rerun = run_program(again, {"-k", "2", "-n", "2", "planted.ctl"});
  EXPECT_EQ(rerun.status, 0) << rerun.err;
  EXPECT_EQ(slurp(root_ / "precious"), precious);
  EXPECT_EQ(lines(slurp(sweep / "starts.csv")).size(), 3u);
  EXPECT_FALSE(fs::is_symlink(sweep / "k2/s01/qum.out"));

  fs::remove(sweep / ".lock");
  fs::create_directory(sweep / ".lock");
  Outcome locked = run_program(again, {"-k", "2", "-n", "2", "planted.ctl"});
  EXPECT_EQ(locked.status, 1);
  EXPECT_NE(locked.err.find(".lock cannot be opened: Is a directory"), std::string::npos) << locked.err;
  EXPECT_EQ(locked.err.find("another qum-sweep"), std::string::npos);
}
