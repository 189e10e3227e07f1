#include "core/Parent.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>

#include "core/ServiceControl.h"
#include "platform/Clock.h"
#include "platform/Files.h"
#include "platform/Process.h"

namespace core {
namespace {

constexpr uint32_t kDateCheckPeriodMs = 60000;
constexpr uint32_t kRestartPauseMs = 100;
constexpr uint32_t kFirstRespawnDelayMs = 5000;
constexpr uint32_t kLongestRespawnDelayMs = 60000;
constexpr uint32_t kHealthyRunMs = 60000;
// A child that has not ended this long after being told to stop is killed:
// its server threads have had three times their 5 s wind-down and more.
constexpr int kChildStopWaitMs = 30000;
constexpr uint32_t kLeftoverPollMs = 100;

constexpr const char* kAlreadyRunningText = "Kest is already running from %s (pid %d).\n";
constexpr const char* kPidFileText = "Kest: cannot lock the pid file %s.\n";
constexpr const char* kLeftoverChildText =
    "Kest: waiting for the child process %d of an earlier start to end.\n";
constexpr const char* kLeftoverKilledText =
    "Kest: the child process %d of an earlier start did not end; ending it.\n";

// Tests shorten the once-a-minute date check with KEST_DATE_CHECK_MS.
uint32_t DateCheckPeriod() {
  const char* value = std::getenv("KEST_DATE_CHECK_MS");
  long ms = value ? std::strtol(value, nullptr, 10) : 0;
  return ms > 0 ? static_cast<uint32_t>(ms) : kDateCheckPeriodMs;
}

struct Date {
  int year = 0, month = 0, day = 0;
  bool operator==(const Date&) const = default;
};

Date Today() {
  platform::LocalTime t = platform::LocalNow();
  return {t.year, t.month, t.day};
}

class Supervisor {
 public:
  Supervisor(std::string programPath, StopFlag& stopFlag)
      : programPath_(std::move(programPath)), stopFlag_(stopFlag), signals_(DateCheckPeriod()) {}

  int Run();

 private:
  void LaunchChild();
  void RestartChild();
  void StopChild(int timeoutMs);
  void ChildEnded();
  uint32_t WaitLimit() const;

