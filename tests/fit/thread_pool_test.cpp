// The pool the fit shares its work out on: every task of every job runs
// exactly once and is seen done when the job returns, whether the workers
// are watching for the job or asleep, on fewer threads than CPUs or more.
#include "fit/thread_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

class ThreadPoolTest : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override { fit::set_thread_count_for_testing(GetParam()); }
  void TearDown() override { fit::set_thread_count_for_testing(0); }
};

// Jobs of 1 to 40 tasks back to back, and now and then after a pause longer
// than the workers watch for, so they are asleep when the job comes. Each
// task adds to its own plain counter: a task run twice, or one whose write
// is not seen when the job returns, shows.
TEST_P(ThreadPoolTest, EveryTaskOfEveryJobRunsOnceAndIsSeenDone) {
  std::vector<int> runs(40);
  for (int job = 0; job < 4000; ++job) {
    const int count = 1 + job % 40;
    std::fill(runs.begin(), runs.end(), 0);
    if (job % 500 == 499) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    fit::for_each_task(count, [&](int task) { ++runs[task]; });
    for (int task = 0; task < 40; ++task) ASSERT_EQ(runs[task], task < count ? 1 : 0) << "job " << job;
  }
}

TEST_P(ThreadPoolTest, TasksStartedInsideATaskRunOnItsThread) {
  std::vector<int> inner(8 * 8);
  fit::for_each_task(8, [&](int outer) {
    const std::thread::id self = std::this_thread::get_id();
    fit::for_each_task(8, [&](int task) {
      EXPECT_EQ(std::this_thread::get_id(), self);
      ++inner[outer * 8 + task];
    });
  });
  for (int n : inner) EXPECT_EQ(n, 1);
}

// The caller uses the chunks in order as they come and stops halfway: the
// chunks before the stop are all worked, each chunk at most once, and every
// chunk is either worked or passed over.
TEST_P(ThreadPoolTest, OrderedChunksComeInOrderAndAStopPassesTheRest) {
  for (int round = 0; round < 200; ++round) {
    struct Work {
      std::vector<std::atomic<int>> runs = std::vector<std::atomic<int>>(300);
      std::vector<int> values = std::vector<int>(300);
    } work;
    fit::OrderedChunks chunks(
        300,
        [](void* context, int ch) {
          auto& w = *static_cast<Work*>(context);
          w.runs[ch].fetch_add(1);
          w.values[ch] = ch * 3;
        },
        &work);
    const int stop_at = round % 300;
    for (int ch = 0; ch <= stop_at; ++ch) {
      chunks.wait(ch);
      ASSERT_TRUE(chunks.worked(ch));
      ASSERT_EQ(work.values[ch], ch * 3);
    }
    chunks.finish();
    for (int ch = 0; ch < 300; ++ch) {
      ASSERT_LE(work.runs[ch].load(), 1);
      ASSERT_EQ(work.runs[ch].load() == 1, chunks.worked(ch));
    }
  }
}

// Each chain's links run once each, in order, each after the one before has
// ended: a link appends to its chain's plain list, which shows a link run
// twice, out of order or at the same time as its predecessor (a torn list,
// or a link that sees its predecessor's entry missing). The link's length
// varies, so chains move between threads; fewer chains than threads too.
TEST_P(ThreadPoolTest, ChainedLinksRunInOrderOneAfterAnother) {
  for (const auto& [chains, links] : {std::pair{40, 8}, std::pair{3, 5}, std::pair{1, 7}, std::pair{17, 1}}) {
    for (int round = 0; round < 50; ++round) {
      std::vector<std::vector<int>> order(static_cast<size_t>(chains));
      fit::for_each_link(chains, links, [&](int chain, int link) {
        std::vector<int>& seen = order[static_cast<size_t>(chain)];
        ASSERT_EQ(static_cast<int>(seen.size()), link) << "chain " << chain;
        std::atomic<int> spin{0};
        while (spin.fetch_add(1, std::memory_order_relaxed) < (chain * 7 + link * 13 + round) % 50 * 100) {
        }
        seen.push_back(link);
      });
      for (int chain = 0; chain < chains; ++chain) {
        ASSERT_EQ(static_cast<int>(order[static_cast<size_t>(chain)].size()), links) << chains << " chains";
        for (int link = 0; link < links; ++link) ASSERT_EQ(order[static_cast<size_t>(chain)][link], link);
      }
    }
  }
}

TEST_P(ThreadPoolTest, BackgroundTasksRunWhileTheCallerWorks) {
  std::vector<std::atomic<int>> runs(64);
  {
    fit::BackgroundTasks tasks(
        64, [](void* context, int task) { static_cast<std::vector<std::atomic<int>>*>(context)->at(task)++; }, &runs);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    tasks.finish();
    for (auto& n : runs) EXPECT_EQ(n.load(), 1);
  }
}

INSTANTIATE_TEST_SUITE_P(Threads, ThreadPoolTest, ::testing::Values(1, 2, 5, 15, 40),
                         [](const auto& info) { return std::string("T").append(std::to_string(info.param)); });

}  // namespace
