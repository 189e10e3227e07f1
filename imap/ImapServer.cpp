// The IMAP server thread: the shared listening-server loop with the IMAP
// handler, and the framing of a connection's input into commands.
#include "imap/ImapServer.h"

#include <algorithm>
#include <climits>

#include "core/AddressList.h"
#include "core/Config.h"
#include "core/Log.h"
#include "core/TlsSettings.h"
#include "imap/Session.h"
#include "mailbox/MailBoxFolders.h"
#include "platform/Clock.h"
#include "platform/Event.h"

namespace imap {

core::Checkpoint IMAPCheckpoint;
core::ServerThreadSlot IMAPServerThread;

namespace {

constexpr const char* kGreetingStart = "* OK [CAPABILITY ";
constexpr const char* kGreetingEnd = "] Kest Mail Server ready\r\n";
constexpr const char* kContinueLiteral = "+ Ready for literal data\r\n";
constexpr const char* kLiteralTooBig = "[TOOBIG] Literal too large";
constexpr const char* kLiteralTooBigBye = "* BYE Literal too large\r\n";
constexpr const char* kLiteralTooBigLog = "Disconnected: literal too large";
constexpr const char* kAutoLogout = "* BYE Autologout; idle for too long\r\n";
// RFC 5530: a temporary refusal; the client may come back later.
constexpr const char* kTooManyConnections = "* BYE [UNAVAILABLE] too many connections\r\n";
constexpr const char* kAutoLogoutLog = "Disconnecting: no login in time";
constexpr const char* kSpoolFailedLog = "APPEND could not keep the message: ";
constexpr int kListenBacklog = 128;
// RFC 3501: a logged-in client is not logged out before 30 idle minutes;
// clients in IDLE come back within 29.
constexpr uint32_t kIdleLimitMs = 31 * 60 * 1000;
// A connection that has not logged in is dropped sooner.
constexpr uint32_t kLoginLimitMs = 60 * 1000;
constexpr uint32_t kLoginCheckMs = 10 * 1000;
// A command runs only while less than this waits to be sent.
constexpr size_t kOutputLowWater = 128 * 1024;
constexpr const char* kSpoolPrefix = "Imap";

void Checkpoint(const char* name) { IMAPCheckpoint.Pass(name); }

size_t PendingOutput(const ImapConnection& c) {
  size_t total = 0;
  for (const core::SendNode& node : c.sendQueue.nodes) total += node.length - node.sent;
  return total;
}

// APPEND's message goes to a temporary file as it arrives.
void SpoolPiece(ImapConnection& c, std::string_view bytes) {
  if (c.spoolFailed) return;
  if (!c.spool) {
    c.spool = platform::TempFile::Create(kSpoolPrefix);
    if (!c.spool) {
      c.spoolFailed = true;
      Log(c, std::string(kSpoolFailedLog) + "no temporary file");
      return;
    }
  }
  if (!c.spool->Handle().WriteAll(bytes.data(), bytes.size())) {
    c.spoolFailed = true;
    Log(c, std::string(kSpoolFailedLog) + "write failed");
  }
}

void DropSpool(ImapConnection& c) {
  c.spool.reset();
  c.spoolFailed = false;
}

// The loop's handler: IMAP's part of accepting, reading and dropping.
class ImapHandler {
 public:
  using Connection = ImapConnection;
  static constexpr unsigned kHooks = core::kAcceptedHook | core::kBusyHook | core::kWakeEventHook | core::kOnWakeHook |
                                     core::kTickHook | core::kNextDueMsHook | core::kGreetingForHook;

  ImapHandler() {
    const int fd = GetMailChangeDescriptor();
    if (fd >= 0) changes_ = std::make_unique<platform::Event>(platform::Event::WhileReadable(fd));
  }

