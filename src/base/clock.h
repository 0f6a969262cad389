// The one clock of the program and its companions for times taken (how long
// a run, a fit or a sweep took): the monotonic clock, which nothing sets back.
#pragma once

// Seconds on the monotonic clock since some fixed moment.
double monotonic_seconds();
