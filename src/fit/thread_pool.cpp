// A small pool of standard threads. Workers watch the job word, join an
// open job and take tasks from a shared counter until none is left. Between
// close jobs a worker keeps watching for a short while, so a new job starts
// without a wake-up delay; then it sleeps on the job word itself.
#include "fit/thread_pool.h"

#include "base/cpus.h"

#include <pthread.h>
#include <sched.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

namespace fit {
namespace {

// The CPUs this process's main thread may use, as last read (empty: not
// read yet).
std::vector<int> usable;

int usable_cpu_count() {
  if (usable.empty()) usable = ::usable_cpus();
  return static_cast<int>(usable.size());
}

// Threads for the study being fitted (0: not chosen, the usable CPUs).
int study_threads = 0;

// A study whose log-likelihood pass has fewer cell x variable x pure type
// terms than this runs on one thread. A job costs about 8 us on 15 threads
// even when it has no work (measured back to back on this pool), against
// about 1 ns a term on one thread, so below some 16,000 terms (a pass of
// 16 us) sharing out the work cannot win back what starting it costs.
constexpr long SMALL_STUDY = 16384;

// Nor does a thread pay for itself without a few cells of its own: the
// score updates and the likelihood share out cells, and a study of a handful
// of cells (however many pure types) leaves most threads waking for jobs
// they find empty. A study of 3 cells and 8,125 pure types fitted by the
// gradient ran 2 to 3 times slower on 15 CPUs than on one, spending more
// time in the kernel (waking sleeping workers) than in the fit
// (bench/small_studies.py gives the figures).
constexpr int CELLS_PER_THREAD = 4;

thread_local bool inside_task = false;

// One turn of a wait for another thread: the first turns only tell the CPU
// this thread spins, later ones give the CPU to any other thread that wants
// it, so a short wait costs no system call and a longer one holds back no
// one on a machine with more threads than CPUs.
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

// How long a worker with nothing to do watches for the next job before it
// sleeps. The fit's jobs follow each other closely (a line search evaluates
// the likelihood many times in a row, with a little serial work in between,
// and a worker that finishes its share early waits for the job's last
// task), and waking a sleeping thread takes tens of microseconds, so the
// watch covers those gaps; a longer gap (the serial work between updates,
// the output, a one-thread stage) is slept through instead of spinning or
// yielding in a loop, which costs the machine's other work its CPUs.
// 100 us: in paired rounds of whole gradient runs on problem L (15 CPUs,
// load average 37 to 47) it ran 1.22x faster than the 2 ms watch before
// (spread 1.15 to 1.41) on 17% less CPU time; 30 and 300 us did no better.
constexpr auto WATCH = std::chrono::microseconds(100);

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
    stop_.store(true);
    job_.fetch_add(2);
    job_.notify_all();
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
    if (sleepers_.load() > 0) job_.notify_all();
  }

  void finish() {
    take_tasks();
    for (int turn = 0; done_.load(std::memory_order_acquire) < count_; ++turn) wait_turn(turn);
    job_.store(number_);
    for (int turn = 0; inside_.load() != 0; ++turn) wait_turn(turn);
  }

 private:
  // The tasks a thread ran are counted done together once it finds none
  // left: one write to the shared count per thread and job, not per task.
  void take_tasks() {
    inside_task = true;
    int ran = 0;
    for (int task; (task = next_.fetch_add(1, std::memory_order_relaxed)) < count_; ++ran) body_(context_, task);
    if (ran > 0) done_.fetch_add(ran, std::memory_order_acq_rel);
    inside_task = false;
  }

  // An open job this worker has not seen yet, or 0 once the pool stops.
  // The worker watches the job word for a short while, then sleeps on it
  // until the caller opens a job and sees it asleep.
  unsigned next_job(unsigned seen) {
    auto fresh = [&](unsigned word) { return (word & 1) != 0 && word != seen; };
    const auto until = std::chrono::steady_clock::now() + WATCH;
    for (int turn = 0;; ++turn) {
      const unsigned word = job_.load(std::memory_order_acquire);
      if (fresh(word)) return word;
      if (stop_.load(std::memory_order_relaxed)) return 0;
      wait_turn(turn);
      if (turn % 64 == 63 && std::chrono::steady_clock::now() >= until) break;
    }
    // Counted asleep before the last look: a caller that opens a job after
    // it sees the count and wakes the sleepers.
    sleepers_.fetch_add(1);
    unsigned word;
    while (!fresh(word = job_.load()) && !stop_.load()) job_.wait(word);
    sleepers_.fetch_sub(1);
    return stop_.load() ? 0 : word;
  }