  std::unique_ptr<Connection> NewConnection() { return std::make_unique<Connection>(); }
  void Accepted(Connection& c) {
    c.socketNumber = c.socket.Handle();
    c.lastCommand = platform::TickCount();
  }
  std::string Greeting() { return {}; }
  // The capabilities depend on whether the connection is encrypted.
  std::string Greeting(const Connection& c) { return kGreetingStart + Capabilities(c) + kGreetingEnd; }
  std::string LogPrefix(const Connection& c) { return IMAPLogPrefix(c); }
  void ProcessInput(Connection& c) { ProcessImapInput(c); }
  // Input waits in the socket while a reply is under way (literal bytes
  // too: held here they would pass the line bound).
  bool HoldsInput(const Connection& c) { return c.Busy() && !c.input.Empty(); }
  bool Busy(const Connection& c) { return c.fetch != nullptr; }
  void Free(Connection& c) { Disconnect(c); }

  platform::Event* WakeEvent() { return changes_ ? changes_.get() : &never_; }

  // A change to some folder: sessions in IDLE hear of theirs at once, the
  // others at their next command.
  void OnWake(std::vector<std::unique_ptr<Connection>>& connections) {
    Checkpoint("W1");
    TakeMailChanges();
    for (auto& c : connections) {
      if (!c->removed && c->idleTag) AnnounceChanges(*c);
    }
  }

  void Tick(std::vector<std::unique_ptr<Connection>>& connections, uint32_t now) {
    for (auto& c : connections) {
      if (!c->removed && c->fetch && FetchHasRoom(*c)) {
        ContinueFetch(*c);
        core::FlushSendQueue(*c);
      }
    }
    if (static_cast<int32_t>(now - nextLoginCheck_) < 0) return;
    nextLoginCheck_ = now + kLoginCheckMs;
    for (auto& c : connections) {
      if (c->removed) continue;
      // Without a store watch, IDLE sessions look now and then.
      if (c->idleTag && !changes_) AnnounceChanges(*c);
      if (c->state == SessionState::kNotAuthenticated && core::TickDistance(c->lastCommand, now) > kLoginLimitMs) {
        core::QueueSendText(c->sendQueue, kAutoLogout);
        core::FlushSendQueue(*c);
        Log(*c, kAutoLogoutLog);
        Disconnect(*c);
      }
    }
  }

  uint32_t NextDueMs(const std::vector<std::unique_ptr<Connection>>& connections, uint32_t) {
    for (const auto& c : connections) {
      if (!c->removed && c->fetch && FetchHasRoom(*c)) return 0;
    }
    return kLoginCheckMs;
  }

