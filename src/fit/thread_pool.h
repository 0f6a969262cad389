// The threads the fit works on: one pool of workers that, together with the
// calling thread, run the numbered tasks of a job. A job's tasks write
// disjoint results, so which thread runs which task never changes a value;
// the caller combines the results in a fixed order afterwards.
#pragma once

namespace fit {

// Threads a job runs on: the CPUs this process may use (so `taskset -c 0`
// gives one), at least 1.
int thread_count();

// For tests and benchmarks: run jobs on `count` threads; 0 goes back to the
// CPUs the process may use.
void set_thread_count_for_testing(int count);

// Runs body(context, task) for task = 0..count-1 and returns once all have
// run. Called from inside a task, the tasks run on the calling thread.
void run_tasks(int count, void (*body)(void*, int), void* context);

template <typename Body>
void for_each_task(int count, Body&& body) {
  run_tasks(
      count, [](void* context, int task) { (*static_cast<Body*>(context))(task); },
      const_cast<void*>(static_cast<const void*>(&body)));
}

}  // namespace fit
