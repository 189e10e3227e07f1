// The POP3 command processor: USER, PASS, STAT, LIST, RETR, DELE, NOOP,
// RSET, UIDL and QUIT over one mailbox of the store. Every reply is queued
// and flushed at once; RETR, DELE and UIDL are not logged one by one but
// summed up as message ranges at QUIT.
#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "core/Config.h"
#include "core/ErrorTexts.h"
#include "core/Log.h"
#include "core/SendQueue.h"
#include "core/TextUtil.h"
#include "platform/Clock.h"
#include "pop3/Pop3Server.h"

namespace pop3 {
namespace {

constexpr const char* kUserAccepted = "+OK User name accepted.\r\n";
constexpr const char* kUserOkLog = "Out: USER OK";
constexpr const char* kUserAlreadyLoggedIn = "-ERR Already Logged in.\r\n";
constexpr const char* kPassAlreadyLoggedIn = "-ERR Already logged in.\r\n";
constexpr const char* kAlreadyLoggedInLog = "Out: ERR Already logged in";
constexpr const char* kBadLogin = "-ERR Bad user name or password\r\n";
constexpr const char* kBadPasswordLog = "Out: -ERR Login failed: Bad password";
constexpr const char* kLoginFailedLog = "Out: -ERR Login failed ";
constexpr const char* kPassAccepted = "+OK pass accepted\r\n";
constexpr const char* kPassOkLog = "Out: +OK PASS";
constexpr const char* kStatNotLoggedIn = "-ERR Not logged in.\r\n";
constexpr const char* kStatNotLoggedInLog = "Out: Not Logged in";
constexpr const char* kNotLoggedIn = "-ERR Not logged in\r\n";
constexpr const char* kNotLoggedInLog = "ERR: Not logged in.";
constexpr const char* kNoSuchMessage = "-ERR No such message\r\n";
constexpr const char* kRetrFailedLog = "Out: -ERR No such message ";
constexpr const char* kListErrorLog = "Error at ";
constexpr const char* kCantDelete = "-ERR Can't DEL.\r\n";
constexpr const char* kOk = "+OK\r\n";
constexpr const char* kOkLog = "Out: +OK";
constexpr const char* kErrLog = "Out: -ERR";
constexpr const char* kNotSupported = "-ERR Command not supported.\r\n";
constexpr const char* kNotSupportedLog = "ERR: Not supported.";
constexpr const char* kDisconnectingAfterQuit = "Disconnecting (A)... ";

// A locked mailbox (another session of the same user) is retried for up to
// two seconds; the thread sleeps meanwhile.
constexpr int kLoginAttempts = 5;
constexpr uint32_t kLockRetryMs = 500;
// Messages are read whole up to the largest size the server accepts, and
// never cut below this.
constexpr int64_t kMinReadLimit = 10000000;
constexpr const char* kEndOfResponse = ".\r\n";
constexpr const char* kLineEnd = "\r\n";

void Checkpoint(const char* name) { POP3Checkpoint = name; }

void Log(const Pop3Connection& c, const std::string& text) { core::WriteLog(POP3LogPrefix(c) + text); }
void LogInput(const Pop3Connection& c, const std::string& text) { Log(c, "Inp: " + text); }
void Send(Pop3Connection& c, std::string_view reply) { core::QueueSendText(c.sendQueue, reply); }

int32_t MessageCount(const Pop3Connection& c) { return std::max(GetMessageCount(c.mailbox.Get()), 0); }

// ------------------------------------------------------------------ login

void CommandUser(Pop3Connection& c, const std::string&, const std::string& argument) {
  LogInput(c, "USER " + argument);
  if (c.state != kAuthorisation) {
    Send(c, kUserAlreadyLoggedIn);
    Log(c, kAlreadyLoggedInLog);
    return;
  }
  c.userName = core::Truncated(argument, kMaxUserName);
  Send(c, kUserAccepted);
  Log(c, kUserOkLog);
}

// OpenMailBox with the lock retries; a handle, or an invalid one with the
// store's error number.
core::OpenedMailBox OpenSessionMailBox(Pop3Connection& c) {
  for (int attempt = 1;; ++attempt) {
    core::OpenedMailBox opened = core::OpenMailBoxFor(c.userName, c.password.c_str(), c.peerIPv4.data(),
                                                      static_cast<int32_t>(c.peerIPv4.size()));
    if (opened.handle.Valid() || opened.error != kMailErrorLocked || attempt == kLoginAttempts) return opened;
    platform::SleepMs(kLockRetryMs);
  }
}

void CommandPass(Pop3Connection& c, const std::string&, const std::string& argument) {
  if (c.state != kAuthorisation) {
    Send(c, kPassAlreadyLoggedIn);
    Log(c, kAlreadyLoggedInLog);
    return;
  }
  c.password = core::Truncated(argument, kMaxPassword);
  LogInput(c, "PASS " + std::string(argument.size(), '*'));
  core::OpenedMailBox opened = OpenSessionMailBox(c);
  if (!opened.handle.Valid()) {
    Send(c, kBadLogin);
    Log(c, opened.error == kMailErrorBadPassword ? std::string(kBadPasswordLog)
                                                 : kLoginFailedLog + core::MailErrorText(opened.error));
    return;
  }
  c.mailbox.Attach(std::move(opened.handle));
  Send(c, kPassAccepted);
  c.state = kTransaction;
  Log(c, kPassOkLog);
}

// ------------------------------------------------------------ transaction

void CommandStat(Pop3Connection& c, const std::string&, const std::string&) {
  LogInput(c, "STAT");
  if (c.state != kTransaction) {
    Send(c, kStatNotLoggedIn);
    Log(c, kStatNotLoggedInLog);
    return;
  }
  std::string counts = std::to_string(GetMessageCount(c.mailbox.Get())) + " " +
                       std::to_string(GetMailBoxSize(c.mailbox.Get()));
  Send(c, "+OK " + counts + kLineEnd);
  Log(c, "Out: " + counts);
}

// LIST and UIDL: a number asks for one message and is answered on one line;
// no number (or one that is not a number) asks for all, answered as a
// listing, however many messages there are. Clients rely on these forms:
// one that reads a listing where it asked for one line, or the reverse,
// takes the following replies for the wrong commands.
bool RequestedMessage(const std::string& argument, int32_t& number) {
  return core::ParseInt32(argument, number);
}

void ListFailed(Pop3Connection& c, int64_t number) {
  Log(c, kListErrorLog + std::to_string(number));
  Send(c, kNoSuchMessage);
  Log(c, kErrLog);
}

// A failure anywhere, also at the last message, replaces the whole
// listing: a client must never take a partial listing for a full one.
void CommandList(Pop3Connection& c, const std::string&, const std::string& argument) {
  LogInput(c, "LIST " + argument);
  int32_t number = 0;
  int32_t size = 0;
  if (RequestedMessage(argument, number)) {
    if (GetMessageScanListing(c.mailbox.Get(), number, &size) == -1) return ListFailed(c, number);
    Send(c, "+OK " + std::to_string(number) + " " + std::to_string(size) + kLineEnd);
    Log(c, kOkLog);
    return;
  }
  GetMessageList(c.mailbox.Get());
  int32_t count = MessageCount(c);
  std::string reply = "+OK " + std::to_string(count) + " messages\r\n";
  for (int32_t k = 1; k <= count; ++k) {
    if (GetMessageScanListing(c.mailbox.Get(), k, &size) == -1) return ListFailed(c, k);
    reply += std::to_string(k) + " " + std::to_string(size) + kLineEnd;
  }
  reply += kEndOfResponse;
  Send(c, reply);
  Log(c, kOkLog);
}

void CommandUidl(Pop3Connection& c, const std::string&, const std::string& argument) {
  int32_t number = 0;
  if (RequestedMessage(argument, number)) {
    int32_t id = GetMessageID(c.mailbox.Get(), number);
    if (id < 0) return Send(c, kNoSuchMessage);
    Send(c, "+OK " + std::to_string(number) + " " + std::to_string(id) + kLineEnd);
    c.uidlRuns.Add(number);
    return;
  }
  int32_t count = MessageCount(c);
  std::string reply = "+OK " + std::to_string(count) + " messages\r\n";
  for (int32_t k = 1; k <= count; ++k) {
    int32_t id = GetMessageID(c.mailbox.Get(), k);
    if (id < 0) return Send(c, kNoSuchMessage);
    reply += std::to_string(k) + " " + std::to_string(id) + kLineEnd;
  }
  reply += kEndOfResponse;
  Send(c, reply);
  for (int32_t k = 1; k <= count; ++k) c.uidlRuns.Add(k);
}

// A message number the client may address: a number no larger than the
// message count (the store refuses numbers below 1).
bool MessageNumber(const Pop3Connection& c, const std::string& argument, int32_t& number) {
  return core::ParseInt32(argument, number) && number <= MessageCount(c);
}

// The store hands out messages in wire form, dot-stuffed; a line holding
// only "." would still end the response early, so it is turned into a blank
// as a last guard.
void BlankLoneDots(uint8_t* text, size_t length) {
  for (size_t at = 0; at < length; ++at) {
    auto* dot = static_cast<uint8_t*>(std::memchr(text + at, '.', length - at));
    if (!dot) return;
    at = static_cast<size_t>(dot - text);
    bool lineStart = at == 0 || (at >= 2 && text[at - 2] == '\r' && text[at - 1] == '\n');
    bool lineEnd = at + 1 == length || (at + 2 < length && text[at + 1] == '\r' && text[at + 2] == '\n');
    if (lineStart && lineEnd) text[at] = ' ';
  }
}

bool EndsWithLineEnd(const uint8_t* text, size_t length) {
  return length >= 2 && text[length - 2] == '\r' && text[length - 1] == '\n';
}

std::string OctetsLine(size_t textLength) { return "+OK " + std::to_string(textLength + 5) + " octets\r\n"; }

// The status line and the message are read into one buffer and sent as one
// piece: the message is held in memory only once, and a second small send
// behind the status line would wait for the client's delayed
// acknowledgement.
void CommandRetr(Pop3Connection& c, const std::string&, const std::string& argument) {
  int32_t number = 0;
  if (!MessageNumber(c, argument, number)) {
    Send(c, kNoSuchMessage);
    return;
  }
  int32_t reported = 0;
  if (GetMessageBody(c.mailbox.Get(), number, nullptr, &reported) == -1 || reported < 0) {
    Send(c, kNoSuchMessage);
    Log(c, kRetrFailedLog + std::to_string(number));
    return;
  }
  int64_t limit = std::max<int64_t>(core::Settings.maximumInboundMessageSize, kMinReadLimit);
  int32_t length = static_cast<int32_t>(std::min<int64_t>(reported, limit));
  std::string status = OctetsLine(static_cast<size_t>(length));
  size_t textAt = status.size();
  constexpr size_t kTerminatorRoom = 5;  // CR LF "." CR LF
  // Zero-filled, as the store expects; a failed allocation fails this
  // command, not the whole server thread.
  std::unique_ptr<uint8_t[]> buffer(
      new (std::nothrow) uint8_t[textAt + static_cast<size_t>(length) + kTerminatorRoom]());
  int32_t read = length;
  if (!buffer ||
      GetMessageBody(c.mailbox.Get(), number, reinterpret_cast<char*>(buffer.get() + textAt), &read) == -1) {
    Send(c, kNoSuchMessage);
    Log(c, kRetrFailedLog + std::to_string(number));
    return;
  }
  size_t textLength = static_cast<size_t>(read >= 0 && read < length ? read : length);
  if (textLength != static_cast<size_t>(length)) {
    // Shorter than announced: the count has no more digits than before.
    status = OctetsLine(textLength);
    std::memmove(buffer.get() + status.size(), buffer.get() + textAt, textLength);
    textAt = status.size();
  }
  std::memcpy(buffer.get(), status.data(), status.size());
  uint8_t* text = buffer.get() + textAt;
  BlankLoneDots(text, textLength);
  size_t end = textAt + textLength;
  // The closing line must stand on its own line; an empty message is the
  // closing line alone.
  if (textLength > 0 && !EndsWithLineEnd(text, textLength)) {
    std::memcpy(buffer.get() + end, kLineEnd, 2);
    end += 2;
  }
  std::memcpy(buffer.get() + end, kEndOfResponse, 3);
  end += 3;
  core::QueueSendOwned(c.sendQueue, std::move(buffer), end);
  c.retrRuns.Add(number);
}

void CommandDele(Pop3Connection& c, const std::string&, const std::string& argument) {
  int32_t number = 0;
  if (!MessageNumber(c, argument, number)) {
    Send(c, kNoSuchMessage);
    return;
  }
  if (DeleteMessage(c.mailbox.Get(), number) < 0) {
    Send(c, kCantDelete);
    Log(c, kErrLog);
    return;
  }
  Send(c, kOk);
  c.deleRuns.Add(number);
}

void CommandNoopOrRset(Pop3Connection& c, const std::string& command, const std::string& argument) {
  LogInput(c, core::UpperCase(command) + " " + argument);
  if (command == "rset") RSet(c.mailbox.Get());
  Send(c, kOk);
  Log(c, kOkLog);
}

void LogRuns(const Pop3Connection& c, const char* command, const MessageRuns& runs) {
  for (auto [first, last] : runs.Runs())
    LogInput(c, std::string(command) + " " + std::to_string(first) + " - " + std::to_string(last));
}

void CommandQuit(Pop3Connection& c, const std::string&, const std::string&) {
  LogRuns(c, "UIDL", c.uidlRuns);
  LogRuns(c, "RETR", c.retrRuns);
  LogRuns(c, "DELE", c.deleRuns);
  Send(c, kOk);
  c.mailbox.CloseKeepingDeletions();
  c.state = kQuitting;
  LogInput(c, "QUIT");
  Log(c, kOkLog);
}

void CommandNotSupported(Pop3Connection& c, const std::string& command, const std::string& argument) {
  LogInput(c, core::UpperCase(command) + " " + argument);
  Send(c, kNotSupported);
  Log(c, kNotSupportedLog);
  c.input.Clear();
  ++c.unsupportedCount;
}

using CommandProcedure = void (*)(Pop3Connection&, const std::string&, const std::string&);

struct CommandEntry {
  const char* word;
  const char* checkpoint;
  bool needsLogin;  // answered "-ERR Not logged in" before PASS
  CommandProcedure procedure;
};

constexpr CommandEntry kCommands[] = {
    {"user", "B1", false, CommandUser},       {"pass", "B2", false, CommandPass},
    {"stat", "B3", false, CommandStat},       {"quit", "B4", false, CommandQuit},
    {"list", "B5", true, CommandList},        {"retr", "B6", true, CommandRetr},
    {"dele", "B7", true, CommandDele},        {"uidl", "B9", true, CommandUidl},
    {"noop", "BA", true, CommandNoopOrRset},  {"rset", "BB", true, CommandNoopOrRset},
};

}  // namespace

std::vector<std::pair<int32_t, int32_t>> MessageRuns::Runs() const {
  std::vector<std::pair<int32_t, int32_t>> runs;
  for (int32_t n : numbers_) {
    if (!runs.empty() && static_cast<int64_t>(runs.back().second) + 1 == n)
      runs.back().second = n;
    else
      runs.emplace_back(n, n);
  }
  return runs;
}

void ProcessPOP3Command(Pop3Connection& c, const std::string& command, const std::string& argument) {
  const CommandEntry* entry = nullptr;
  for (const CommandEntry& e : kCommands)
    if (command == e.word) entry = &e;
  if (!entry) {
    CommandNotSupported(c, command, argument);
  } else {
    Checkpoint(entry->checkpoint);
    if (entry->needsLogin && c.state != kTransaction) {
      Send(c, kNotLoggedIn);
      Log(c, kNotLoggedInLog);
    } else {
      entry->procedure(c, command, argument);
    }
  }
  core::FlushSendQueue(c);
  if (c.state == kQuitting && !c.closed) {
    Log(c, kDisconnectingAfterQuit);
    Disconnect(c);
  }
}

}  // namespace pop3
