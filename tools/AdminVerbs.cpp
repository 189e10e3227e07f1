// kestctl verbs for the web administration's own password, kept as a hash
// in a file beside the program: with one set, the pages ask for it; without
// one, the white list alone admits.
#include <cstdio>
#include <optional>
#include <string>

#include "core/Paths.h"
#include "platform/Process.h"
#include "platform/Terminal.h"
#include "tools/Verbs.h"
#include "webadmin/AdminLogin.h"

namespace kestctl {
namespace {

constexpr const char* kPrompt = "New administrator password: ";
constexpr const char* kPromptAgain = "The same again: ";

int Passwd(const Arguments& arguments);
int NoPasswd(const Arguments& arguments);

const Verb kPasswd{"admin", "passwd", "",
                   "set the web administration's password (read twice from the terminal, or once from standard input)",
                   Passwd};
const Verb kNoPasswd{"admin", "nopasswd", "", "remove it: the white list alone admits to the web administration",
                     NoPasswd};
const VerbRegistration kAdminVerbs{kPasswd, kNoPasswd};

// Points the core paths at the directory of the running executable, so the password file is the
// one beside kestctl's own program; both verbs call this before they read or change that file.
void UseProgramDir() { core::SetProgramDir(platform::ExecutableDir()); }

int Passwd(const Arguments& arguments) {
  // Any argument is a usage error, so the password can never come from the command line.
  if (!arguments.empty()) return UsageError(kPasswd);
  UseProgramDir();
  // A missing value, such as end of input before any line, stops here before anything is written.
  std::optional<std::string> password = platform::ReadSecretLine(kPrompt);
  if (!password) {
    std::fprintf(stderr, "kestctl: no password given\n");
    return kExitFailure;
  }
  // Only an interactive terminal is asked a second time; piped input is read once, so a script can
  // set the password with a single line.
  if (platform::StandardInputIsTerminal()) {
    std::optional<std::string> again = platform::ReadSecretLine(kPromptAgain);
    if (!again || *again != *password) {
      std::fprintf(stderr, "kestctl: the two passwords differ; nothing changed\n");
      return kExitFailure;
    }
  }
  std::string error;
  // Reached only once the input is settled; on failure the text that WriteAdminPassword put into
  // error is printed.
  if (!webadmin::WriteAdminPassword(*password, error)) {
    std::fprintf(stderr, "kestctl: %s; nothing changed\n", error.c_str());
    return kExitFailure;
  }
  std::printf("administrator password set (%s); the web administration asks for it, earlier sessions have ended\n",
              webadmin::AdminPasswordPath().c_str());
  return kExitOk;
}

int NoPasswd(const Arguments& arguments) {
  if (!arguments.empty()) return UsageError(kNoPasswd);
  UseProgramDir();
  // A false result is reported as a failure to remove; RemoveAdminPassword decides what counts as
  // one.
  if (!webadmin::RemoveAdminPassword()) {
    std::fprintf(stderr, "kestctl: cannot remove %s\n", webadmin::AdminPasswordPath().c_str());
    return kExitFailure;
  }
  std::printf("no administrator password: the white list alone admits to the web administration\n");
  return kExitOk;
}

}  // namespace
}  // namespace kestctl
