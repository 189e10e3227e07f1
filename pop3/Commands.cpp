// The POP3 command processor: USER, PASS, STAT, LIST, RETR, DELE, NOOP,
// RSET, UIDL and QUIT over one mailbox of the store; CAPA and TOP when a
// certificate or pop3extensions is configured, STLS when a certificate is
// (without them these stay unsupported, and every reply is as it was). Every reply is queued and flushed at once; RETR, TOP,
// DELE and UIDL are not logged one by one but summed up as message ranges
// at QUIT.
#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string_view>

#include "core/Config.h"
#include "core/ErrorTexts.h"
#include "core/Log.h"
#include "core/LoginLimits.h"
#include "core/SendQueue.h"
#include "core/TextUtil.h"
#include "core/TlsSettings.h"
#include "mailbox/MailBoxWire.h"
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
// RFC 3206: the address has failed too often; it may try again later.
constexpr const char* kLoginRefused = "-ERR [SYS/TEMP] too many failed logins, try again later\r\n";
constexpr const char* kLoginRefusedLog = "Out: -ERR Login refused: too many failed logins from this address";
constexpr const char* kTooManyFailuresLog = "Too many failed logins... Disconnecting";
constexpr const char* kService = "POP3";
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

constexpr const char* kCapabilities = "+OK Capability list follows\r\n";
constexpr const char* kTopFollows = "+OK Top of message follows\r\n";
constexpr const char* kTopUsage = "-ERR Usage: TOP message lines\r\n";
constexpr const char* kTlsRequired = "-ERR Log in over TLS only: use STLS first\r\n";
constexpr const char* kTlsRequiredLog = "Out: -ERR TLS required";
constexpr const char* kStlsBegin = "+OK Begin TLS negotiation\r\n";
constexpr const char* kStlsActive = "-ERR TLS already active\r\n";
constexpr const char* kStlsAfterLogin = "-ERR STLS only before login\r\n";

constexpr const char* kRemovalFailed = "-ERR Some deleted messages not removed\r\n";
constexpr const char* kRetrievalFailedLog = "Disconnected: message could not be read: ";

// A locked mailbox (another session of the same user) is tried again every
// 500 ms, five attempts in all; the server loop's timer drives the retries
// (Defer), so other clients are served meanwhile.
constexpr int kLoginAttempts = 5;
constexpr uint32_t kLockRetryMs = 500;
// A retrieval is read from the store in pieces of this size, while less than
// kRetrievalLowWater bytes wait to be sent.
constexpr int32_t kRetrievalPiece = 64 * 1024;
constexpr size_t kRetrievalLowWater = 128 * 1024;
constexpr const char* kEndOfResponse = ".\r\n";
constexpr const char* kLineEnd = "\r\n";

void Log(const Pop3Connection& c, const std::string& text) { core::WriteLog(POP3LogPrefix(c) + text); }
void LogInput(const Pop3Connection& c, const std::string& text) { Log(c, "Inp: " + text); }
void Send(Pop3Connection& c, std::string_view reply) { core::QueueSendText(c.sendQueue, reply); }

int32_t MessageCount(const Pop3Connection& c) { return std::max(GetMessageCount(c.mailbox.Get()), 0); }

// ------------------------------------------------------------------ login

// Client text before login is cut, so that the log cannot be flooded.
std::string Logged(const std::string& argument) { return core::Truncated(argument, kMaxLoggedArgument); }

// With pop3requiretls on, names and passwords never cross the wire in
// clear (RFC 2595).
bool LoginNeedsTls(const Pop3Connection& c) { return core::Settings.pop3RequireTls && !c.Encrypted(); }

bool TlsOffered() { return core::ServerTls() != nullptr; }

void RefuseLoginWithoutTls(Pop3Connection& c) {
  Send(c, kTlsRequired);
  Log(c, kTlsRequiredLog);
}

