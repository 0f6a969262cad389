/*
 * Checks the guarded allocator: its size limits, zeroed blocks, and the accounting of free memory
 * against a budget set by the test. Refused requests end the program, so they run inside
 * expect_exit, which hands back the printed text for comparison.
 */
#include "base/alloc.h"

#include <gtest/gtest.h>

#include "base/run_state.h"
#include "support/run_fixture.h"

using testing_support::RunTest;

class AllocTest : public RunTest {};

TEST_F(AllocTest, LimitsAndMessages) {
  struct Case {
    size_t size;
    const char* printed;
  };
  const Case refused[] = {
      {0, "\nAttempt to allocate 0 bytes failed.\n\nExiting to DOS..\n"},
      {65001, "\nAttempt to allocate 65001 bytes failed.\n\nExiting to DOS..\n"},
      {80004, "\nAttempt to allocate 80004 bytes failed.\n\nExiting to DOS..\n"},
  };
  for (const Case& c : refused)
    EXPECT_EQ(expect_exit(1, [&] { guarded_alloc(c.size); }), c.printed) << c.size;

  // 65000 bytes is the largest size accepted, one below the second refused case.
  auto* block = static_cast<unsigned char*>(guarded_alloc(65000));
  for (size_t i = 0; i < 65000; ++i) ASSERT_EQ(block[i], 0) << i;
}

TEST_F(AllocTest, BlocksAreZeroEvenWhenReused) {
  for (int round = 0; round < 3; ++round) {
    auto* p = static_cast<unsigned char*>(guarded_alloc(4096));
    for (int i = 0; i < 4096; ++i) ASSERT_EQ(p[i], 0);
    // Dirties the block before its release, so a reused block that was not cleared fails in the
    // next round.
    for (int i = 0; i < 4096; ++i) p[i] = 0xAB;
    release_block(p);
  }
}

TEST_F(AllocTest, FreeMemoryIsBudgetMinusHeldAndLowWaterOnlyFalls) {
  set_memory_budget_for_testing(100000);
  EXPECT_EQ(run.lowest_free_memory, 2147483647);
  void* a = guarded_alloc(1000);
  EXPECT_EQ(free_memory(), 99000u);
  EXPECT_EQ(run.lowest_free_memory, 99000);
  void* b = guarded_alloc(5000);
  EXPECT_EQ(run.lowest_free_memory, 94000);
  release_block(b);
  EXPECT_EQ(free_memory(), 99000u);
  // Leaves 98990 bytes free, above the earlier low of 94000.
  guarded_alloc(10);
  EXPECT_EQ(run.lowest_free_memory, 94000) << "the low-water mark never grows again";
  release_block(a);
}

TEST_F(AllocTest, RequestBeyondWhatIsLeftIsRefused) {
  set_memory_budget_for_testing(50000);
  guarded_alloc(30000);
  std::string printed = expect_exit(1, [] { guarded_alloc(30000); });
  EXPECT_EQ(printed,
            "\n\nSorry, only 20000 bytes left in RAM."
            "\nAttempt to allocate 30000 bytes failed.\n\nExiting to DOS..\n");
  // The refused request leaves the mark at 50000 - 30000.
  EXPECT_EQ(run.lowest_free_memory, 20000);
}
