/*
 * Gathers wall and CPU times in global counters and prints them to stderr. PROF times the rest of
 * its enclosing block into one slot of a plain table, while the atomics can be added to from
 * several threads; dump prints both and zeroes them for the next round.
 */
#pragma once
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <time.h>
namespace prof {
inline double now_us() {
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now().time_since_epoch()).count();
}
inline double cpu_us() { timespec t; clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t); return t.tv_sec * 1e6 + t.tv_nsec / 1e3; }
inline std::atomic<long> task_cpu_ns{0};
inline std::atomic<long> chunk_ns{0}, chunk_cpu_ns{0}, chunks_worked{0};
struct Acc {
  const char* name;
  double total = 0;
  long n = 0;
  double extra = 0;
};
inline Acc accs[32];
inline int nacc = 0;
inline Acc& acc(int i, const char* name) {
  // The first name given to a slot stays. Using slot 5 first makes nacc 6, and dump skips the
  // unnamed slots below it.
  if (!accs[i].name) { accs[i].name = name; if (i >= nacc) nacc = i + 1; }
  return accs[i];
}
struct Scope {
  Acc& a; double t0;
  Scope(Acc& a_) : a(a_), t0(now_us()) {}
  ~Scope() { a.total += now_us() - t0; a.n++; }
};
inline std::atomic<long> task_ns{0};
inline void dump() {
  for (int i = 0; i < nacc; ++i)
    if (accs[i].name) std::fprintf(stderr, "%-24s %10.1f us  n=%ld  extra=%.1f\n", accs[i].name, accs[i].total, accs[i].n, accs[i].extra);
  std::fprintf(stderr, "task_ns sum %.1f us  cpu %.1f us\n", task_ns.load() / 1000.0, task_cpu_ns.load() / 1000.0);
  task_cpu_ns = 0;
  std::fprintf(stderr, "chunks %ld: wall %.1f us cpu %.1f us\n", chunks_worked.load(), chunk_ns.load() / 1000.0, chunk_cpu_ns.load() / 1000.0);
  chunk_ns = 0; chunk_cpu_ns = 0; chunks_worked = 0;
  // Names and nacc are kept, so slots stay labelled in the next round.
  for (int i = 0; i < nacc; ++i) accs[i].total = 0, accs[i].n = 0, accs[i].extra = 0;
  task_ns = 0;
}
}  // namespace prof
#define PROF(i, name) prof::Scope prof_scope_##i(prof::acc(i, name))