void CommandUser(Pop3Connection& c, const std::string&, const std::string& argument) {
  LogInput(c, "USER " + Logged(argument));
  if (c.state != kAuthorisation) {
    Send(c, kUserAlreadyLoggedIn);
    Log(c, kAlreadyLoggedInLog);
    return;
  }
  if (LoginNeedsTls(c)) return RefuseLoginWithoutTls(c);
  c.userName = core::Truncated(argument, kMaxUserName);
  Send(c, kUserAccepted);
  Log(c, kUserOkLog);
}

// The third failed login of a session ends it, after its -ERR.
void CountFailedLogin(Pop3Connection& c) {
  if (++c.failedLogins < kMaxFailedLogins) return;
  core::FlushSendQueue(c);
  Log(c, kTooManyFailuresLog);
  Disconnect(c);
}

void LoginFailed(Pop3Connection& c, int32_t error) {
  Send(c, kBadLogin);
  Log(c, error == kMailErrorBadPassword ? std::string(kBadPasswordLog)
                                        : kLoginFailedLog + core::MailErrorText(error));
  if (error == kMailErrorBadPassword || error == kMailErrorNoMailBox)
    core::LoginFailed(kService, c.peerIPv4, c.userName);
  CountFailedLogin(c);
}

void RefuseLogin(Pop3Connection& c) {
  Send(c, kLoginRefused);
  Log(c, kLoginRefusedLog);
  CountFailedLogin(c);
}

// One attempt to open the mailbox; a locked one is tried again later while
// attempts are left.
void TryLogin(Pop3Connection& c, int attempt) {
  core::OpenedMailBox opened = core::OpenMailBoxFor(c.userName, c.password.c_str(), c.peerIPv4.data(),
                                                    static_cast<int32_t>(c.peerIPv4.size()));
  if (!opened.handle.Valid()) {
    if (opened.error == kMailErrorLocked && attempt < kLoginAttempts) {
      c.Defer(kLockRetryMs, [&c, attempt] { TryLogin(c, attempt + 1); });
      return;
    }
    return LoginFailed(c, opened.error);
  }
  core::LoginSucceeded(c.peerIPv4);
  c.mailbox.Attach(std::move(opened.handle));
  Send(c, kPassAccepted);
  c.state = kTransaction;
  Log(c, kPassOkLog);
}

// The guessing limits come first: a login that must wait is checked (and
// answered) only once the wait is over, on the loop's timer, and the
// password of a refused address is never looked at.
void StartLogin(Pop3Connection& c) {
  core::LoginGate gate = core::BeforeLogin(c.peerIPv4, c.userName);
  if (gate.waitMs == 0 && !gate.refused) return TryLogin(c, 1);
  c.Defer(gate.waitMs, [&c] {
    if (core::LoginRefusedNow(c.peerIPv4)) return RefuseLogin(c);
    TryLogin(c, 1);
  });
}

void CommandPass(Pop3Connection& c, const std::string&, const std::string& argument) {
  if (c.state != kAuthorisation) {
    Send(c, kPassAlreadyLoggedIn);
    Log(c, kAlreadyLoggedInLog);
    return;
  }
  LogInput(c, "PASS " + std::string(std::min(argument.size(), kMaxLoggedArgument), '*'));
  if (LoginNeedsTls(c)) return RefuseLoginWithoutTls(c);
  c.password = core::Truncated(argument, kMaxPassword);
  StartLogin(c);
}

// ------------------------------------------------------------ transaction

