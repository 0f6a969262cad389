/*
 * Joins the monotonic clock's whole seconds and nanoseconds into one double.
 */
#include "base/clock.h"

#include <time.h>

double monotonic_seconds() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}
