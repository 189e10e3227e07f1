// kestctl verbs that control the running server through its parent process:
// the pid file beside the program, signals, and the shared stop flag.
#include <cstdio>

#include "core/Parent.h"
#include "core/StopFlag.h"
#include "platform/Clock.h"
#include "platform/Process.h"
#include "tools/Verbs.h"

namespace kestctl {
namespace {

constexpr int kExitNotRunning = 3;
constexpr uint32_t kShutdownWaitMs = 45000;
constexpr uint32_t kPollMs = 100;

int RunningParent() {
  int pid = core::ReadParentPid(platform::ExecutableDir());
  if (pid == 0) std::fprintf(stderr, "kestctl: Kest is not running from %s\n", platform::ExecutableDir().c_str());
  return pid;
}

int Signal(platform::Signal signal, const char* done) {
  int pid = RunningParent();
  if (pid == 0) return kExitNotRunning;
  if (!platform::SendSignal(pid, signal)) {
    std::fprintf(stderr, "kestctl: cannot signal the Kest parent process %d\n", pid);
    return kExitFailure;
  }
  std::printf("%s (parent pid %d)\n", done, pid);
  return kExitOk;
}

int Status(const Arguments&) {
  int pid = RunningParent();
  if (pid == 0) return kExitNotRunning;
  auto flag = core::StopFlag::OpenExisting();
  if (flag && flag->Get() != 0) {
    std::printf("stopped: the parent (pid %d) runs, its child is told to stop\n", pid);
    return kExitNotRunning;
  }
  std::printf("running (parent pid %d)\n", pid);
  return kExitOk;
}

int Restart(const Arguments&) { return Signal(platform::Signal::Restart, "restart requested"); }
int Stop(const Arguments&) { return Signal(platform::Signal::ServiceStop, "stop requested"); }

int Shutdown(const Arguments&) {
  int pid = RunningParent();
  if (pid == 0) return kExitNotRunning;
  if (!platform::SendSignal(pid, platform::Signal::Quit)) {
    std::fprintf(stderr, "kestctl: cannot signal the Kest parent process %d\n", pid);
    return kExitFailure;
  }
  for (uint32_t waited = 0; platform::ProcessExists(pid); waited += kPollMs) {
    if (waited >= kShutdownWaitMs) {
      std::fprintf(stderr, "kestctl: Kest (pid %d) has not ended yet\n", pid);
      return kExitFailure;
    }
    platform::SleepMs(kPollMs);
  }
  std::printf("Kest has shut down\n");
  return kExitOk;
}

const VerbRegistration kProcessVerbs{
    {"", "status", "", "whether the server runs", Status},
    {"", "restart", "", "replace the child process (reads kest.cfg again)", Restart},
    {"", "stop", "", "service stop: the child ends, the parent stays", Stop},
    {"", "shutdown", "", "stop the child and the parent", Shutdown},
};

}  // namespace
}  // namespace kestctl
