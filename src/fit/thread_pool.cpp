// A small pool of standard threads. Workers wait for a job number to change,
// join the job and take tasks from a shared counter until none is left.
// Between close jobs (the line searches evaluate the
// likelihood many times in a row) a worker spins briefly before it sleeps,
// so a new job starts without a wake-up delay.
#include "fit/thread_pool.h"

#include <pthread.h>
#include <sched.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace fit {
namespace {

int measure_usable_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? static_cast<int>(n) : 1;
}

// The affinity mask is set when the process starts (taskset), so one look
// is enough.
int usable_cpus() {
  static const int count = measure_usable_cpus();
  return count;
}

thread_local bool inside_task = false;

// A job is open while its tasks are being taken. A worker joins it under
// the lock while it is open; the caller closes it once every task has run
// and waits only for the workers that joined, so a worker that wakes late
// costs nothing and never sees a later job's fields half written.
class Pool {
 public:
  explicit Pool(int threads) {
    // Workers start with the signals of the terminal and of an ending run
    // blocked, so those are always taken by the main thread, between its
    // log lines.
    sigset_t all, previous;
    sigemptyset(&all);
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGTSTP, SIGCONT, SIGWINCH}) sigaddset(&all, s);
    pthread_sigmask(SIG_BLOCK, &all, &previous);
    for (int i = 1; i < threads; ++i) workers_.emplace_back([this] { work(); });
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  }
  ~Pool() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
      generation_.fetch_add(1, std::memory_order_release);
    }
    wake_.notify_all();
    for (std::thread& t : workers_) t.join();
  }

  int threads() const { return static_cast<int>(workers_.size()) + 1; }

  void run(int count, void (*body)(void*, int), void* context) {
    start(count, body, context);
    finish();
  }

  // Hands the tasks to the workers only; finish() joins in and waits.
  void start(int count, void (*body)(void*, int), void* context) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      body_ = body;
      context_ = context;
      count_ = count;
      next_.store(0, std::memory_order_relaxed);
      done_.store(0, std::memory_order_relaxed);
      open_ = true;
      generation_.fetch_add(1, std::memory_order_release);
    }
    wake_.notify_all();
  }

  void finish() {
    take_tasks();
    while (done_.load(std::memory_order_acquire) < count_) std::this_thread::yield();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      open_ = false;
    }
    while (inside_.load(std::memory_order_acquire) != 0) std::this_thread::yield();
  }

 private:
  void take_tasks() {
    inside_task = true;
    for (int task; (task = next_.fetch_add(1, std::memory_order_relaxed)) < count_;) {
      body_(context_, task);
      done_.fetch_add(1, std::memory_order_acq_rel);
    }
    inside_task = false;
  }

  void work() {
    unsigned long seen = 0;
    for (;;) {
      // Spin a little for the next job, then sleep until it comes.
      auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(200);
      while (generation_.load(std::memory_order_acquire) == seen && std::chrono::steady_clock::now() < until)
        std::this_thread::yield();
      {
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait(lock, [&] { return generation_.load(std::memory_order_relaxed) != seen; });
        seen = generation_.load(std::memory_order_relaxed);
        if (stop_) return;
        if (!open_) continue;
        inside_.fetch_add(1, std::memory_order_relaxed);
      }
      take_tasks();
      inside_.fetch_sub(1, std::memory_order_release);
    }
  }

  std::vector<std::thread> workers_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::atomic<unsigned long> generation_{0};
  std::atomic<int> next_{0};
  std::atomic<int> done_{0};
  std::atomic<int> inside_{0};
  bool open_ = false;
  bool stop_ = false;
  void (*body_)(void*, int) = nullptr;
  void* context_ = nullptr;
  int count_ = 0;
};

int requested = 0;  // 0: the CPUs the process may use

std::unique_ptr<Pool> pool;

Pool& the_pool() {
  int want = requested > 0 ? requested : usable_cpus();
  if (!pool || pool->threads() != want) {
    pool.reset();
    pool = std::make_unique<Pool>(want);
  }
  return *pool;
}

}  // namespace

int thread_count() { return requested > 0 ? requested : usable_cpus(); }

void set_thread_count_for_testing(int count) { requested = count > 0 ? count : 0; }

void run_tasks(int count, void (*body)(void*, int), void* context) {
  if (count <= 0) return;
  if (count == 1 || inside_task || thread_count() == 1) {
    for (int task = 0; task < count; ++task) body(context, task);
    return;
  }
  the_pool().run(count, body, context);
}

BackgroundTasks::BackgroundTasks(int count, void (*body)(void*, int), void* context)
    : count_(count), body_(body), context_(context) {
  if (count <= 0 || inside_task || thread_count() == 1) return;
  on_pool_ = true;
  the_pool().start(count, body, context);
}

void BackgroundTasks::finish() {
  if (finished_) return;
  finished_ = true;
  if (on_pool_) {
    the_pool().finish();
    return;
  }
  for (int task = 0; task < count_; ++task) body_(context_, task);
}

namespace {
enum : int { WAITING = 0, WORKED = 1, PASSED = 2 };
}  // namespace

OrderedChunks::OrderedChunks(int count, void (*work)(void*, int), void* context)
    : count_(count), work_(work), context_(context), state_(new std::atomic<int>[count > 0 ? count : 1]) {
  for (int ch = 0; ch < count; ++ch) state_[ch].store(WAITING, std::memory_order_relaxed);
  workers_.emplace(thread_count() - 1, &OrderedChunks::take_chunks, this);
}

void OrderedChunks::take_chunks(void* self, int) {
  auto* chunks = static_cast<OrderedChunks*>(self);
  for (int ch; (ch = chunks->next_.fetch_add(1, std::memory_order_relaxed)) < chunks->count_;) chunks->work_chunk(ch);
}

void OrderedChunks::work_chunk(int ch) {
  if (stopped_.load(std::memory_order_relaxed)) {
    state_[ch].store(PASSED, std::memory_order_release);
    return;
  }
  work_(context_, ch);
  state_[ch].store(WORKED, std::memory_order_release);
}

void OrderedChunks::wait(int ch) {
  while (state_[ch].load(std::memory_order_acquire) == WAITING) {
    const int next = next_.fetch_add(1, std::memory_order_relaxed);
    if (next < count_) work_chunk(next);
    else std::this_thread::yield();
  }
}

bool OrderedChunks::worked(int ch) const { return state_[ch].load(std::memory_order_acquire) == WORKED; }

void OrderedChunks::stop() { stopped_.store(true, std::memory_order_relaxed); }

void OrderedChunks::finish() {
  stop();
  if (workers_) workers_->finish();
}

}  // namespace fit
