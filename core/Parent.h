// The parent process: keeps exactly one child alive, replaces it when the
// date changes or on request, and tells it to stop through the stop flag.
#pragma once

#include <string>

#include "core/StopFlag.h"

namespace core {

inline constexpr const char* kChildArgument = "/child_process";
inline constexpr const char* kPidFileName = "kest.pid";

// The pid file of a parent running from programDir; 0 when there is none.
int ReadParentPid(const std::string& programDir);

int ParentMain(const std::string& programPath, StopFlag& stopFlag);

}  // namespace core
