/*
 * Launches and reaps child processes, reports facts about the running executable and other
 * processes, and gives the parent a single blocking wait for its control signals and a periodic
 * timer. ChildProcess owns one pid: Wait reaps through waitpid and records the exit code, and the
 * destructor and move assignment kill and then reap a child that is still running. ParentSignals
 * blocks the control signals and reads them from a signalfd, polling that fd together with a
 * timerfd. The same list of signals is blocked in the parent and unblocked in each spawned child.
 */
#include "platform/Process.h"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <sys/timerfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <fstream>
#include <string>
#include <utility>

#include "platform/Internal.h"

extern char** environ;

namespace platform {
namespace {

constexpr int kParentSignals[] = {SIGHUP, SIGTERM, SIGINT, SIGUSR1, SIGCHLD};

std::string WithTrailingSlash(std::string path) {
  if (path.empty() || path.back() != '/') path += '/';
  return path;
}

sigset_t ParentSignalSet() {
  sigset_t set;
  sigemptyset(&set);
  for (int s : kParentSignals) sigaddset(&set, s);
  return set;
}

// Example: 1500 ms gives {1 s, 500000000 ns}.
timespec ToTimespec(uint32_t ms) { return timespec{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L}; }

int StatusToExitCode(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // A child killed by a signal is reported shell-style; SIGKILL (9) gives 137.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

std::string ExecutablePath() {
  char path[PATH_MAX];
  // readlink does not terminate the text, so the length it returns is used to build the string.
  ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return {};
  return std::string(path, static_cast<size_t>(n));
}

std::string ExecutableDir() {
  std::string path = ExecutablePath();
  size_t slash = path.rfind('/');
  // "/usr/bin/tool" gives "/usr/bin/"; a path without any slash falls back to "./".
  return slash == std::string::npos ? std::string("./") : path.substr(0, slash + 1);
}

std::string CurrentDir() {
  char path[PATH_MAX];
  if (::getcwd(path, sizeof path) == nullptr) return {};
  return WithTrailingSlash(path);
}

// ----------------------------------------------------------- ChildProcess

// The child starts with an empty signal mask and every signal at its default
// action: the parent blocks its control signals (ParentSignals), and a
// blocked mask would otherwise be inherited through exec.
std::optional<ChildProcess> ChildProcess::Spawn(const std::string& program, const std::vector<std::string>& args) {
  // argvText owns the strings, and the argv pointers point into it, so it must outlive the
  // posix_spawnp call.
  std::vector<std::string> argvText = args.empty() ? std::vector<std::string>{program} : args;
  std::vector<char*> argv;
  for (std::string& a : argvText) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawnattr_t attributes;
  if (posix_spawnattr_init(&attributes) != 0) return std::nullopt;
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  // posix_spawnp searches PATH for program and reports failure through its return value rather
  // than errno.
  int rc = ::posix_spawnp(&pid, program.c_str(), nullptr, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  if (rc != 0) {
    // Spawn copies the code into errno so callers can read it through LastSystemError as with
    // other calls.
    errno = rc;
    return std::nullopt;
  }
  return ChildProcess(pid);
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), ended_(other.ended_), exitCode_(other.exitCode_) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    // Before this object takes over another child, its own running child is killed and reaped so
    // that it does not stay a zombie.
    if (pid_ > 0 && !ended_) {
      Kill();
      Wait(-1);
    }
    pid_ = std::exchange(other.pid_, -1);
    ended_ = other.ended_;
    exitCode_ = other.exitCode_;
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0 && !ended_) {
    Kill();
    Wait(-1);
  }
}

// With pid -1, Wait returns true at once and Kill and the destructor do nothing.
void ChildProcess::Detach() { pid_ = -1; }

// True when the child has been reaped (or can no longer be: ECHILD).
static bool Reap(int pid, bool block, int& exitCode) {
  int status = 0;
  for (;;) {
    pid_t rc = ::waitpid(pid, &status, block ? 0 : WNOHANG);
    if (rc == pid) {
      exitCode = StatusToExitCode(status);
      return true;
    }
    if (rc == 0) return false;
    if (errno == EINTR) continue;
    // waitpid failed with something other than EINTR, so the pid cannot be waited for; it is
    // treated as ended with exit code -1.
    exitCode = -1;  // reaped elsewhere, or not our child
    return true;
  }
}

bool ChildProcess::Wait(int timeoutMs) {
  if (pid_ <= 0) return true;
  if (ended_) return true;
  if (timeoutMs < 0) {
    ended_ = Reap(pid_, true, exitCode_);
    return ended_;
  }
  // The non-blocking reap comes first, so a child that has already ended returns without opening a
  // pidfd.
  if ((ended_ = Reap(pid_, false, exitCode_))) return true;
  if (timeoutMs == 0) return false;
  // A pidfd becomes readable when the child ends; without one, poll waitpid.
  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0)));
  detail::Deadline deadline(static_cast<uint32_t>(timeoutMs));
  while (!deadline.Passed()) {
    if (pidfd.Valid()) {
      pollfd p{pidfd.Get(), POLLIN, 0};
      detail::PollUntil(&p, 1, deadline);
    } else {
      // Sleeps 1 to 10 ms between reap checks, never longer than the time left.
      timespec step = ToTimespec(std::min(10, std::max(1, deadline.PollTimeout())));
      ::nanosleep(&step, nullptr);
    }
    if ((ended_ = Reap(pid_, false, exitCode_))) return true;
  }
  return false;
}

