// Local submission: hands a message to the running server's queue thread,
// one hand-off per recipient, or over SMTP when it is too large for the
// hand-off area. Used by "kestctl send" and the sendmail entry point.
#pragma once

#include <string>
#include <vector>

namespace kestctl {

// Exit statuses of the sendmail convention.
inline constexpr int kExitTempFail = 75;

// Lines end in CR LF (bare LF is taken as a line end) and lines starting
// with "." are doubled: the hand-off's wire form.
std::string WireForm(const std::string& text);

// Sends wire to every recipient; prints what failed to stderr. 0, or an
// exit status.
int Submit(const std::string& sender, const std::vector<std::string>& recipients, const std::string& wire);

// Runs kestctl invoked as "sendmail".
int SendmailMain(int argc, char** argv);

}  // namespace kestctl
