// The SMTP conversation: one reply line per command, the envelope of one
// message, and the relay rules that decide where each recipient goes.
#include <algorithm>

#include "core/Config.h"
#include "core/Log.h"
#include "core/MailStore.h"
#include "core/TextUtil.h"
#include "queue/QueueFiles.h"
#include "smtp/Phrases.h"
#include "smtp/SmtpServer.h"

namespace smtp {
namespace {

constexpr const char* kBadSequence = "503 Bad sequence of commands: ";
constexpr const char* kMailFromMissing = "Mail From missing or invalid. ";
constexpr const char* kRcptMissing = "RCPT missing or invalid.";
constexpr const char* kHeloMissing = "HELO or EHLO missing.";
constexpr const char* kNullSenderAccepted = "250 Null Sender accepted.";
constexpr const char* kTooManyRcpts = "552 Too many RCPTS";
// A recipient for another server that the queue cannot take, with the reason.
constexpr const char* kCannotQueue = "553 5.1.3 ";
constexpr const char* kRelaying = "Out: Relaying to destination.";
constexpr const char* kRelayMark = "[Relay]";
constexpr const char* kOk = "250 OK";
constexpr const char* kInsecure = "252 Insecure command";
constexpr const char* kTooManyErrors = "Too many Errors... Disconnecting";
constexpr int32_t kMaxUnrecognized = 3;

void LogInput(const TConnectionRecord& c, const std::string& text) {
  core::WriteLog(SMTPLogPrefix(c) + "Inp: " + text);
}

// Control bytes (NUL, CR, LF, TAB, DEL ...) in a name or address would end
// up in stored header lines and queue records: a lone LF there starts a
// header line of the client's choosing.
bool HasControlBytes(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char ch) {
    auto byte = static_cast<unsigned char>(ch);
    return byte < 0x20 || byte == 0x7F;
  });
}

void ReplySyntaxError(TConnectionRecord& c, const std::string& command) {
  Reply(c, "501 " + PickPhrase(SyntaxPhrases, command));
}

bool DomainHasRelayTo(const std::string& domain) {
  int32_t index = DomainNameToIndex(domain.c_str());
  return index >= 0 && !core::GetDomainRelayTo(index).empty();
}

using Handler = void (*)(SmtpThread&, TConnectionRecord&, const std::string& word, const std::string& argument);

void CommandData(SmtpThread& thread, TConnectionRecord& c, const std::string&, const std::string&) {
  // DATA needs a reverse-path: a sender, or the null sender of a delivery
  // notice. No MAIL at all, or an address without angle brackets, is none.
  bool noSender = c.sender.empty() && !c.nullSender;
  if (noSender || c.recipients.empty() || c.state != csReady) {
    std::string reply = kBadSequence;
    if (noSender)
      reply += kMailFromMissing;
    else if (c.recipients.empty())
      reply += kRcptMissing;
    else
      reply.erase(reply.size() - 2);
    Reply(c, reply);
    return;
  }
  StartMessageData(thread, c);
}

void CommandHelo(SmtpThread&, TConnectionRecord& c, const std::string& word, const std::string& argument) {
  std::string name = core::UpperCase(word);
  if (HasControlBytes(argument)) {
    ReplySyntaxError(c, name);
    return;
  }
  if (c.heloName.empty()) c.heloName = core::Truncated(argument, kMaxHeloName);
  c.extended = word == "ehlo";
  LogInput(c, name + " " + argument);
  if (word == "ehlo" && TlsOffered()) {
    Reply(c, "250-" + PickPhrase(GreetingPhrases, argument));
    ReplyEhloExtensions(c);
  } else {
    Reply(c, "250 " + PickPhrase(GreetingPhrases, argument));
  }
  c.state = csReady;
  SMTPCheckpoint.Pass("E15");
}

// A transaction needs the greeting first (RFC 5321 4.1.4), also the new
// one after STARTTLS.
void CommandMail(SmtpThread& thread, TConnectionRecord& c, const std::string&, const std::string& argument) {
  if (c.state == csConnected) {
    LogInput(c, "MAIL " + argument);
    Reply(c, std::string(kBadSequence) + kHeloMissing);
    return;
  }
  std::string address = ExtractAddress(argument);
  if (HasControlBytes(address)) {
    ReplySyntaxError(c, "MAIL");
    return;
  }
  if (!address.empty() && !SenderAllowed(c, address)) return;
  c.recipients.clear();
  c.spamScore = 0;  // each message is scored on its own
  c.mailGiven = true;
  if (MailAuthService* m = thread.MailAuth()) m->AtSender(c);
  if (address.empty()) {
    c.sender.clear();
    c.nullSender = IsNullReversePath(argument);
    LogInput(c, "MAIL FROM:<>");
    Reply(c, kNullSenderAccepted);
    return;
  }
  c.sender = core::Truncated(address, kMaxSender);
  c.nullSender = false;
  LogInput(c, "MAIL FROM:<" + address + ">");
  Reply(c, "250 " + PickPhrase(SenderPhrases, "MAIL"));
}

