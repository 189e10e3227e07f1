#include "tools/Submission.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <iterator>
#include <memory>
#include <optional>

#include "core/AddressList.h"
#include "core/Config.h"
#include "core/TextUtil.h"
#include "mailbox/MailBox.h"
#include "platform/Clock.h"
#include "platform/Files.h"
#include "platform/Net.h"
#include "platform/Process.h"
#include "platform/Shared.h"
#include "platform/Socket.h"
#include "queue/HandOff.h"
#include "tools/Verbs.h"

namespace kestctl {
namespace {

constexpr uint32_t kDoneWaitMs = 5000;
constexpr uint32_t kBusyWaitMs = 5000;
constexpr uint32_t kBusyPollMs = 20;
constexpr uint32_t kSmtpWaitMs = 10000;

// The server's configuration, for the SMTP listen address and the host name.
bool LoadConfig() {
  static bool loaded = false;
  if (loaded) return true;
  std::string dir = platform::ExecutableDir();
  try {
    core::TConfig config(dir + core::ConfigFileName(dir + "kest"), dir, GetCaps(), [](const std::string&) {});
  } catch (const std::exception&) {
    return false;
  }
  loaded = true;
  return true;
}

bool HandOff(const std::string& sender, const std::string& recipient, const std::string& wire) {
  auto area = platform::SharedMapping::OpenExisting(queue::kHandOffArea, queue::kHandOffAreaSize);
  if (!area) {
    std::fprintf(stderr, "kestctl: no Kest server runs here (no hand-off area)\n");
    return false;
  }
  // Owning the done event is what makes this the one hand-off under way.
  std::optional<platform::NamedEvent> done;
  for (uint32_t waited = 0; !(done = platform::NamedEvent::Create(queue::kHandOffDoneEvent)); waited += kBusyPollMs) {
    if (waited >= kBusyWaitMs) {
      std::fprintf(stderr, "kestctl: another hand-off does not end\n");
      return false;
    }
    platform::SleepMs(kBusyPollMs);
  }
  if (!queue::WriteHandOff(std::span<uint8_t>(area->Data(), area->Size()), sender, recipient, wire)) {
    std::fprintf(stderr, "kestctl: address too long for the hand-off: %s\n", recipient.c_str());
    return false;
  }
  if (!platform::NamedEvent::Signal(queue::kHandOffRequestEvent) || !done->Wait(kDoneWaitMs)) {
    std::fprintf(stderr, "kestctl: the Kest server did not answer within %u s\n", kDoneWaitMs / 1000);
    return false;
  }
  return true;
}

// A blocking SMTP client for the server's own listener.
class SmtpSession {
 public:
  bool Open(const platform::SocketAddress& to) {
    socket_ = platform::Socket::CreateTcp();
    return socket_.Valid() && socket_.Connect(to) && Expect(2);
  }
  bool Command(const std::string& line, int klass) { return Send(line + "\r\n") && Expect(klass); }
  bool Send(std::string_view bytes) {
    for (size_t at = 0; at < bytes.size();) {
      long n = socket_.Send(bytes.data() + at, bytes.size() - at);
      if (n > 0) {
        at += static_cast<size_t>(n);
      } else if (platform::LastSocketError() == platform::kConnectPending) {
        platform::SleepMs(1);
      } else {
        return false;
      }
    }
    return true;
  }
  // Reads a whole reply; true when its first digit is klass.
  bool Expect(int klass) {
    for (;;) {
      size_t end = held_.find("\r\n");
      if (end != std::string::npos) {
        std::string line = held_.substr(0, end);
        held_.erase(0, end + 2);
        if (line.size() >= 4 && line[3] == '-') continue;
        last_ = line;
        return !line.empty() && line[0] == '0' + klass;
      }
      if (!socket_.WaitReadable(kSmtpWaitMs)) return false;
      char buffer[4096];
      long n = socket_.Receive(buffer, sizeof buffer);
      if (n <= 0) return false;
      held_.append(buffer, static_cast<size_t>(n));
    }
  }
  const std::string& Last() const { return last_; }

 private:
  platform::Socket socket_;
  std::string held_;
  std::string last_;
};

bool OverSmtp(const std::string& sender, const std::vector<std::string>& recipients, const std::string& wire) {
  LoadConfig();
  platform::SocketAddress to = platform::MakeAddress(127, 0, 0, 1, 25);
  if (core::SMTPListenList.Count() > 0) {
    to = core::SMTPListenList.Items(0);
    if (to.portNetworkOrder == 0) to.SetPort(25);
    if (platform::IsZeroAddress(to.address)) to.address = {127, 0, 0, 1};
  }
  SmtpSession smtp;
  bool ok = smtp.Open(to) && smtp.Command("HELO " + core::Settings.serverHostName, 2) &&
            smtp.Command("MAIL FROM:<" + sender + ">", 2);
  for (const std::string& recipient : recipients) ok = ok && smtp.Command("RCPT TO:<" + recipient + ">", 2);
  ok = ok && smtp.Command("DATA", 3) && smtp.Send(wire) &&
       smtp.Command(wire.ends_with("\r\n") || wire.empty() ? "." : "\r\n.", 2);
  if (!ok) std::fprintf(stderr, "kestctl: SMTP submission to %s failed: %s\n", to.AddressText().c_str(),
                        smtp.Last().c_str());
  smtp.Command("QUIT", 2);
  return ok;
}

std::string ReadAll(std::FILE* in) {
  std::string text;
  char buffer[65536];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, in)) > 0;) text.append(buffer, n);
  return text;
}

}  // namespace

std::string WireForm(const std::string& text) {
  std::string lines;
  lines.reserve(text.size() + text.size() / 32);
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) lines += '\r';
    lines += text[i];
  }
  return queue::DotStuffed(lines);
}

int Submit(const std::string& sender, const std::vector<std::string>& recipients, const std::string& wire) {
  if (wire.size() > queue::kHandOffMaxMessage) return OverSmtp(sender, recipients, wire) ? kExitOk : kExitTempFail;
  for (const std::string& recipient : recipients)
    if (!HandOff(sender, recipient, wire)) return kExitTempFail;
  return kExitOk;
}

namespace {

int Send(const Arguments& arguments) {
  std::string from;
  std::vector<std::string> to;
  std::string file = "-";
  for (size_t i = 0; i < arguments.size(); ++i) {
    if ((arguments[i] == "--from" || arguments[i] == "--to") && i + 1 < arguments.size()) {
      (arguments[i] == "--from" ? from : to.emplace_back()) = std::string(arguments[++i]);
    } else if (!arguments[i].starts_with("--")) {
      file = std::string(arguments[i]);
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
    return kExitFailure;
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
