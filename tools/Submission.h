// Local submission ("kestctl send" and the sendmail entry point): the
// message is written into the server's drop directory (queue/Maildrop.h),
// which any local account may write into, whether the server runs or not;
// the server takes it up at once when it runs, else when it starts.
// What can be refused for good is refused here, with sendmail's exit codes.
#pragma once

#include <string>
#include <vector>

namespace kestctl {

// Exit statuses of the sendmail convention (sysexits.h).
inline constexpr int kExitSendmailUsage = 64;  // EX_USAGE
inline constexpr int kExitDataError = 65;      // EX_DATAERR: too large
inline constexpr int kExitNoInput = 66;        // EX_NOINPUT
inline constexpr int kExitNoUser = 67;         // EX_NOUSER: an address no one can deliver to
inline constexpr int kExitTempFail = 75;       // EX_TEMPFAIL: not taken; try again later

// Lines end in CR LF (bare LF is taken as a line end) and lines starting
// with "." are doubled: the drop file's wire form.
std::string WireForm(const std::string& text);

// Hands wire to the server for every recipient (a bare name is completed
// with the default domain); prints why it could not to stderr. 0, or an
// exit status.
int Submit(const std::string& sender, const std::vector<std::string>& recipients, const std::string& wire);

// Runs kestctl invoked as "sendmail".
int SendmailMain(int argc, char** argv);

}  // namespace kestctl
