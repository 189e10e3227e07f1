// Processes, threads and the signals the parent reacts to.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/UniqueFd.h"

namespace platform {

// Full path of the running executable (/proc/self/exe).
std::string ExecutablePath();
// Its directory with a trailing "/".
std::string ExecutableDir();
// The current working directory with a trailing "/".
std::string CurrentDir();

// A launched child process; reaped (killed first if still running) when the
// object goes away unless Detach was called.
class ChildProcess {
 public:
  // Starts program with the arguments (argv[0] is the program), the same
  // environment and current directory. nullopt on failure.
  static std::optional<ChildProcess> Spawn(const std::string& program,
                                           const std::vector<std::string>& args);
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ~ChildProcess();

  int Pid() const { return pid_; }
  // Waits up to timeoutMs (negative = no limit). True once the child ended.
  bool Wait(int timeoutMs);
  bool Ended() { return Wait(0); }
  // Exit status (or 128 + signal) once ended.
  int ExitCode() const { return exitCode_; }
  void Kill();
  // Gives the child up: it is neither killed nor reaped by this object.
  void Detach();

 private:
  explicit ChildProcess(int pid) : pid_(pid) {}
  int pid_ = -1;
  bool ended_ = false;
  int exitCode_ = 0;
};

bool ProcessExists(int pid);
enum class Signal { Restart, Quit, ServiceStop, Kill };  // HUP, TERM, USR1, KILL
bool SendSignal(int pid, Signal signal);
int CurrentPid();
// The pid of the process that started this one.
int ParentPid();

// The parent's loop: waits for SIGHUP (restart), SIGTERM / SIGINT (quit),
// SIGUSR1 (service stop), SIGCHLD (a child ended) and a periodic timer.
// Creating it blocks those signals for the calling thread; create it before
// any other thread starts, so that every thread inherits the blocked mask.
// They stay blocked when it goes away, so that a late one cannot end the
// process by its default action. Children started by ChildProcess::Spawn
// begin with no signal blocked and default dispositions.
class ParentSignals {
 public:
  enum class Kind { None, Restart, Quit, ServiceStop, ChildEnded, Timer };
  explicit ParentSignals(uint32_t timerPeriodMs);
  ~ParentSignals();
  ParentSignals(const ParentSignals&) = delete;
  ParentSignals& operator=(const ParentSignals&) = delete;
  void StartTimer(uint32_t periodMs);
  void StopTimer();
  // Waits at most timeoutMs; Kind::None on time-out. One kind per call:
  // signals and timer expiries that arrived together come out in turn.
  Kind Wait(uint32_t timeoutMs);

 private:
  UniqueFd signals_;
  UniqueFd timer_;
};

// Raises this process's soft limit on open descriptors to its hard limit
// (a server holds one per connection).
void RaiseOpenFileLimit();

// Lowers the calling thread's scheduling priority by a nice increment
// (below normal: 5, lowest: 19); does nothing where that is refused.
void LowerThreadPriority(int niceIncrement);
// The calling thread's nice value.
int ThreadNiceValue();

}  // namespace platform
