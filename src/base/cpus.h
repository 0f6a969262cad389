// The CPUs this process may run on.
#pragma once

#include <vector>

// The CPUs of the process's affinity mask (as taskset sets it), ascending;
// never empty (all the machine's CPUs when the mask cannot be read).
std::vector<int> usable_cpus();