void ChildProcess::Kill() {
  if (pid_ > 0 && !ended_) ::kill(pid_, SIGKILL);
}

namespace {

// A process that has ended but not yet been reaped by its parent still
// answers kill(pid, 0); its state letter in /proc says it is a zombie.
bool IsZombie(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  std::getline(stat, text);
  size_t close = text.rfind(')');
  // The command name in parentheses may itself contain ')', so the last one is used; the state
  // letter comes two characters after it.
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

}  // namespace

bool ProcessExists(int pid) {
  if (pid <= 0) return false;
  // EPERM means the process exists but belongs to someone else, so it still counts as existing.
  if (::kill(pid, 0) != 0 && errno != EPERM) return false;
  return !IsZombie(pid);
}

bool SendSignal(int pid, Signal signal) {
  int number = SIGKILL;
  switch (signal) {
    case Signal::Restart: number = SIGHUP; break;
    case Signal::Quit: number = SIGTERM; break;
    case Signal::ServiceStop: number = SIGUSR1; break;
    case Signal::Kill: number = SIGKILL; break;
  }
  return pid > 0 && ::kill(pid, number) == 0;
}

int CurrentPid() { return static_cast<int>(::getpid()); }

int ParentPid() { return static_cast<int>(::getppid()); }

void RaiseOpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

// ---------------------------------------------------------- ParentSignals

ParentSignals::ParentSignals(uint32_t timerPeriodMs) {
  sigset_t set = ParentSignalSet();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signals_.Reset(::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC));
  timer_.Reset(::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC));
  if (timerPeriodMs > 0) StartTimer(timerPeriodMs);
}

ParentSignals::~ParentSignals() = default;

void ParentSignals::StartTimer(uint32_t periodMs) {
  itimerspec period{};
  period.it_interval = ToTimespec(periodMs);
  period.it_value = ToTimespec(periodMs);
  ::timerfd_settime(timer_.Get(), 0, &period, nullptr);
}

void ParentSignals::StopTimer() {
  itimerspec period{};
  ::timerfd_settime(timer_.Get(), 0, &period, nullptr);
  uint64_t expiries;
  // The descriptor is non-blocking, so the loop ends as soon as no expiry is pending.
  while (::read(timer_.Get(), &expiries, sizeof expiries) > 0) {  // forget an expiry not yet taken
  }
}

ParentSignals::Kind ParentSignals::Wait(uint32_t timeoutMs) {
  detail::Deadline deadline(timeoutMs);
  pollfd fds[2] = {{signals_.Get(), POLLIN, 0}, {timer_.Get(), POLLIN, 0}};
  for (;;) {
    int n = detail::PollUntil(fds, 2, deadline);
    // A poll failure other than EINTR ends the wait as if it had timed out.
    if (n < 0) return Kind::None;
    if (fds[0].revents & POLLIN) {
      signalfd_siginfo info{};
      // One signal per read: the others stay queued for the next call.
      if (::read(signals_.Get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        switch (info.ssi_signo) {
          case SIGHUP: return Kind::Restart;
          case SIGTERM:
          case SIGINT: return Kind::Quit;
          case SIGUSR1: return Kind::ServiceStop;
          case SIGCHLD: return Kind::ChildEnded;
          default: break;
        }
      }
    }
    // A signal returned above leaves a pending timer expiry in place for the next call.
    if (fds[1].revents & POLLIN) {
      uint64_t expiries = 0;
      if (::read(timer_.Get(), &expiries, sizeof expiries) == static_cast<ssize_t>(sizeof expiries))
        return Kind::Timer;
    }
    // A signal not in the set, or a read that came back short, does not end the wait; polling
    // continues until the deadline.
    if (deadline.Passed()) return Kind::None;
  }
}

// On Linux a nice value set for a thread id applies to that thread only.
void LowerThreadPriority(int niceIncrement) {
  const id_t thread = static_cast<id_t>(::syscall(SYS_gettid));
  // errno is cleared first because -1 is a valid nice value, so only a changed errno marks a real
  // failure.
  errno = 0;
  int current = ::getpriority(PRIO_PROCESS, thread);
  if (current == -1 && errno != 0) return;
  ::setpriority(PRIO_PROCESS, thread, std::min(19, current + niceIncrement));
}

int ThreadNiceValue() {
  return ::getpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)));
}

}  // namespace platform
