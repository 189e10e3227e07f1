// kestctl under the name "sendmail": the command line that cron, scripts
// and mail programs expect. Options such programs pass harmlessly are
// accepted and ignored.
#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/Config.h"
#include "core/TextUtil.h"
#include "mailbox/MailBox.h"
#include "platform/Process.h"
#include "tools/Submission.h"
#include "tools/Verbs.h"

namespace kestctl {
namespace {

// Options whose value may follow as the next argument.
bool TakesValue(char option) {
  // For these letters the value is either attached, as in "-fuser", or is the next argument. Every
  // other option is taken as a bare flag.
  switch (option) {
    case 'f': case 'F': case 'r': case 'N': case 'R': case 'V': case 'B': case 'O': case 'L': case 'X': case 'C':
      return true;
    default:
      return false;
  }
}

// Uses the password-database name of the real user id, then $USER, then "root".
std::string InvokingUser() {
  if (passwd* pw = ::getpwuid(::getuid())) return pw->pw_name;
  const char* user = std::getenv("USER");
  return user ? user : "root";
}

std::string HostName() {
  std::string dir = platform::ExecutableDir();
  // A configuration that cannot be read is ignored. The name then comes from whatever
  // core::Settings already holds.
  try {
    core::TConfig config(dir + core::ConfigFileName(dir + "kest"), dir, GetCaps(), [](const std::string&) {});
  } catch (const std::exception&) {
  }
  return core::Settings.serverHostName;
}

// The addresses of a header value: those in angle brackets, else the
// comma-separated words.
void AddAddresses(const std::string& value, std::vector<std::string>& out) {
  // Splits at commas outside double quotes. From each part it takes the text between the first '<'
  // and the last '>', or else the whole part, then trims it.
  size_t start = 0;
  bool quoted = false;
  for (size_t i = 0; i <= value.size(); ++i) {
    if (i < value.size() && value[i] == '"') quoted = !quoted;
    if (i < value.size() && (value[i] != ',' || quoted)) continue;
    std::string part = value.substr(start, i - start);
    start = i + 1;
    size_t open = part.find('<'), close = part.rfind('>');
    std::string address = open != std::string::npos && close != std::string::npos && close > open
                              ? part.substr(open + 1, close - open - 1)
                              : part;
    while (!address.empty() && (address.front() == ' ' || address.front() == '\t')) address.erase(0, 1);
    while (!address.empty() && (address.back() == ' ' || address.back() == '\t' || address.back() == '\r'))
      address.pop_back();
    // Keeps only words with an '@' and no space, so display names without brackets are dropped.
    if (address.find('@') != std::string::npos && address.find(' ') == std::string::npos) out.push_back(address);
  }
}

// Reads To, Cc and Bcc from the header (folded lines joined) and drops the
// Bcc lines from the message.
std::string TakeRecipients(const std::string& text, std::vector<std::string>& recipients) {
  // Works line by line and keeps each line's own ending.
  std::string out;
  size_t at = 0;
  bool inBcc = false, inRecipients = false;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    end = end == std::string::npos ? text.size() : end + 1;
    std::string line = text.substr(at, end - at);
    at = end;
    std::string bare = line;
    while (!bare.empty() && (bare.back() == '\n' || bare.back() == '\r')) bare.pop_back();
    // The first empty line ends the header. It and the whole body are appended unchanged.
    if (bare.empty()) {
      out += line + text.substr(at);
      return out;
    }
    // A continuation line belongs to the header before it. Its addresses count only under To, Cc
    // or Bcc, and inBcc, still set, drops it from the output.
    if (bare[0] == ' ' || bare[0] == '\t') {
      if (inRecipients) AddAddresses(bare, recipients);
    } else {
      std::string lower = core::LowerCase(bare);
      // Each new header line resets both flags, so a fold never carries over into the next header.
      inBcc = lower.starts_with("bcc:");
      inRecipients = false;
      for (const char* name : {"to:", "cc:", "bcc:"}) {
        if (!lower.starts_with(name)) continue;
        inRecipients = true;
        AddAddresses(bare.substr(std::strlen(name)), recipients);
      }
    }
    if (!inBcc) out += line;
  }
  return out;
}

}  // namespace

// Options are read until "--", a lone "-" or the first word without a leading '-'. Every argument
// after that is a recipient.
int SendmailMain(int argc, char** argv) {
  bool fromHeaders = false, dotEnds = true;
  std::string sender;
  std::vector<std::string> recipients;
  int i = 1;
  for (; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--") {
      ++i;
      break;
    }
    if (a.size() < 2 || a[0] != '-') break;
    if (a == "-t") fromHeaders = true;
    else if (a == "-i" || a == "-oi") dotEnds = false;
    else if (TakesValue(a[1])) {
      // A value option at the very end, with nothing after it, gets an empty value.
      std::string value = a.size() > 2 ? a.substr(2) : (i + 1 < argc ? argv[++i] : "");
      // Only -f and -r set the sender. The other value options consume their value and are
      // ignored.
      if (a[1] == 'f' || a[1] == 'r') sender = value;
    }
  }
  for (; i < argc; ++i) recipients.emplace_back(argv[i]);
  std::string text;
  char buffer[65536];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, stdin)) > 0;) text.append(buffer, n);
  // Example: "a\n.\nb" finds "\n.\n" at 1 and is cut to "a\n". Both patterns are tried, so a CRLF
  // dot line cuts as well, and a message that starts with a dot line becomes empty.
  if (dotEnds) {
    // Without -i a line of a single "." ends the message.
    for (const char* end : {"\n.\n", "\n.\r\n"}) {
      size_t at = text.find(end);
      if (at != std::string::npos) text.resize(at + 1);
    }
    if (text.starts_with(".\n") || text.starts_with(".\r\n")) text.clear();
  }
  // With -t, header recipients are added to the command-line ones and the Bcc lines are removed
  // from the text.
  if (fromHeaders) text = TakeRecipients(text, recipients);
  if (recipients.empty()) {
    std::fprintf(stderr, "sendmail: no recipients\n");
    return kExitSendmailUsage;
  }
  // A sender not given by -f or -r defaults to user@host, using the configured server host name.
  if (sender.empty()) sender = InvokingUser() + "@" + HostName();
  // WireForm puts a CR before each bare LF and dot-stuffs the text before submission.
  return Submit(sender, recipients, WireForm(text));
}

}  // namespace kestctl
