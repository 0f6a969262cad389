// A small pool of standard threads. Workers watch the job word, join an
// open job and take tasks from a shared counter until none is left. Between
// close jobs a worker keeps watching for a while before it sleeps, so a new
// job starts without a wake-up delay.
#include "fit/thread_pool.h"

#include "base/cpus.h"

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

// The affinity mask is set when the process starts (taskset), so one look
// is enough.
int usable_cpu_count() {
  static const int count = static_cast<int>(::usable_cpus().size());
  return count;
}

thread_local bool inside_task = false;

// One turn of a wait for another thread: the first turns only tell the CPU
// this thread spins, later ones give the CPU to any other thread that wants
// it, so a wait costs no system call when it is short and holds back no one
// when the machine has more threads than CPUs.
inline void wait_turn(int turn) {
#if defined(__x86_64__) || defined(__i386__)
  if (turn < 256) {
    __builtin_ia32_pause();
    return;
  }
#endif
  (void)turn;
  std::this_thread::yield();
}

// How long a worker with nothing to do keeps watching for the next job
// before it sleeps. The fit's jobs follow each other closely (a line search
// evaluates the likelihood many times in a row, with a little serial work in
// between), and a worker that finishes its share of a job early waits for
// the job's last task; waking a sleeping thread takes tens of microseconds,
// so the watch covers those gaps. Between stages and after the fit the
// workers sleep.
constexpr auto WATCH = std::chrono::milliseconds(2);

// The job word is the job's number times 2, plus 1 while the job is open.
// A worker that sees an open job it has not joined counts itself in, then
// checks that the word is still the same: if so it takes tasks (the caller
// waits for it before it closes the job and changes the job's fields), if
// not it counts itself out again. Every atomic the threads write sits on a
// cache line of its own.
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
      stop_.store(true);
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
    body_ = body;
    context_ = context;
    count_ = count;
    next_.store(0, std::memory_order_relaxed);
    done_.store(0, std::memory_order_relaxed);
    number_ += 2;
    job_.store(number_ + 1);
    if (sleepers_.load() > 0) {
      // Taking the lock once makes sure a worker that is going to sleep is
      // either waiting already or will see the new job word.
      { std::lock_guard<std::mutex> lock(mutex_); }
      wake_.notify_all();
    }
  }

  void finish() {
    take_tasks();
    for (int turn = 0; done_.load(std::memory_order_acquire) < count_; ++turn) wait_turn(turn);
    job_.store(number_);
    for (int turn = 0; inside_.load() != 0; ++turn) wait_turn(turn);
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

  // An open job this worker has not seen yet, or 0 once the pool stops.
  unsigned long next_job(unsigned long seen) {
    auto fresh = [&](unsigned long word) { return (word & 1) != 0 && word != seen; };
    const auto until = std::chrono::steady_clock::now() + WATCH;
    for (int turn = 0;; ++turn) {
      const unsigned long word = job_.load(std::memory_order_acquire);
      if (fresh(word)) return word;
      if (stop_.load(std::memory_order_relaxed)) return 0;
      wait_turn(turn);
      if (turn % 64 == 63 && std::chrono::steady_clock::now() >= until) break;
    }
    std::unique_lock<std::mutex> lock(mutex_);
    sleepers_.fetch_add(1);
    unsigned long word = 0;
    wake_.wait(lock, [&] { return stop_.load() || fresh(word = job_.load()); });
    sleepers_.fetch_sub(1);
    return stop_.load() ? 0 : word;
  }

  void work() {
    unsigned long seen = 0;
    while (const unsigned long word = next_job(seen)) {
      seen = word;
      inside_.fetch_add(1);
      if (job_.load() == word) take_tasks();
      inside_.fetch_sub(1, std::memory_order_release);
    }
  }

  std::vector<std::thread> workers_;
  std::mutex mutex_;
  std::condition_variable wake_;
  alignas(64) std::atomic<unsigned long> job_{0};
  alignas(64) std::atomic<int> next_{0};
  alignas(64) std::atomic<int> done_{0};
  alignas(64) std::atomic<int> inside_{0};
  alignas(64) std::atomic<int> sleepers_{0};
  std::atomic<bool> stop_{false};
  // Written by the caller only, before the job word is set.
  alignas(64) unsigned long number_ = 0;
  void (*body_)(void*, int) = nullptr;
  void* context_ = nullptr;
  int count_ = 0;
};

int requested = 0;  // 0: the CPUs the process may use

std::unique_ptr<Pool> pool;

Pool& the_pool() {
  int want = thread_count();
  if (!pool || pool->threads() != want) {
    pool.reset();
    pool = std::make_unique<Pool>(want);
  }
  return *pool;
}

}  // namespace

int thread_count() { return requested > 0 ? requested : usable_cpu_count(); }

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