  std::string programPath_;
  StopFlag& stopFlag_;
  platform::ParentSignals signals_;
  std::optional<platform::ChildProcess> child_;
  Date childStartDate_;
  uint32_t childStartTick_ = 0;
  uint32_t respawnDelayMs_ = kFirstRespawnDelayMs;
  std::optional<uint32_t> respawnAt_;
};

void Supervisor::LaunchChild() {
  childStartDate_ = Today();
  childStartTick_ = platform::TickCount();
  respawnAt_.reset();
  child_ = platform::ChildProcess::Spawn(programPath_, {programPath_, kChildArgument});
  if (!child_) std::fprintf(stderr, "Kest: could not start the child process.\n");
}

void Supervisor::StopChild(int timeoutMs) {
  stopFlag_.Set(1);
  if (child_ && !child_->Wait(timeoutMs)) {
    std::fprintf(stderr, "Kest: the child process did not stop in time; ending it.\n");
    child_->Kill();
    child_->Wait(-1);
  }
  child_.reset();
}

void Supervisor::RestartChild() {
  signals_.StopTimer();
  StopChild(kChildStopWaitMs);
  platform::SleepMs(kRestartPauseMs);
  stopFlag_.Set(0);
  LaunchChild();
  signals_.StartTimer(DateCheckPeriod());
}

// A child that ended without being asked (a crash, or a configuration file
// that cannot be read) is started again after a pause that grows from 5 s to
// 60 s, so that one bad start does not leave the server down until midnight
// and a child that cannot start does not make the parent spin.
void Supervisor::ChildEnded() {
  if (!child_ || !child_->Ended()) return;
  int code = child_->ExitCode();
  child_.reset();
  if (stopFlag_.Get() != 0) return;  // asked to stop
  if (platform::TickCount() - childStartTick_ >= kHealthyRunMs) respawnDelayMs_ = kFirstRespawnDelayMs;
  std::fprintf(stderr, "Kest: the child process ended unexpectedly (status %d); starting a new one in %u s.\n",
               code, respawnDelayMs_ / 1000);
  respawnAt_ = platform::TickCount() + respawnDelayMs_;
  respawnDelayMs_ = std::min(respawnDelayMs_ * 2, kLongestRespawnDelayMs);
}

uint32_t Supervisor::WaitLimit() const {
  if (!respawnAt_) return 1000;
  int32_t left = static_cast<int32_t>(*respawnAt_ - platform::TickCount());
  return left <= 0 ? 0 : std::min<uint32_t>(static_cast<uint32_t>(left), 1000);
}

int Supervisor::Run() {
  LaunchChild();
  for (;;) {
    switch (signals_.Wait(WaitLimit())) {
      case platform::ParentSignals::Kind::Restart:
        RestartChild();
        break;
      case platform::ParentSignals::Kind::Quit:
        StopChild(kChildStopWaitMs);
        return 0;
      case platform::ParentSignals::Kind::ServiceStop: {
        uint8_t flag = stopFlag_.Get();
        HandleServiceControl(kServiceStop, flag);
        stopFlag_.Set(flag);
        break;
      }
      case platform::ParentSignals::Kind::ChildEnded:
        ChildEnded();
        break;
      case platform::ParentSignals::Kind::Timer:
        if (Today() != childStartDate_) RestartChild();
        break;
      case platform::ParentSignals::Kind::None:
        break;
    }
    if (child_ && child_->Ended()) ChildEnded();
    if (respawnAt_ && static_cast<int32_t>(*respawnAt_ - platform::TickCount()) <= 0) LaunchChild();
  }
}

std::string PidFilePath(const std::string& programDir) { return programDir + kPidFileName; }

bool WaitUntilReleased(const std::string& path, int timeoutMs) {
  for (int waited = 0; platform::FileLock::IsHeld(path); waited += kLeftoverPollMs) {
    if (waited >= timeoutMs) return false;
    platform::SleepMs(kLeftoverPollMs);
  }
  return true;
}

// A child of an earlier parent of this directory (one that was killed, or
// a quick restart) may still hold the listening ports; a new child would
// never get them. It stops once it sees the flag raised (or its parent
// gone); one that does not is ended.
void EndLeftoverChild(const std::string& programDir, StopFlag& stopFlag) {
  const std::string path = programDir + kChildPidFileName;
  const int pid = ReadLockedPid(programDir, kChildPidFileName);
  if (pid == 0) return;
  std::fprintf(stderr, kLeftoverChildText, pid);
  stopFlag.Set(1);
  if (WaitUntilReleased(path, kChildStopWaitMs)) return;
  std::fprintf(stderr, kLeftoverKilledText, pid);
  platform::SendSignal(pid, platform::Signal::Kill);
  WaitUntilReleased(path, kChildStopWaitMs);
}

}  // namespace

int ReadLockedPid(const std::string& programDir, const char* fileName) {
  const std::string path = programDir + fileName;
  if (!platform::FileLock::IsHeld(path)) return 0;
  std::ifstream in(path);
  int pid = 0;
  return (in >> pid) && pid > 0 ? pid : 0;
}

// The pid file stays locked for the parent's lifetime; the stop flag is
// cleared only once this parent knows it is the only one of its directory.
int ParentMain(const std::string& programPath, StopFlag& stopFlag) {
  std::string programDir = programPath.substr(0, programPath.find_last_of('/') + 1);
  auto pidLock = platform::FileLock::TryExclusive(PidFilePath(programDir));
  if (!pidLock) {
    if (int running = ReadParentPid(programDir)) {
      std::fprintf(stderr, kAlreadyRunningText, programDir.c_str(), running);
    } else {
      std::fprintf(stderr, kPidFileText, PidFilePath(programDir).c_str());
    }
    return 1;
  }
  pidLock->Write(std::to_string(platform::CurrentPid()) + "\n");
  EndLeftoverChild(programDir, stopFlag);
  stopFlag.Set(0);
  int status = Supervisor(programPath, stopFlag).Run();
  platform::RemoveFile(PidFilePath(programDir));
  StopFlag::Unlink();
  return status;
}

}  // namespace core