void CommandStat(Pop3Connection& c, const std::string&, const std::string&) {
  LogInput(c, "STAT");
  if (c.state != kTransaction) {
    Send(c, kStatNotLoggedIn);
    Log(c, kStatNotLoggedInLog);
    return;
  }
  // Marked messages are no longer counted, as RFC 1939 asks.
  int64_t markedSize = 0;
  for (const auto& [number, size] : c.marked) markedSize += size;
  std::string counts = std::to_string(MessageCount(c) - static_cast<int32_t>(c.marked.size())) + " " +
                       std::to_string(std::max<int64_t>(GetMailBoxSize(c.mailbox.Get()) - markedSize, 0));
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
  std::string lines;
  for (int32_t k = 1; k <= count; ++k) {
    if (c.marked.count(k) != 0) continue;
    if (GetMessageScanListing(c.mailbox.Get(), k, &size) == -1) return ListFailed(c, k);
    lines += std::to_string(k) + " " + std::to_string(size) + kLineEnd;
  }
  std::string reply = "+OK " + std::to_string(count - static_cast<int32_t>(c.marked.size())) + " messages\r\n" +
                      lines + kEndOfResponse;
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
  std::string lines;
  for (int32_t k = 1; k <= count; ++k) {
    if (c.marked.count(k) != 0) continue;
    int32_t id = GetMessageID(c.mailbox.Get(), k);
    if (id < 0) return Send(c, kNoSuchMessage);
    lines += std::to_string(k) + " " + std::to_string(id) + kLineEnd;
  }
  Send(c, "+OK " + std::to_string(count - static_cast<int32_t>(c.marked.size())) + " messages\r\n" + lines +
              kEndOfResponse);
  for (int32_t k = 1; k <= count; ++k)
    if (c.marked.count(k) == 0) c.uidlRuns.Add(k);
}

// A message number the client may address: a number no larger than the
// message count (the store refuses numbers below 1).
bool MessageNumber(const Pop3Connection& c, const std::string& argument, int32_t& number) {
  return core::ParseInt32(argument, number) && number <= MessageCount(c);
}

std::string OctetsLine(int64_t wireLength) { return "+OK " + std::to_string(wireLength + 5) + " octets\r\n"; }

size_t PendingOutput(const Pop3Connection& c) {
  size_t total = 0;
  for (const core::SendNode& node : c.sendQueue.nodes) total += node.length - node.sent;
  return total;
}

// How much of a piece just read goes out; end says the reply is complete
// with it.
size_t PartToSend(Retrieval& r, const uint8_t* piece, int32_t got, bool& end) {
  size_t keep = static_cast<size_t>(got);
  end = got < kRetrievalPiece;
  if (r.top) {
    keep = r.top->Take(std::string_view(reinterpret_cast<const char*>(piece), keep));
    end = end || r.top->Done();
  }
  return keep;
}

MessageRuns& RunsOf(Pop3Connection& c, const Retrieval& r) { return r.top ? c.topRuns : c.retrRuns; }

// Sends message number, or TOP's cut of it, as the store's wire form read
// piece by piece while the send queue drains. The first piece is read
// before anything is sent: a reply that fits in it goes out with its status
// line and closing line as one buffer (one send, one packet); a longer one
// is streamed.
void StartRetrieval(Pop3Connection& c, int32_t number, std::optional<MessageTop> top) {
  std::unique_ptr<uint8_t[]> piece(new uint8_t[kRetrievalPiece]);
  int32_t got = ReadMessageWire(c.mailbox.Get(), number, 0, reinterpret_cast<char*>(piece.get()), kRetrievalPiece);
  // RETR's status line counts the message as it always has: its wire form
  // plus the closing CR LF "." CR LF.
  int32_t wireLength = got;
  if (got < 0 || (!top && got == kRetrievalPiece &&
                  (GetMessageBody(c.mailbox.Get(), number, nullptr, &wireLength) == -1 || wireLength < 0))) {
    Send(c, kNoSuchMessage);
    Log(c, kRetrFailedLog + std::to_string(number));
    return;
  }
  Retrieval retrieval{number, got, std::move(top)};
  bool end = false;
  size_t keep = PartToSend(retrieval, piece.get(), got, end);
  std::string status = retrieval.top ? std::string(kTopFollows) : OctetsLine(wireLength);
  if (end) {
    status.append(reinterpret_cast<const char*>(piece.get()), keep);
    status += kEndOfResponse;
    Send(c, status);
    RunsOf(c, retrieval).Add(number);
    return;
  }
  Send(c, status);
  core::QueueSendOwned(c.sendQueue, std::move(piece), keep);
  c.retrieval = std::move(retrieval);
  ContinueRetrieval(c);
}