RecipientFacts FactsFor(const TConnectionRecord& c, const std::string& address) {
  RecipientFacts facts;
  facts.senderLocal = core::IsHostedDomain(core::DomainOf(c.sender));
  facts.recipientLocal = core::IsHostedDomain(core::DomainOf(address));
  facts.authorised = ClientAuthorised(c);
  facts.relayDomain = DomainHasRelayTo(core::DomainOf(address));
  facts.starAddress = core::LocalPartOf(address) == "*";
  facts.mailboxFound = !facts.starAddress && TestRCPT(address.c_str()) == 0;
  facts.mailToAll = core::AllowMailToAll();
  return facts;
}

void AcceptRecipient(TConnectionRecord& c, const std::string& address, bool local, const char* mark = "") {
  c.recipients.push_back({address, local});
  Reply(c, "250 " + PickPhrase(RecipientPhrases, address) + mark);
}

void CommandRcpt(SmtpThread& thread, TConnectionRecord& c, const std::string&, const std::string& argument) {
  if (!c.mailGiven) {
    LogInput(c, "RCPT " + argument);
    Reply(c, std::string(kBadSequence) + kMailFromMissing);
    return;
  }
  std::string address = ExtractAddress(argument);
  size_t colon = address.find(':');
  if (colon != std::string::npos) address.erase(0, colon + 1);  // drop a source route

  if (static_cast<int64_t>(RecipientCount(c)) > core::Settings.smtpMaxRcpt) {
    Reply(c, kTooManyRcpts);
    return;
  }
  if (address.empty() || HasControlBytes(address)) {
    LogInput(c, "RCPT " + argument);
    ReplySyntaxError(c, "RCPT");
    return;
  }
  // A peer that may not relay waits here for its block lists' answers.
  if (MailAuthService* m = thread.MailAuth(); m && !ClientAuthorised(c)) {
    if (m->AtRecipient(c, argument) != MailAuthService::RecipientStep::kGoOn) return;
  }
  LogInput(c, "RCPT TO:<" + address + ">");

  RecipientFacts facts = FactsFor(c, address);
  if (facts.authorised) c.spamScore = 0;
  RecipientDecision decision = DecideRecipient(facts);
  if (decision == RecipientDecision::kRelay || decision == RecipientDecision::kRemote) {
    // Refused now, with the reason, rather than failing at the end of DATA.
    if (std::string problem = queue::UnqueueableRecipient(address); !problem.empty()) {
      Reply(c, kCannotQueue + problem);
      return;
    }
  }
  switch (decision) {
    case RecipientDecision::kLocal:
      AcceptRecipient(c, facts.starAddress ? address : FullAddress(address), true);
      break;
    case RecipientDecision::kRelay:
      core::WriteLog(SMTPLogPrefix(c) + kRelaying);
      AcceptRecipient(c, address, false, kRelayMark);
      break;
    case RecipientDecision::kRemote:
      AcceptRecipient(c, address, false);
      break;
    case RecipientDecision::kNoRelay:
      Reply(c, "550 " + PickPhrase(NoRelayPhrases, address));
      break;
    case RecipientDecision::kNoUser:
      Reply(c, "550 " + PickPhrase(NoUserPhrases, address));
      break;
    case RecipientDecision::kForeign:
      LogInput(c, "RCPT " + argument);
      Reply(c, "501 " + PickPhrase(NoUserPhrases, "RCPT"));
      break;
  }
}

void CommandRset(SmtpThread&, TConnectionRecord& c, const std::string&, const std::string&) {
  LogInput(c, "RSET");
  Reply(c, kOk);
  c.sender.clear();
  c.nullSender = false;
  c.mailGiven = false;
  c.recipients.clear();
  c.spamScore = 0;
}

void CommandNoop(SmtpThread&, TConnectionRecord& c, const std::string&, const std::string&) {
  LogInput(c, "NOOP");
  Reply(c, kOk);
  SMTPCheckpoint.Pass("E17");
}

