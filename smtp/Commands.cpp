// The SMTP conversation: one reply line per command, the envelope of one
// message, and the relay rules that decide where each recipient goes.
#include "core/Config.h"
#include "core/Log.h"
#include "core/MailStore.h"
#include "core/TextUtil.h"
#include "smtp/Phrases.h"
#include "smtp/SmtpServer.h"

namespace smtp {
namespace {

constexpr const char* kBadSequence = "503 Bad sequence of commands: ";
constexpr const char* kMailFromMissing = "Mail From missing or invalid. ";
constexpr const char* kRcptMissing = "RCPT missing or invalid.";
constexpr const char* kNullSenderAccepted = "250 Null Sender accepted.";
constexpr const char* kTooManyRcpts = "552 Too many RCPTS";
constexpr const char* kRelaying = "Out: Relaying to destination.";
constexpr const char* kRelayMark = "[Relay]";
constexpr const char* kOk = "250 OK";
constexpr const char* kInsecure = "252 Insecure command";
constexpr const char* kTooManyErrors = "Too many Errors... Disconnecting";
constexpr int32_t kMaxUnrecognized = 3;

void Checkpoint(const char* name) { SMTPCheckpoint = name; }

void LogInput(const TConnectionRecord& c, const std::string& text) {
  core::WriteLog(SMTPLogPrefix(c) + "Inp: " + text);
}

void AddRecipient(TConnectionRecord& c, const std::string& address, bool local) {
  c.recipients.push_back({address, local});
}

bool DomainHasRelayTo(const std::string& domain) {
  int32_t index = DomainNameToIndex(domain.c_str());
  return index >= 0 && !core::GetDomainRelayTo(index).empty();
}

void CommandData(TConnectionRecord& c) {
  // A missing sender refuses DATA as well: the null sender, an address
  // without angle brackets, or no MAIL at all.
  if (c.sender.empty() || c.recipients.empty() || c.state != csReady) {
    std::string reply = kBadSequence;
    if (c.sender.empty())
      reply += kMailFromMissing;
    else if (c.recipients.empty())
      reply += kRcptMissing;
    else
      reply.erase(reply.size() - 2);
    Reply(c, reply);
    return;
  }
  StartMessageData(c);
}

void CommandHelo(TConnectionRecord& c, const std::string& word, const std::string& argument) {
  if (c.heloName.empty()) c.heloName = core::Truncated(argument, kMaxHeloName);
  LogInput(c, word + " " + argument);
  Reply(c, "250 " + PickPhrase(GreetingPhrases, argument));
  c.state = csReady;
}

void CommandMail(TConnectionRecord& c, const std::string& argument) {
  std::string address = ExtractAddress(argument);
  c.recipients.clear();
  if (address.empty()) {
    c.sender.clear();
    LogInput(c, "MAIL FROM:<>");
    Reply(c, kNullSenderAccepted);
    return;
  }
  c.sender = core::Truncated(address, kMaxSender);
  LogInput(c, "MAIL FROM:<" + address + ">");
  Reply(c, "250 " + PickPhrase(SenderPhrases, "MAIL"));
}

void CommandRcpt(TConnectionRecord& c, const std::string& argument) {
  std::string address = ExtractAddress(argument);
  size_t colon = address.find(':');
  if (colon != std::string::npos) address.erase(0, colon + 1);  // drop a source route

  if (static_cast<int64_t>(RecipientCount(c)) > core::Settings.smtpMaxRcpt) {
    Reply(c, kTooManyRcpts);
    return;
  }
  if (address.empty()) {
    LogInput(c, "RCPT " + argument);
    Reply(c, "501 " + PickPhrase(SyntaxPhrases, "RCPT"));
    return;
  }
  LogInput(c, "RCPT TO:<" + address + ">");

  bool senderLocal = DomainNameToIndex(core::DomainOf(c.sender).c_str()) >= 0;
  bool recipientLocal = DomainNameToIndex(core::DomainOf(address).c_str()) >= 0;
  bool authorised = IsAuthIP(c.sender.c_str(), c.peerIPv4.data(), 4) != 0;
  if (authorised) c.spamScore = 0;
  bool relayDomain = DomainHasRelayTo(core::DomainOf(address));

  if (core::LocalPartOf(address) == "*") {
    if (senderLocal && authorised && core::AllowMailToAll()) {
      AddRecipient(c, address, true);
      Reply(c, "250 " + PickPhrase(RecipientPhrases, address));
    } else {
      Reply(c, "550 " + PickPhrase(NoUserPhrases, address));
    }
    return;
  }
  // A sender address in a hosted domain is accepted only from an authorised
  // client, whatever the recipient.
  if (senderLocal && !authorised && !relayDomain) {
    Reply(c, "550 " + PickPhrase(NoRelayPhrases, address));
    return;
  }
  if (relayDomain) {
    core::WriteLog(SMTPLogPrefix(c) + kRelaying);
    AddRecipient(c, address, false);
    Reply(c, "250 " + PickPhrase(RecipientPhrases, address) + kRelayMark);
    return;
  }
  if (TestRCPT(address.c_str()) == 0) {
    AddRecipient(c, address, true);
    Reply(c, "250 " + PickPhrase(RecipientPhrases, address));
    return;
  }
  if (recipientLocal) {
    Reply(c, "550 " + PickPhrase(NoUserPhrases, address));
    return;
  }
  if (authorised) {
    AddRecipient(c, address, false);
    Reply(c, "250 " + PickPhrase(RecipientPhrases, address));
    return;
  }
  LogInput(c, "RCPT " + argument);
  Reply(c, "501 " + PickPhrase(NoUserPhrases, "RCPT"));
}

void CommandUnrecognized(TConnectionRecord& c, const std::string& command, const std::string& argument) {
  Checkpoint("E20");
  LogInput(c, command + " " + argument);
  Reply(c, "500 " + PickPhrase(UnrecognizedCommandPhrases, ""));
  Checkpoint("E20F");
  if (++c.errorCount > kMaxUnrecognized) {
    c.socket.ShutdownBoth();
    c.socket.Close();
    c.input.clear();
    c.state = csClosing;
    c.removed = true;
    Checkpoint("E20I");
    core::WriteLog(SMTPLogPrefix(c) + kTooManyErrors);
  } else {
    Checkpoint("E20J");
  }
}

}  // namespace

std::string ExtractAddress(std::string_view argument) {
  size_t colon = argument.find(':');
  if (colon != std::string_view::npos) argument.remove_prefix(colon + 1);
  size_t open = argument.find('<');
  if (open == std::string_view::npos) return {};
  argument.remove_prefix(open + 1);
  size_t close = argument.find('>');
  if (close == std::string_view::npos) return {};
  return std::string(argument.substr(0, close));
}

size_t RecipientCount(const TConnectionRecord& c) {
  return c.recipients.empty() ? 0 : c.recipients.size() - 1;
}

void ProcessSMTPCommand(TConnectionRecord& c, const std::string& command, const std::string& argument) {
  Checkpoint("E1");
  if (c.state == csData) {
    ProcessMessageData(c, argument);
    return;
  }
  Checkpoint("E10");
  if (command == "data") {
    CommandData(c);
  } else if (command == "helo" || command == "ehlo") {
    CommandHelo(c, core::UpperCase(command), argument);
    Checkpoint("E15");
  } else if (command == "mail") {
    CommandMail(c, argument);
  } else if (command == "rcpt") {
    CommandRcpt(c, argument);
  } else if (command == "rset") {
    LogInput(c, "RSET");
    Reply(c, kOk);
    c.sender.clear();
    c.recipients.clear();
  } else if (command == "noop") {
    LogInput(c, "NOOP");
    Reply(c, kOk);
    Checkpoint("E17");
  } else if (command == "quit") {
    LogInput(c, "QUIT");
    Reply(c, "221 " + PickPhrase(ClosingPhrases, ""));
    CloseConnection(c);
  } else if (command == "vrfy" || command == "expn") {
    LogInput(c, core::UpperCase(command));
    Reply(c, kInsecure);
  } else {
    CommandUnrecognized(c, command, argument);
  }
  Checkpoint("E21");
  if (c.socket.Valid()) core::FlushSendQueue(c);
}

}  // namespace smtp
