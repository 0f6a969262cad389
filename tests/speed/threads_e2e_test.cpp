// Whole runs of the program on one CPU and on every CPU it may use leave the
// same files, byte for byte: the log (iterations, tables, free memory), the
// cell, score and probability files and standard output.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/cpus.h"
#include "support/wall_clock.h"

#include "fit/planted_model.h"

namespace {

namespace fs = std::filesystem;

// Records drawn from K planted pure types over variables of 2 to 5 levels,
// then one external variable of 3 codes.
void write_planted_data(const fs::path& file, int records, int variables, int K, uint32_t seed) {
  // One seeded generator feeds every draw below in a fixed order, so the same arguments give the
  // same file. The tests rely on this, since each pass writes its own copy of the study.
  fit_testing::SeededGenerator random(seed);
  std::vector<int> levels(variables);
  for (int& l : levels) l = 2 + static_cast<int>(random.next() * 4);
  std::vector<std::vector<std::vector<double>>> lambda(K);
  for (auto& type : lambda)
    for (int j = 0; j < variables; ++j) {
      std::vector<double> row(levels[j]);
      double sum = 0.0;
      // The product of three draws leans towards small values, so a row tends to have a few levels
      // that stand out. The 0.05 keeps each level possible and the sum above zero for the
      // division.
      for (double& v : row) sum += v = 0.05 + random.next() * random.next() * random.next();
      for (double& v : row) v /= sum;
      type.push_back(row);
    }
  std::ofstream out(file, std::ios::binary);
  for (int r = 1; r <= records; ++r) {
    // With K = 5 each type starts at 0.04 and the drawn one rises to 0.84, so the scores sum to 1
    // and the record leans on one type.
    std::vector<double> scores(K, 0.2 / K);
    scores[static_cast<int>(random.next() * K) % K] += 0.8;
    out << "P" << r;
    // Two draws per answer: a type by the record's scores, then a level by that type's row for
    // variable j. The + 1 turns the index into a code counted from 1.
    for (int j = 0; j < variables; ++j) out << ' ' << random.pick(lambda[random.pick(scores)][j]) + 1;
    out << ' ' << 1 + static_cast<int>(random.next() * 3) << "\r\n";
  }
}

// Starts the program in `dir`, on CPU `only_cpu` alone when it is not -1.
pid_t start_program(const fs::path& dir, int only_cpu) {
  pid_t child = fork();
  if (child == 0) {
    // The child leaves through _exit, so the test process's exit handlers and copied output
    // buffers are not run a second time. 120, 121 and 127 tell a failed chdir, pinning or exec
    // apart.
    if (chdir(dir.c_str()) != 0) _exit(120);
    if (only_cpu >= 0) {
      cpu_set_t one;
      CPU_ZERO(&one);
      CPU_SET(only_cpu, &one);
      // The mask survives exec, so the program already starts with a single usable CPU.
      if (sched_setaffinity(0, sizeof one, &one) != 0) _exit(121);
    }
    std::freopen("/dev/null", "r", stdin);
    // The path is relative to the new working directory, so standard output becomes a file in the
    // study folder and files_of compares it with the rest.
    std::freopen("stdout", "w", stdout);
    execl(QUM_BINARY, QUM_BINARY, "study.ctl", static_cast<char*>(nullptr));
    _exit(127);
  }
  return child;
}

int wait_for(pid_t child) {
  int status = 0;
  waitpid(child, &status, 0);
  // A death by signal maps above 128, for example SIGKILL (9) to 137, so it cannot pass for the 0
  // the tests expect.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int run_program(const fs::path& dir, int only_cpu) { return wait_for(start_program(dir, only_cpu)); }

std::map<std::string, std::string> files_of(const fs::path& dir) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::directory_iterator(dir)) {
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    files[entry.path().filename().string()] = text.str();
  }
  return files;
}


void write_study(const fs::path& dir, int records, int K, const char* statements) {
  fs::create_directories(dir);
  // The 12 has to match V1 to V12 in the INPUT statement below, with REGION taking the external
  // code at the end of each record.
  write_planted_data(dir / "study.dat", records, 12, K, 7);
  std::ofstream ctl(dir / "study.ctl", std::ios::binary);
  ctl << "INFILE study.dat;\nINPUT ID V1 V2 V3 V4 V5 V6 V7 V8 V9 V10 V11 V12 REGION;\n"
         "INTERNAL V1 V2 V3 V4 V5 V6 V7 V8 V9 V10 V11 V12;\nEXTERNAL REGION;\n"
      << "PROFILES " << K << ";\nRECORDS " << records << ";\n" << statements;
}

