/*
 * Lists CPU numbers from the scheduler's affinity mask, or counts up from 0 when that yields none.
 */
#include "base/cpus.h"

#include <sched.h>

#include <thread>

std::vector<int> usable_cpus() {
  std::vector<int> cpus;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0)
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
      if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
  if (cpus.empty()) {
    // hardware_concurrency may return 0; CPU 0 is then listed alone.
    const unsigned n = std::thread::hardware_concurrency();
    for (unsigned cpu = 0; cpu < (n > 0 ? n : 1); ++cpu) cpus.push_back(static_cast<int>(cpu));
  }
  return cpus;
}
