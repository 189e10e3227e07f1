/*
 * Keeps the program directory, always ending in "/" once set, and derives the queue directory from
 * it.
 */
#include "core/Paths.h"

namespace core {
namespace {
std::string programDir;
}

const std::string& ProgramDir() { return programDir; }

void SetProgramDir(std::string dir) {
  if (!dir.empty() && dir.back() != '/') dir += '/';
  programDir = std::move(dir);
}

std::string QueueDir() { return programDir + "Queue/"; }

}  // namespace core