void expect_same_files(std::map<std::string, std::string>& want, std::map<std::string, std::string>& got) {
  // Equal counts, together with each wanted name being found in got, mean that both runs left the
  // same set of names. A failed ASSERT leaves only this function; the calling test goes on.
  ASSERT_EQ(want.size(), got.size());
  for (const auto& [name, text] : want) {
    ASSERT_TRUE(got.count(name)) << name;
    // Comparing inside EXPECT_TRUE keeps a failure message to the file's name instead of printing
    // two whole files.
    EXPECT_TRUE(testing_support::without_wall_clock(text) == testing_support::without_wall_clock(got[name]))
        << name << " differs";
  }
}

TEST(SpeedThreads, WholeRunsOnOneAndOnAllCpusLeaveTheSameFiles) {
  struct Case {
    const char* name;
    int K;
    const char* statements;
  };
  const Case cases[] = {
      {"fixed point", 5, "INLAMBDA PURE1;\n"},
      {"gradient", 4, "GRADIENT;\nINLAMBDA PURE1;\n"},
      {"gradient scores", 6, "GAMMAFIT GRADIENT;\nINGAMMA PURE1;\n"},
      {"gradient probabilities, scores held", 3, "LAMBDAFIT GRADIENT;\nINGAMMA PURE1 NOFIT;\n"},
      {"EM accelerated", 4, "EM;\nACCELERATE;\nTOLERANCE 1e-9;\nITERATIONS 8;\nINLAMBDA RANDOM;\nSEED 3;\n"},
  };
  char pattern[] = "/tmp/qum-threads-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const fs::path root = pattern;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, std::string> outputs[2];
    for (int pass = 0; pass < 2; ++pass) {
      const fs::path dir = root / (std::string(c.name) + (pass ? " all" : " one"));
      write_study(dir, 1500, c.K, c.statements);
      // Pass 0 is pinned to one CPU; pass 1 hands over -1 and keeps the mask inherited from the
      // test process.
      ASSERT_EQ(run_program(dir, pass ? -1 : testing_support::own_cpu()), 0);
      outputs[pass] = files_of(dir);
    }
    expect_same_files(outputs[0], outputs[1]);
    // Two runs that fitted nothing could also agree, so the log has to show an iteration.
    EXPECT_NE(outputs[0]["study.log"].find("fit_"), std::string::npos) << "no fit was logged";
  }
  fs::remove_all(root);
}

// Counts the entries of the process's task folder, one per thread. With the error_code overloads,
// a process that ends meanwhile gives 0 or a partial count rather than an exception.
int threads_of(pid_t pid) {
  std::error_code error;
  int n = 0;
  for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/task", error), end; !error && it != end;
       it.increment(error))
    ++n;
  return n;
}

// A run that starts on one CPU and has its mask widened by another process
// once it is fitting takes up threads at its next outer iteration, and still
// writes the files a one-CPU run writes.
TEST(SpeedThreads, RunFollowsAWidenedCpuMask) {
  cpu_set_t all;
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  if (CPU_COUNT(&all) < 2) GTEST_SKIP() << "one usable CPU";
  char pattern[] = "/tmp/qum-mask-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const fs::path root = pattern;
  std::map<std::string, std::string> outputs[2];
  for (int pass = 0; pass < 2; ++pass) {
    const fs::path dir = root / (pass ? "widened" : "one");
    write_study(dir, 4000, 5, "GRADIENT;\nINLAMBDA PURE1;\n");
    if (pass == 0) {
      ASSERT_EQ(run_program(dir, testing_support::own_cpu()), 0);
    } else {
      const pid_t child = start_program(dir, testing_support::own_cpu());
      // Once the log shows the first iteration, the mask is widened to all.
      int before = 0, most = 0, status = 0;
      // waitpid gives 0 while the child runs; the call that returns its pid also reaps it and
      // fills status, so wait_for must not follow. The continue below still passes through usleep.
      for (bool widened = false; waitpid(child, &status, WNOHANG) == 0; usleep(500)) {
        if (!widened) {
          std::ifstream log(dir / "study.log", std::ios::binary);
          std::stringstream text;
          text << log.rdbuf();
          if (text.str().find("fit_") == std::string::npos) continue;
          // Counted before the mask changes. If no iteration is ever seen, this stays 0 and the
          // check for 1 fails.
          before = threads_of(child);
          // On Linux this changes the mask of the child's main thread; threads created from it
          // afterwards inherit the wider mask.
          ASSERT_EQ(sched_setaffinity(child, sizeof all, &all), 0);
          widened = true;
        }
        most = std::max(most, threads_of(child));
      }
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
      EXPECT_EQ(before, 1) << "a run on one CPU has no workers";
      EXPECT_GT(most, 1) << "the run never took up the CPUs it was given";
    }
    outputs[pass] = files_of(dir);
  }
  expect_same_files(outputs[0], outputs[1]);
  fs::remove_all(root);
}

}  // namespace
