// CPUs for tests that pin qum to one: each test process takes a CPU of its
// affinity mask that no other test process holds at the moment, so that
// tests run side by side (ctest -j) do not all pin their runs to the same
// CPU and slow each other down.
#pragma once

namespace testing_support {

// This process's CPU, taken on first use and held until the process ends
// (a lock on /tmp/qum-test-cpu-N.lock; other worktrees' tests take part
// too). When every usable CPU is held, one of them picked by the process id.
int own_cpu();

}  // namespace testing_support
