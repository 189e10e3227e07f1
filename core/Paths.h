// Where the running program keeps its files.
#pragma once

#include <string>

namespace core {

// Directory of the program file, with a trailing "/"; empty until set (the
// child's set-up sets it; the parent never does).
const std::string& ProgramDir();
void SetProgramDir(std::string dir);

// ProgramDir() + "Queue/".
std::string QueueDir();

}  // namespace core
