// Shared test support: a fresh run state in a scratch directory, a display
// that captures what the program prints on standard output, and scripted keys.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <string>

#include "console/display.h"
#include "console/keys.h"

namespace testing_support {

// Records the texts printed on standard output; shows nothing.
class CapturingDisplay final : public console::Display {
 public:
  void show(const console::Screen&, bool) override { ++shows; }
  void print(const char* text) override { printed += text; }
  void bell() override { ++bells; }
  void shutdown(int) override {}
  std::string printed;
  int shows = 0;
  int bells = 0;
};

// Keys handed out in order; `waiting` keys are seen by key_waiting, the rest
// only by read_key (as if typed while the program waits).
class ScriptedKeys final : public console::KeySource {
 public:
  bool key_waiting() override { return !waiting.empty(); }
  int read_key() override {
    std::deque<int>& from = waiting.empty() ? later : waiting;
    if (from.empty()) return console::NO_KEY;
    int k = from.front();
    from.pop_front();
    return k;
  }
  std::deque<int> waiting;
  std::deque<int> later;
};

// Test fixture: every test starts from the start values of a run, in its own
// empty working directory, with a capturing display and scripted keys, and
// with restore_screen_and_exit throwing RunExit instead of ending the process.
class RunTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Runs `body`; expects it to end the run with `status`; returns what was printed.
  template <typename Body>
  std::string expect_exit(int status, Body body);

  std::string read_file(const std::string& path);
  void write_file(const std::string& path, const std::string& content);

  CapturingDisplay display_;
  ScriptedKeys keys_;
  std::string directory_;
  std::string previous_directory_;
};

// Closes every file the run state holds and releases every block.
void discard_run();

}  // namespace testing_support

#include "base/ending.h"

template <typename Body>
std::string testing_support::RunTest::expect_exit(int status, Body body) {
  display_.printed.clear();
  try {
    body();
    ADD_FAILURE() << "the run did not end";
  } catch (const RunExit& e) {
    EXPECT_EQ(e.status, status);
  }
  return display_.printed;
}