// The message goes out whole, however large.
void CommandRetr(Pop3Connection& c, const std::string&, const std::string& argument) {
  int32_t number = 0;
  if (!MessageNumber(c, argument, number)) {
    Send(c, kNoSuchMessage);
    return;
  }
  StartRetrieval(c, number, std::nullopt);
}

// TOP msg n (RFC 1939): the header, the blank line and at most n body lines.
// A marked message is refused as RETR refuses it.
void CommandTop(Pop3Connection& c, const std::string&, const std::string& argument) {
  size_t blank = argument.find(' ');
  int32_t lines = 0;
  if (blank == std::string::npos || !core::ParseInt32(std::string_view(argument).substr(blank + 1), lines) ||
      lines < 0) {
    Send(c, kTopUsage);
    return;
  }
  int32_t number = 0;
  if (!MessageNumber(c, argument.substr(0, blank), number)) {
    Send(c, kNoSuchMessage);
    return;
  }
  StartRetrieval(c, number, MessageTop(lines));
}

void CommandDele(Pop3Connection& c, const std::string&, const std::string& argument) {
  int32_t number = 0;
  if (!MessageNumber(c, argument, number)) {
    Send(c, kNoSuchMessage);
    return;
  }
  int32_t size = 0;
  if (GetMessageScanListing(c.mailbox.Get(), number, &size) < 0 || DeleteMessage(c.mailbox.Get(), number) < 0) {
    Send(c, kCantDelete);
    Log(c, kErrLog);
    return;
  }
  c.marked[number] = size;
  Send(c, kOk);
  c.deleRuns.Add(number);
}

void CommandNoopOrRset(Pop3Connection& c, const std::string& command, const std::string& argument) {
  LogInput(c, core::UpperCase(command) + " " + argument);
  if (command == "rset") {
    RSet(c.mailbox.Get());
    c.marked.clear();
  }
  Send(c, kOk);
  Log(c, kOkLog);
}

// RFC 2449. USER is left out while logins wait for TLS, STLS once TLS runs
// or the session is past login (RFC 2595).
void CommandCapa(Pop3Connection& c, const std::string&, const std::string&) {
  LogInput(c, "CAPA");
  std::string reply = kCapabilities;
  if (!LoginNeedsTls(c)) reply += "USER\r\n";
  reply += "UIDL\r\nTOP\r\n";
  if (TlsOffered() && !c.Encrypted() && c.state == kAuthorisation) reply += "STLS\r\n";
  Send(c, reply + kEndOfResponse);
  Log(c, kOkLog);
}

// RFC 2595: only before login, once. The loop throws away whatever the
// client sent after the command (plain text must never pass for what came
// under TLS) and starts TLS when the reply is out; a name given before
// counts no more.
void CommandStls(Pop3Connection& c, const std::string&, const std::string&) {
  LogInput(c, "STLS");
  if (c.Encrypted() || c.state != kAuthorisation) {
    Send(c, c.Encrypted() ? kStlsActive : kStlsAfterLogin);
    Log(c, kErrLog);
    return;
  }
  Send(c, kStlsBegin);
  Log(c, kOkLog);
  c.StartTlsAfterReply();
  c.userName.clear();
  c.password.clear();
}

void LogRuns(const Pop3Connection& c, const char* command, const MessageRuns& runs) {
  for (auto [first, last] : runs.Runs())
    LogInput(c, std::string(command) + " " + std::to_string(first) + " - " + std::to_string(last));
}

