// The threads the fit works on: one pool of workers that, together with the
// calling thread, run the numbered tasks of a job. A job's tasks write
// disjoint results, so which thread runs which task never changes a value;
// the caller combines the results in a fixed order afterwards.
#pragma once

#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>
#include <type_traits>
#include <vector>

namespace fit {

// Threads a job runs on: the CPUs this process may use (so `taskset -c 0`
// gives one), at least 1, or 1 for a study too small to gain from threads.
int thread_count();

// Reads the CPU mask again (another program may have widened or narrowed
// it since) and chooses the threads for a study whose log-likelihood pass
// has `terms` cell x variable x pure type terms over `cells` cells. The
// workers are made anew for the next job when the mask changed, so they run
// where it now allows.
void follow_cpu_mask(long terms, int cells);

// From now on every job reads the CPU mask first and, when it changed,
// makes the workers anew for it: for a process whose jobs are few and long
// (the companions' marginal likelihood, whose mask qum-sweep widens while
// it runs), where a job's time dwarfs the one system call.
void follow_cpu_mask_at_every_job();

// For tests and benchmarks: run jobs on `count` threads; 0 goes back to the
// CPUs the process may use.
void set_thread_count_for_testing(int count);

// Runs body(context, task) for task = 0..count-1 and returns once all have
// run. Called from inside a task, the tasks run on the calling thread.
void run_tasks(int count, void (*body)(void*, int), void* context);

// Tasks that run on the workers while the calling thread does other work;
// finish() (or the end of the object) lets the caller join in and waits
// until all have run. With one thread they all run in finish(). No other job
// may start in between.
class BackgroundTasks {
 public:
  BackgroundTasks(int count, void (*body)(void*, int), void* context);
  ~BackgroundTasks() { finish(); }
  BackgroundTasks(const BackgroundTasks&) = delete;
  BackgroundTasks& operator=(const BackgroundTasks&) = delete;
  void finish();

 private:
  int count_;
  void (*body_)(void*, int);
  void* context_;
  bool on_pool_ = false;
  bool finished_ = false;
};

// Numbered chunks of work taken in order by the workers and by this thread,
// for a caller that uses the results in order as they come: wait(ch)
// returns once chunk ch is done, working on the next chunks meanwhile;
// stop() makes every chunk not yet begun be passed over. The chunks run
// work(context, ch) and must write disjoint results.
class OrderedChunks {
 public:
  OrderedChunks(int count, void (*work)(void*, int), void* context);
  ~OrderedChunks() { finish(); }
  OrderedChunks(const OrderedChunks&) = delete;
  OrderedChunks& operator=(const OrderedChunks&) = delete;
  void wait(int ch);
  // True once chunk ch has been worked (false if it was passed over).
  bool worked(int ch) const;
  int count() const { return count_; }
  void stop();
  // Stops and waits for the workers; the chunks done by then stay done.
  void finish();

 private:
  static void take_chunks(void* self, int);
  void work_chunk(int ch);

  int count_;
  void (*work_)(void*, int);
  void* context_;
  std::unique_ptr<std::atomic<int>[]> state_;
  std::atomic<int> next_{0};
  std::atomic<bool> stopped_{false};
  int helpers_ = 0;  // the workers besides the caller
  std::optional<BackgroundTasks> workers_;
};

// Chains of links: link b of chain p runs body(context, p, b) once link
// b - 1 of the same chain has ended, on whichever thread takes it; links of
// different chains are independent. The links are handed out in the order
// link 0 of every chain, then link 1 of every chain, and so on, so with at
// least as many chains as threads a link's predecessor has nearly always
// ended when it is taken. A chain's work keeps its order while the job is
// shared out in pieces of one link: a thread that is slower than the others
// holds up no more than the link it took.
// meanwhile(meanwhile_context), unless null, runs on the calling thread
// once the links are handed out, before it joins in.
void run_chains(int chains, int links, void (*body)(void*, int, int), void* context,
                void (*meanwhile)(void*) = nullptr, void* meanwhile_context = nullptr);

template <typename Body>
void for_each_link(int chains, int links, Body&& body) {
  run_chains(
      chains, links, [](void* context, int chain, int link) { (*static_cast<Body*>(context))(chain, link); },
      const_cast<void*>(static_cast<const void*>(&body)));
}

// for_each_link, with meanwhile() on the calling thread while the workers
// begin.
template <typename Body, typename Meanwhile>
void for_each_link(int chains, int links, Body&& body, Meanwhile&& meanwhile) {
  run_chains(
      chains, links, [](void* context, int chain, int link) { (*static_cast<Body*>(context))(chain, link); },
      const_cast<void*>(static_cast<const void*>(&body)),
      [](void* context) { (*static_cast<std::remove_reference_t<Meanwhile>*>(context))(); },
      const_cast<void*>(static_cast<const void*>(&meanwhile)));
}

// Orders the items of a job's tasks largest first by size(item), ties in
// their order: handed out in that order, the longest tasks start first and
// the job ends soon after its even share.
template <typename Size>
void order_largest_first(std::vector<int>& items, Size&& size) {
  std::stable_sort(items.begin(), items.end(), [&](int a, int b) { return size(a) > size(b); });
}

template <typename Body>
void for_each_task(int count, Body&& body) {
  run_tasks(
      count, [](void* context, int task) { (*static_cast<Body*>(context))(task); },
      const_cast<void*>(static_cast<const void*>(&body)));
}

// for_each_task, with meanwhile() on the calling thread while the workers
// begin (before it joins in).
template <typename Body, typename Meanwhile>
void for_each_task(int count, Body&& body, Meanwhile&& meanwhile) {
  BackgroundTasks tasks(
      count, [](void* context, int task) { (*static_cast<std::remove_reference_t<Body>*>(context))(task); },
      const_cast<void*>(static_cast<const void*>(&body)));
  meanwhile();
  tasks.finish();
}

}  // namespace fit