  void work() {
    unsigned seen = 0;
    while (const unsigned word = next_job(seen)) {
      seen = word;
      inside_.fetch_add(1);
      if (job_.load() == word) take_tasks();
      inside_.fetch_sub(1, std::memory_order_release);
    }
  }

  std::vector<std::thread> workers_;
  // 32 bits: the size a futex waits on.
  alignas(64) std::atomic<unsigned> job_{0};
  alignas(64) std::atomic<int> next_{0};
  alignas(64) std::atomic<int> done_{0};
  alignas(64) std::atomic<int> inside_{0};
  alignas(64) std::atomic<int> sleepers_{0};
  std::atomic<bool> stop_{false};
  // Written by the caller only, before the job word is set.
  alignas(64) unsigned number_ = 0;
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

int thread_count() {
  if (requested > 0) return requested;
  return study_threads > 0 ? study_threads : usable_cpu_count();
}

void follow_cpu_mask(long terms, int cells) {
  std::vector<int> now = ::usable_cpus();
  if (!usable.empty() && now != usable) pool.reset();  // workers made for the old mask
  usable = std::move(now);
  const int cpus = static_cast<int>(usable.size());
  const int by_cells = cells / CELLS_PER_THREAD;
  study_threads = terms < SMALL_STUDY || by_cells <= 1 ? 1 : std::min(cpus, by_cells);
}

namespace {
bool mask_at_every_job = false;
}  // namespace

void follow_cpu_mask_at_every_job() { mask_at_every_job = true; }

void set_thread_count_for_testing(int count) { requested = count > 0 ? count : 0; }

void run_tasks(int count, void (*body)(void*, int), void* context) {
  if (count <= 0) return;
  if (mask_at_every_job && !inside_task) {
    std::vector<int> now = ::usable_cpus();
    if (now != usable) {
      pool.reset();  // workers made for the old mask
      usable = std::move(now);
    }
  }
  if (count == 1 || inside_task || thread_count() == 1) {
    for (int task = 0; task < count; ++task) body(context, task);
    return;
  }
  the_pool().run(count, body, context);
}

namespace {

// The links of a chain that have ended, on a cache line of its own.
struct alignas(64) LinksEnded {
  std::atomic<int> count{0};
};

struct Chains {
  int chains;
  void (*body)(void*, int, int);
  void* context;
  std::unique_ptr<LinksEnded[]> ended;
};

// Task t is link t / chains of chain t % chains. The tasks are taken in
// order, so the link before has been taken (and is being run) by the time
// this one is: the wait always ends.
void run_link(void* context, int task) {
  const Chains& c = *static_cast<const Chains*>(context);
  const int chain = task % c.chains, link = task / c.chains;
  std::atomic<int>& ended = c.ended[chain].count;
  for (int turn = 0; ended.load(std::memory_order_acquire) < link; ++turn) wait_turn(turn);
  c.body(c.context, chain, link);
  ended.store(link + 1, std::memory_order_release);
}

}  // namespace

void run_chains(int chains, int links, void (*body)(void*, int, int), void* context, void (*meanwhile)(void*),
                void* meanwhile_context) {
  if (chains <= 0 || links <= 0) {
    if (meanwhile) meanwhile(meanwhile_context);
    return;
  }
  Chains c{chains, body, context, std::make_unique<LinksEnded[]>(static_cast<size_t>(chains))};
  if (!meanwhile) return run_tasks(chains * links, run_link, &c);
  BackgroundTasks tasks(chains * links, run_link, &c);
  meanwhile(meanwhile_context);
  tasks.finish();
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
  // Called from inside a task, the chunks all run on this thread.
  helpers_ = inside_task ? 0 : thread_count() - 1;
  workers_.emplace(helpers_, &OrderedChunks::take_chunks, this);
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

// The caller lends a hand only while more chunks wait to be begun than the
// workers can take at once: near the end the workers finish the chunks
// without it, and it is free to use each one as it comes (a score update
// replays its cells' console calls meanwhile, so little of that is left
// once the last chunk is done).
void OrderedChunks::wait(int ch) {
  for (int turn = 0; state_[ch].load(std::memory_order_acquire) == WAITING; ++turn) {
    if (next_.load(std::memory_order_relaxed) + helpers_ < count_) {
      const int next = next_.fetch_add(1, std::memory_order_relaxed);
      if (next < count_) {
        work_chunk(next);
        continue;
      }
    }
    wait_turn(turn);
  }
}

bool OrderedChunks::worked(int ch) const { return state_[ch].load(std::memory_order_acquire) == WORKED; }

void OrderedChunks::stop() { stopped_.store(true, std::memory_order_relaxed); }

void OrderedChunks::finish() {
  stop();
  if (workers_) workers_->finish();
}

}  // namespace fit