 private:
  std::unique_ptr<platform::Event> changes_;
  platform::Event never_;
  uint32_t nextLoginCheck_ = 0;
};

// As POP3: connections before listeners, a connection that read or wrote
// ends the pass.
core::ServerVariant ImapVariant() {
  return core::ServerVariant{
      .name = "IMAP",
      .listen = {.list = &core::IMAPListenList, .defaultPort = core::kImapPort, .backlog = kListenBacklog},
      .timing = {.waitMs = 1000,
                 .connectionsFirst = true,
                 .endPassAfterIO = true,
                 .firstIdleCheckMs = 10000,
                 .idleCheckPeriodMs = 10000,
                 .idleLimitMs = kIdleLimitMs},
      .input = {.receiveSize = 16384, .bound = kMaxLineLength},
      .texts = {.lineTooLongReply = "* BYE Command line too long\r\n",
                .lineTooLongLog = "Disconnected: Line too long.",
                .idleLog = "Disconnecting: idle for too long",
                .connectedLog = "Connected to IMAP via ",
                .disconnectedLog = "Disconnected",
                .noValidIps = "IMAP Server not started; no listen imap address given",
                .errorCreating = "IMAP Error creating socket on ",
                .errorBinding = "IMAP Error binding socket on ",
                .errorListening = "IMAP Error listening on ",
                .errorSettingEvents = "IMAP Error setting events on ",
                .errorAccepting = "IMAP Error accepting on ",
                .attached = "IMAP Server attached to ",
                .attachedShowsPort = true,
                .respawn = "Respawning a new IMAPThread"},
      .recovery = {.checkpoint = &IMAPCheckpoint, .respawn = StartIMAPServer},
      .tls = {.list = &core::IMAPSListenList, .defaultPort = core::kImapsPort, .context = core::ServerTls()},
      .peers = {.limits = {.simultaneous = static_cast<uint32_t>(std::max(core::Settings.imapConnectionsPerPeer, 0)),
                           .perMinute = static_cast<uint32_t>(std::max(core::Settings.imapConnectionsPerMinute, 0))},
                .refusal = kTooManyConnections,
                .exempt = core::ExemptFromPeerLimits},
  };
}

void IMAPServerThreadBody() { core::RunServerThread<ImapHandler>(ImapVariant()); }

CommandFramer::Limits FramerLimits() {
  CommandFramer::Limits limits;
  limits.maxMessage = static_cast<uint64_t>(std::max(core::Settings.maximumInboundMessageSize, 0));
  return limits;
}

// The line a session waits for outside the command syntax: the response to
// AUTHENTICATE, or DONE for IDLE. False when none is complete.
bool TakeSpecialLine(ImapConnection& c) {
  std::optional<std::string> line = c.input.TakeRawLine();
  if (!line) return false;
  if (c.authenticateTag) {
    AuthenticateResponse(c, *line);
  } else {
    IdleLine(c, *line);
  }
  return true;
}

}  // namespace

ImapConnection::ImapConnection() : framer(FramerLimits()) {}

bool ImapConnection::Busy() const {
  return fetch != nullptr || deferred.has_value() || PendingOutput(*this) >= kOutputLowWater;
}

bool FetchHasRoom(const ImapConnection& c) { return PendingOutput(c) < kOutputLowWater; }

void ProcessImapInput(ImapConnection& c) {
  Checkpoint("A3B");
  while (!c.removed && !c.Busy() && c.state != SessionState::kLogout) {
    if (c.authenticateTag || c.idleTag) {
      if (!TakeSpecialLine(c)) break;
      continue;
    }
    const CommandFramer::Step step = c.framer.Next(c.input, [&c](std::string_view bytes) { SpoolPiece(c, bytes); });
    if (step == CommandFramer::Step::kMore) break;
    switch (step) {
      case CommandFramer::Step::kContinue:
        Send(c, kContinueLiteral);
        break;
      case CommandFramer::Step::kTooBig:
        Tagged(c, c.framer.Tag(), "NO", kLiteralTooBig);
        c.framer.Reset();
        DropSpool(c);
        break;
      case CommandFramer::Step::kAbort:
        Send(c, kLiteralTooBigBye);
        core::FlushSendQueue(c);
        Log(c, kLiteralTooBigLog);
        Disconnect(c);
        return;
      default: {
        Checkpoint("A3C");
        c.lastCommand = platform::TickCount();
        const ParseResult parsed = ParseCommand(c.framer.Parts(), c.framer.Spooled());
        RunCommand(c, parsed);
        c.framer.Reset();
        DropSpool(c);
        break;
      }
    }
    core::FlushSendQueue(c);
  }
  if (!c.removed) core::FlushSendQueue(c);
  Checkpoint("A3D");
}

std::string IMAPLogPrefix(const ImapConnection& c) {
  return core::LogTimestamp() + " IMAP-" + std::to_string(c.socketNumber) + " [" + c.peerIPText + "] ";
}

void Disconnect(ImapConnection& c) {
  if (!c.closed) c.socket.Close();
  c.closed = true;
  c.fetch.reset();
  c.view.reset();
  c.mailbox.Reset();
  DropSpool(c);
  c.input.Clear();
  core::FreeSendQueue(c.sendQueue);
  c.removed = true;
}

// IMAP runs only where a listen imap or imaps line asks for it.
void StartIMAPServer() {
  if (core::IMAPListenList.Count() == 0 && core::IMAPSListenList.Count() == 0) return;
  IMAPServerThread.Start(IMAPServerThreadBody);
}

}  // namespace imap
