/*
 * Clears the process-wide run state around each test and moves the test into a scratch directory
 * of its own. SetUp installs the fixture's display and key source globally; TearDown takes them
 * out again, because they are members that die with the fixture.
 */
#include "support/run_fixture.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/alloc.h"
#include "base/ending.h"
#include "base/managed_file.h"
#include "base/run_state.h"
#include "console/screen.h"

namespace testing_support {

void discard_run() { discard_run_state(); }

void RunTest::SetUp() {
  discard_run();
  set_memory_budget_for_testing(0);
  console::screen().reset();
  console::set_display(&display_);
  console::set_key_source(&keys_);
  set_exit_throws(true);
  char buf[4096];
  previous_directory_ = getcwd(buf, sizeof buf) ? buf : ".";
  char tmpl[] = "/tmp/qum-test-XXXXXX";
  char* made = mkdtemp(tmpl);
  ASSERT_NE(made, nullptr);
  directory_ = made;
  ASSERT_EQ(chdir(directory_.c_str()), 0);
}

void RunTest::TearDown() {
  discard_run();
  console::set_display(nullptr);
  console::set_key_source(nullptr);
  set_exit_throws(false);
  // The working directory belongs to the whole process, so it is put back before the scratch
  // directory is removed. A failure is only reported, and the cleanup goes on.
  if (chdir(previous_directory_.c_str()) != 0) std::perror("chdir");
  std::error_code ec;
  std::filesystem::remove_all(directory_, ec);
}

std::string RunTest::read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void RunTest::write_file(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary);
  out << content;
}

}  // namespace testing_support
