// Reading a secret (a password) from standard input, without echo when it
// is a terminal.
#pragma once

#include <optional>
#include <string>

namespace platform {

bool StandardInputIsTerminal();

// One line from standard input without its line end; on a terminal the
// prompt goes to the terminal and what is typed is not shown. nullopt at
// the end of input.
std::optional<std::string> ReadSecretLine(const char* prompt);

}  // namespace platform
