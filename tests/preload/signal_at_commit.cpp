// Preloaded into qum by a test (LD_PRELOAD): the first fsync, which a run
// makes when it finishes its first result file on the way to renaming them,
// is preceded by a real SIGTERM to the process. So the signal lands after
// the fit and the "Saved ..." lines, before the results take their names, as
// a user's Ctrl-C at the worst moment would.
#include <dlfcn.h>
#include <signal.h>
#include <unistd.h>

extern "C" int fsync(int fd) {
  static bool signalled = false;
  if (!signalled) {
    signalled = true;
    kill(getpid(), SIGTERM);
  }
  using Fsync = int (*)(int);
  static const Fsync real = reinterpret_cast<Fsync>(dlsym(RTLD_NEXT, "fsync"));
  return real ? real(fd) : 0;
}