void CommandQuit(SmtpThread&, TConnectionRecord& c, const std::string&, const std::string&) {
  LogInput(c, "QUIT");
  Reply(c, "221 " + PickPhrase(ClosingPhrases, ""));
  CloseConnection(c);
}

void CommandInsecure(SmtpThread&, TConnectionRecord& c, const std::string& word, const std::string&) {
  LogInput(c, core::UpperCase(word));
  Reply(c, kInsecure);
}

void CommandUnrecognized(TConnectionRecord& c, const std::string& command, const std::string& argument) {
  SMTPCheckpoint.Pass("E20");
  LogInput(c, command + " " + argument);
  Reply(c, "500 " + PickPhrase(UnrecognizedCommandPhrases, ""));
  SMTPCheckpoint.Pass("E20F");
  if (++c.errorCount > kMaxUnrecognized) {
    core::FlushSendQueue(c);
    c.socket.ShutdownBoth();
    c.socket.Close();
    c.input.Clear();
    c.state = csClosing;
    c.removed = true;
    SMTPCheckpoint.Pass("E20I");
    core::WriteLog(SMTPLogPrefix(c) + kTooManyErrors);
  } else {
    SMTPCheckpoint.Pass("E20J");
  }
}

struct Command {
  const char* word;
  Handler run;
  bool needsCertificate = false;  // unknown while no certificate is configured
};
constexpr Command kCommands[] = {
    {"data", CommandData}, {"helo", CommandHelo}, {"ehlo", CommandHelo}, {"mail", CommandMail},
    {"rcpt", CommandRcpt}, {"rset", CommandRset}, {"noop", CommandNoop}, {"quit", CommandQuit},
    {"vrfy", CommandInsecure}, {"expn", CommandInsecure}, {"starttls", CommandStartTls, true},
    {"auth", CommandAuth, true},
};

}  // namespace

RecipientDecision DecideRecipient(const RecipientFacts& f) {
  if (f.starAddress)
    return f.senderLocal && f.authorised && f.mailToAll ? RecipientDecision::kLocal : RecipientDecision::kNoUser;
  // A sender address in a hosted domain is accepted only from an authorised
  // client, whatever the recipient.
  if (f.senderLocal && !f.authorised && !f.relayDomain) return RecipientDecision::kNoRelay;
  if (f.relayDomain) return RecipientDecision::kRelay;
  if (f.mailboxFound) return RecipientDecision::kLocal;
  if (f.recipientLocal) return RecipientDecision::kNoUser;
  if (f.authorised) return RecipientDecision::kRemote;
  return RecipientDecision::kForeign;
}

// A login authorises as the store's client check does, for the senders
// the login owns: a null sender (a delivery notice) is no one's, and
// reaches local mailboxes only.
bool ClientAuthorised(const TConnectionRecord& c) {
  return (!c.authUser.empty() && !c.sender.empty()) || IsAuthIP(c.sender.c_str(), c.peerIPv4.data(), 4) != 0;
}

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

bool IsNullReversePath(std::string_view argument) {
  size_t colon = argument.find(':');
  if (colon == std::string_view::npos) return false;
  argument.remove_prefix(colon + 1);
  size_t start = argument.find_first_not_of(' ');
  return start != std::string_view::npos && argument.substr(start, 2) == "<>";
}

// A bare mailbox name is one the store resolves in its default domain; the
// envelope keeps the full address, so delivery finds the same mailbox.
std::string FullAddress(const std::string& address) {
  if (address.find('@') != std::string::npos) return address;
  std::string domain = core::DefaultDomainName();
  return domain.empty() ? address : address + "@" + domain;
}

size_t RecipientCount(const TConnectionRecord& c) {
  return c.recipients.empty() ? 0 : c.recipients.size() - 1;
}

void ProcessSMTPCommand(SmtpThread& thread, TConnectionRecord& c, const std::string& command,
                        const std::string& argument) {
  SMTPCheckpoint.Pass("E1");
  SMTPCheckpoint.Pass("E10");
  const Command* found = std::find_if(std::begin(kCommands), std::end(kCommands),
                                      [&](const Command& k) {
                                        return command == k.word && (!k.needsCertificate || TlsOffered());
                                      });
  if (found != std::end(kCommands))
    found->run(thread, c, command, argument);
  else
    CommandUnrecognized(c, command, argument);
  SMTPCheckpoint.Pass("E21");
  if (c.socket.Valid()) core::FlushSendQueue(c);
}

}  // namespace smtp
