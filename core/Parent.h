// The parent process: keeps exactly one child alive, replaces it when the
// date changes or on request, and tells it to stop through the stop flag.
#pragma once

#include <string>

#include "core/StopFlag.h"

namespace core {

inline constexpr const char* kChildArgument = "/child_process";
inline constexpr const char* kPidFileName = "kest.pid";
// The child's pid file, locked by the child while it runs.
inline constexpr const char* kChildPidFileName = "kest.child.pid";

// The pid in a pid file of programDir that its process holds locked; 0 when
// nothing runs (a file left by a crash or a reboot is not trusted).
int ReadLockedPid(const std::string& programDir, const char* fileName);
inline int ReadParentPid(const std::string& programDir) {
  return ReadLockedPid(programDir, kPidFileName);
}

int ParentMain(const std::string& programPath, StopFlag& stopFlag);

}  // namespace core
