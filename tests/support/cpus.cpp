/*
 * Claims a CPU for this process by trying a non-blocking exclusive lock per usable CPU, and keeps
 * the answer in a function-local static.
 */
#include "support/cpus.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/cpus.h"

namespace testing_support {

int own_cpu() {
  static const int cpu = [] {
    const std::vector<int> cpus = usable_cpus();
    // Starting at the process id spreads the processes out: id 1234 with 8 CPUs begins at index 2.
    const size_t first = static_cast<size_t>(getpid()) % cpus.size();
    for (size_t i = 0; i < cpus.size(); ++i) {
      const int candidate = cpus[(first + i) % cpus.size()];
      const std::string lock = "/tmp/qum-test-cpu-" + std::to_string(candidate) + ".lock";
      const int fd = open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
      if (fd < 0) continue;
      if (flock(fd, LOCK_EX | LOCK_NB) == 0) return candidate;  // held while the process lives
      close(fd);
    }
    return cpus[first];
  }();
  return cpu;
}

}  // namespace testing_support
