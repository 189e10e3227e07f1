// The child process: all mail work. It reads the configuration, opens the
// day's log, starts the server threads and runs until the parent raises the
// stop flag.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "core/ServerThreads.h"
#include "core/StopFlag.h"

namespace core {

// The server threads the child starts, in this order, and the slots it waits
// on at shutdown. A start left empty is skipped.
struct ChildServers {
  std::function<void()> startSMTP;
  std::function<void()> startPOP3;
  std::function<void()> startIMAP;
  std::function<void()> startWebAdmin;
  std::function<void()> startMailThread;
  ServerThreadSlot* smtp = nullptr;
  ServerThreadSlot* pop3 = nullptr;
  ServerThreadSlot* imap = nullptr;
  ServerThreadSlot* webAdmin = nullptr;
  // Waited for last, so that the queue thread saves its address cache
  // before the process ends.
  ServerThreadSlot* mailThread = nullptr;
};

// Set-up: the child's locked pid file, ProgramDir, the address lists, the
// configuration, the log and the host's addresses. Throws when the
// configuration file cannot be opened or another child of this directory
// still runs.
void ChildSetUp(const std::string& programPath, uint32_t mailCaps);

// A set-up failure after the log was opened: logged with a time stamp and
// written to standard error.
void ReportChildFailure(const std::string& text);

// Runs the child to its end; returns the process exit status.
int ChildMain(StopFlag& stopFlag, const ChildServers& servers);

inline constexpr const char* kChildInitializedText = "Child process initialized.";
inline constexpr const char* kChildShutdownText = "Child process shutdown.";
inline constexpr const char* kHostNotFoundText = "Host not found";

}  // namespace core
