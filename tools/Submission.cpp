#include "tools/Submission.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "core/Config.h"
#include "core/MailStore.h"
#include "core/TextUtil.h"
#include "core/WireForm.h"
#include "mailbox/MailBox.h"
#include "platform/Files.h"
#include "platform/Process.h"
#include "platform/Shared.h"
#include "queue/Maildrop.h"
#include "queue/QueueFiles.h"
#include "tools/Verbs.h"

namespace kestctl {
namespace {

constexpr char kServerProgram[] = "kest";

// The server's configuration, for the size limits and the host name; the
// defaults when it cannot be read (an account that may not read it).
void LoadConfig() {
  static bool loaded = false;
  if (loaded) return;
  loaded = true;
  std::string dir = platform::ExecutableDir();
  try {
    core::TConfig config(dir + core::ConfigFileName(dir + kServerProgram), dir, GetCaps(),
                         [](const std::string&) {});
  } catch (const std::exception&) {
  }
}

std::string ReadAll(std::FILE* in) {
  std::string text;
  char buffer[65536];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, in)) > 0;) text.append(buffer, n);
  return text;
}

// Whether this account may use the store (the server's account may; another
// one may not even read it, and then nothing is asked of it).
bool StoreAvailable() {
  static const bool available = [] {
    const char* configured = std::getenv("KEST_MAILBOX_DIR");
    std::string dir = configured && *configured ? configured : platform::ExecutableDir() + "MailBox";
    return platform::CanWriteDirectory(dir) && DomainCount() >= 0;
  }();
  return available;
}

// A bare name is a mailbox of the default domain (or of this host).
std::string Completed(const std::string& address) {
  if (address.find('@') != std::string::npos) return address;
  std::string domain = StoreAvailable() && DomainCount() > 0 ? core::DefaultDomainName() : std::string();
  return address + "@" + (domain.empty() ? core::Settings.serverHostName : domain);
}

// Checks what can be refused for good before the message is taken: the
// recipients' form and the size (the limit for mail that leaves, unless
// every recipient is of a hosted domain, as far as the store can say).
int Refusal(const std::vector<std::string>& recipients, size_t size) {
  bool leaves = false;
  for (const std::string& recipient : recipients) {
    if (std::string problem = queue::UnqueueableRecipient(recipient); !problem.empty()) {
      std::fprintf(stderr, "kestctl: %s: %s\n", recipient.c_str(), problem.c_str());
      return kExitNoUser;
    }
    if (!StoreAvailable() || !core::IsHostedDomain(core::DomainOf(recipient))) leaves = true;
  }
  int64_t limit = leaves ? core::Settings.maximumOutboundMessageSize : core::Settings.maximumInboundMessageSize;
  if (static_cast<int64_t>(size) > limit) {
    std::fprintf(stderr, "kestctl: the message is %zu bytes, more than the %lld this server takes%s\n", size,
                 static_cast<long long>(limit), leaves ? " for other domains" : "");
    return kExitDataError;
  }
  return kExitOk;
}

}  // namespace

std::string WireForm(const std::string& text) {
  std::string lines;
  lines.reserve(text.size() + text.size() / 32);
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) lines += '\r';
    lines += text[i];
  }
  return core::DotStuffed(lines);
}

int Submit(const std::string& sender, const std::vector<std::string>& given, const std::string& wire) {
  LoadConfig();
  std::vector<std::string> recipients;
  for (const std::string& r : given) recipients.push_back(Completed(r));
  if (int refused = Refusal(recipients, wire.size()); refused != kExitOk) return refused;
  std::string dir = platform::ExecutableDir() + queue::kDropDirectory;
  std::string error;
  if (!queue::WriteDrop(dir, sender, recipients, wire, error)) {
    std::fprintf(stderr, "kestctl: the message was not taken: %s (the server makes %s at its first start)\n",
                 error.c_str(), dir.c_str());
    return kExitTempFail;
  }
  // A running server takes it at once; one that is not running takes it
  // when it starts.
  platform::NamedEvent::Signal(queue::kDropEvent);
  return kExitOk;
}

namespace {

int Send(const Arguments& arguments) {
  std::string from;
  std::vector<std::string> to;
  std::string file = "-";
  for (size_t i = 0; i < arguments.size(); ++i) {
    std::string_view option = arguments[i];
    if ((option == "--from" || option == "--to") && i + 1 < arguments.size()) {
      std::string value(arguments[++i]);
      if (option == "--from")
        from = value;
      else
        to.push_back(value);
    } else if (!option.starts_with("--")) {
      file = std::string(option);
    } else {
      return kExitUsage;
    }
  }
  if (to.empty()) {
    std::fprintf(stderr, "usage: kestctl send --from ADDR --to ADDR [--to ADDR ...] [FILE|-]\n");
    return kExitUsage;
  }
  std::FILE* in = file == "-" ? stdin : std::fopen(file.c_str(), "rb");
  if (!in) {
    std::fprintf(stderr, "kestctl: cannot read %s\n", file.c_str());
    return kExitNoInput;
  }
  std::string text = ReadAll(in);
  if (in != stdin) std::fclose(in);
  return Submit(from, to, WireForm(text));
}

const VerbRegistration kSubmissionVerbs{
    {"", "send", "--from ADDR --to ADDR [--to ADDR ...] [FILE|-]", "hand a message to the server", Send},
};

}  // namespace
}  // namespace kestctl
