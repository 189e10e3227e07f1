#include "core/Child.h"

#include <cstdio>
#include <optional>
#include <stdexcept>
#include <vector>

#include "core/AddressList.h"
#include "core/Config.h"
#include "core/Log.h"
#include "core/Parent.h"
#include "core/Paths.h"
#include "core/TlsSettings.h"
#include "platform/Clock.h"
#include "platform/Files.h"
#include "platform/Net.h"
#include "platform/Process.h"

namespace core {
namespace {

constexpr uint32_t kServerStartPauseMs = 500;
constexpr uint32_t kSettlePauseMs = 1000;
constexpr uint32_t kStopPollMs = 5000;
constexpr uint32_t kServerStopWaitMs = 5000;
constexpr int kLowestPriority = 19;
constexpr const char* kChildRunningText = "another child process of this directory is still running";

void AddHostAddresses() {
  auto addresses = platform::ResolveHost(platform::HostName());
  if (addresses.empty()) {
    WriteLog(kHostNotFoundText);
  } else {
    bool smtpWasEmpty = SMTPListenList.Count() == 0;
    bool pop3WasEmpty = POP3ListenList.Count() == 0;
    for (const auto& address : addresses) {
      platform::SocketAddress entry;
      entry.address = address;
      if (smtpWasEmpty) SMTPListenList.Add(entry);
      if (pop3WasEmpty) POP3ListenList.Add(entry);
      LocalAddressList.Add(entry);
    }
  }
  LocalAddressList.Add(platform::MakeAddress(127, 0, 0, 1));
}

void WaitForServer(ServerThreadSlot* slot) {
  if (slot) slot->WaitEnded(kServerStopWaitMs);
}

}  // namespace

void ChildSetUp(const std::string& programPath, uint32_t mailCaps) {
  platform::RaiseOpenFileLimit();
  const std::string programDir = programPath.substr(0, programPath.find_last_of('/') + 1);
  // Held until the process ends: the next parent of this directory waits for
  // a child that holds it.
  static std::optional<platform::FileLock> pidLock;
  pidLock = platform::FileLock::TryExclusive(programDir + kChildPidFileName);
  if (!pidLock) throw std::runtime_error(kChildRunningText);
  pidLock->Write(std::to_string(platform::CurrentPid()) + "\n");
  SetProgramDir(programDir);
  // Lines about invalid values are kept until the log is open, so that a
  // mistake in the file is never silently dropped.
  std::vector<std::string> configLines;
  SetActiveConfig(std::make_unique<TConfig>(
      ConfigFileName(programPath), ProgramDir(), mailCaps,
      [&](const std::string& line) { configLines.push_back(line); }));
  if (!ActiveConfig()->LogDirectory().empty()) OpenLog(ActiveConfig()->LogDirectory());
  for (const std::string& line : configLines) WriteLog(line);
  // A certificate that cannot be used stops the start: serving without the
  // TLS the operator configured would be worse than not serving.
  if (std::string error = LoadTls(); !error.empty()) {
    WriteLog(LogTimestamp() + " " + error);
    FlushLog();
    throw std::runtime_error(error);
  }
  AddHostAddresses();
}

void ReportChildFailure(const std::string& text) {
  WriteLog(LogTimestamp() + " " + text);
  FlushLog();
  std::fprintf(stderr, "Kest child: %s\n", text.c_str());
}

int ChildMain(StopFlag& stopFlag, const ChildServers& servers) {
  int parentPid = platform::ParentPid();
  // Taken before the servers start, so a stop raised while they start is
  // seen at once. Without it (the name held by a leftover process) the flag
  // is still looked at every kStopPollMs.
  std::optional<platform::NamedEvent> stopSignal = platform::NamedEvent::Create(kStopSignalName);
  if (servers.startSMTP) {
    servers.startSMTP();
    platform::SleepMs(kServerStartPauseMs);
  }
  if (servers.startPOP3) {
    servers.startPOP3();
    platform::SleepMs(kServerStartPauseMs);
  }
  if (servers.startIMAP) servers.startIMAP();
  if (servers.startWebAdmin) servers.startWebAdmin();
  if (servers.startMailThread) {
    servers.startMailThread();
    platform::SleepMs(kServerStartPauseMs);
  }
  platform::LowerThreadPriority(kLowestPriority);
  platform::SleepMs(kSettlePauseMs);
  WriteLog(LogTimestamp() + " " + kChildInitializedText);
  FlushLog();

  // A child whose parent has gone (killed without a chance to raise the
  // flag) stops as well: nobody would ever stop it otherwise.
  while (stopFlag.Get() == 0 && platform::ProcessExists(parentPid)) {
    if (stopSignal) {
      stopSignal->Wait(kStopPollMs);
    } else {
      platform::SleepMs(kStopPollMs);
    }
  }

  StopEvent().Set();
  WaitForServer(servers.smtp);
  WaitForServer(servers.pop3);
  WaitForServer(servers.imap);
  WaitForServer(servers.webAdmin);
  WaitForServer(servers.mailThread);
  WriteLog(LogTimestamp() + " " + kChildShutdownText);
  CloseLog();
  return 0;
}

}  // namespace core