void CommandQuit(Pop3Connection& c, const std::string&, const std::string&) {
  LogRuns(c, "UIDL", c.uidlRuns);
  LogRuns(c, "RETR", c.retrRuns);
  LogRuns(c, "TOP", c.topRuns);
  LogRuns(c, "DELE", c.deleRuns);
  // RFC 1939: a marked message that could not be removed makes QUIT fail.
  bool removed = !c.mailbox.Open() || RemoveMarkedMessages(c.mailbox.Get()) == 0;
  Send(c, removed ? kOk : kRemovalFailed);
  c.mailbox.CloseKeepingDeletions();
  c.state = kQuitting;
  LogInput(c, "QUIT");
  Log(c, removed ? kOkLog : kErrLog);
}

void CommandNotSupported(Pop3Connection& c, const std::string& command, const std::string& argument) {
  LogInput(c, Logged(core::UpperCase(command)) + " " + Logged(argument));
  Send(c, kNotSupported);
  Log(c, kNotSupportedLog);
  c.input.Clear();
  ++c.unsupportedCount;
}

using CommandProcedure = void (*)(Pop3Connection&, const std::string&, const std::string&);

// When a command exists: always, with the extensions (a certificate or
// pop3extensions), or with a certificate only.
enum class Offered { kAlways, kExtension, kTls };

struct CommandEntry {
  const char* word;
  const char* checkpoint;
  bool needsLogin;  // answered "-ERR Not logged in" before PASS
  Offered offered;
  CommandProcedure procedure;
};

constexpr CommandEntry kCommands[] = {
    {"user", "B1", false, Offered::kAlways, CommandUser},
    {"pass", "B2", false, Offered::kAlways, CommandPass},
    {"stat", "B3", false, Offered::kAlways, CommandStat},
    {"quit", "B4", false, Offered::kAlways, CommandQuit},
    {"list", "B5", true, Offered::kAlways, CommandList},
    {"retr", "B6", true, Offered::kAlways, CommandRetr},
    {"dele", "B7", true, Offered::kAlways, CommandDele},
    {"uidl", "B9", true, Offered::kAlways, CommandUidl},
    {"noop", "BA", true, Offered::kAlways, CommandNoopOrRset},
    {"rset", "BB", true, Offered::kAlways, CommandNoopOrRset},
    {"capa", "BC", false, Offered::kExtension, CommandCapa},
    {"top", "BD", true, Offered::kExtension, CommandTop},
    {"stls", "BE", false, Offered::kTls, CommandStls},
};

bool IsOffered(Offered offered) {
  switch (offered) {
    case Offered::kAlways:
      return true;
    case Offered::kExtension:
      return core::Settings.pop3Extensions || TlsOffered();
    case Offered::kTls:
      return TlsOffered();
  }
  return false;
}

}  // namespace

bool RetrievalHasRoom(const Pop3Connection& c) { return PendingOutput(c) < kRetrievalLowWater; }

void ContinueRetrieval(Pop3Connection& c) {
  while (c.retrieval && RetrievalHasRoom(c)) {
    Retrieval& r = *c.retrieval;
    std::unique_ptr<uint8_t[]> piece(new uint8_t[kRetrievalPiece]);
    int32_t got = ReadMessageWire(c.mailbox.Get(), r.number, r.offset, reinterpret_cast<char*>(piece.get()),
                                  kRetrievalPiece);
    if (got < 0) {
      // The status line has gone out: only closing the connection tells the
      // client that the message is incomplete.
      Log(c, kRetrievalFailedLog + std::to_string(r.number));
      c.retrieval.reset();
      Disconnect(c);
      return;
    }
    r.offset += got;
    bool end = false;
    size_t keep = PartToSend(r, piece.get(), got, end);
    if (keep > 0) core::QueueSendOwned(c.sendQueue, std::move(piece), keep);
    if (end) {
      Send(c, kEndOfResponse);
      RunsOf(c, r).Add(r.number);
      c.retrieval.reset();
    }
  }
}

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
    if (command == e.word && IsOffered(e.offered)) entry = &e;
  if (!entry) {
    CommandNotSupported(c, command, argument);
  } else {
    POP3Checkpoint.Pass(entry->checkpoint);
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
