// The POP3 server thread: the shared listening-server loop with the POP3
// handler.
#include "pop3/Pop3Server.h"

#include "core/AddressList.h"
#include "core/Config.h"
#include "core/Log.h"
#include "core/TlsSettings.h"
#include "platform/Clock.h"

#include <algorithm>
#include <climits>

namespace pop3 {

core::Checkpoint POP3Checkpoint;
core::ServerThreadSlot POP3ServerThread;

namespace {

constexpr const char* kGreetingStart = "+OK POP3 ";
constexpr const char* kGreetingEnd = " Ready\r\n";
constexpr uint32_t kStartPauseMs = 500;
constexpr const char* kDisconnectErrorLog = "POP Disconnect Error @ ";

// The loop's handler: POP3's part of accepting, reading and dropping.
class Pop3Handler {
 public:
  using Connection = Pop3Connection;
  static constexpr unsigned kHooks = core::kAcceptedHook | core::kTickHook | core::kNextDueMsHook;

  std::unique_ptr<Connection> NewConnection() { return std::make_unique<Connection>(); }
  void Accepted(Connection& c) { c.socketNumber = c.socket.Handle(); }
  std::string Greeting() { return std::string(kGreetingStart) + core::ServerSoftwareName + kGreetingEnd; }
  std::string LogPrefix(const Connection& c) { return POP3LogPrefix(c); }

  void ProcessInput(Connection& c) { ProcessPop3Input(c); }

  bool HoldsInput(const Connection& c) { return c.Busy() && c.input.HasLine(); }
  void Free(Connection& c) { Disconnect(c); }

  // Retrievals whose output has drained.
  void Tick(std::vector<std::unique_ptr<Connection>>& connections, uint32_t) {
    for (auto& c : connections) {
      if (c->removed || !c->retrieval) continue;
      ContinueRetrieval(*c);
      core::FlushSendQueue(*c);
    }
  }

  uint32_t NextDueMs(const std::vector<std::unique_ptr<Connection>>& connections, uint32_t) {
    for (const auto& c : connections)
      if (!c->removed && c->retrieval && RetrievalHasRoom(*c)) return 0;
    return UINT32_MAX;
  }
};

// As for SMTP: a backlog of a handful drops bursts of clients on Linux.
constexpr int kListenBacklog = 128;

core::LoopCheckpoints Pop3LoopCheckpoints() {
  core::LoopCheckpoints names;
  names.afterWait = "A2";
  names.beforeListeners = "A6";
  names.eachListener = "A61";
  names.reading = "A3";
  names.closing = "A5";
  names.accepting = names.accepted = names.beforeConnections = nullptr;
  names.closingListeners = names.freeingConnections = names.shutDown = nullptr;
  return names;
}

// Within a pass the connections come before the listening sockets; a
// connection that read or wrote ends the pass; a client quiet for 60 s is
// dropped (examined every 10 s, first at the first pass that finds
// connections).
core::ServerVariant Pop3Variant() {
  return core::ServerVariant{
      .name = "POP3",
      .listen = {.list = &core::POP3ListenList, .defaultPort = core::kPop3Port, .backlog = kListenBacklog},
      .timing = {.waitMs = 1000,
                 .connectionsFirst = true,
                 .endPassAfterIO = true,
                 .firstIdleCheckMs = 0,
                 .idleCheckPeriodMs = 10000,
                 .idleLimitMs = 60000},
      .input = {.receiveSize = 4096, .bound = kMaxLineLength},
      .texts = {.lineTooLongReply = "-ERR Line too long\r\n",
                .lineTooLongLog = "Disconnected: Line too long.",
                .idleLog = "Disconnecting (D)... ",
                .connectedLog = "Connected to POP3 via ",
                .disconnectedLog = "Disconnected",
                .noValidIps = "Terminating Pop3 Server; No valid IPs given",
                .errorCreating = "POP3 Error creating socket on ",
                .errorBinding = "POP3 Error binding socket on ",
                .errorListening = "POP3 Error listening on ",
                .errorSettingEvents = "POP3 Error setting events on ",
                .errorAccepting = "POP3 Error accepting on ",
                .attached = "POP3 Server attached to ",
                .attachedShowsPort = false,
                .respawn = "Respawning a new POPThread"},
      .recovery = {.checkpoint = &POP3Checkpoint, .checkpoints = Pop3LoopCheckpoints(), .respawn = StartPOP3Server},
      .tls = {.list = &core::POP3SListenList, .defaultPort = core::kPop3sPort, .context = core::ServerTls()},
      .peers = {.limits = {.simultaneous = static_cast<uint32_t>(std::max(core::Settings.pop3ConnectionsPerPeer, 0)),
                           .perMinute = static_cast<uint32_t>(std::max(core::Settings.pop3ConnectionsPerMinute, 0))},
                .refusal = "-ERR [SYS/TEMP] too many connections\r\n",
                .exempt = core::ExemptFromPeerLimits},
  };
}

constexpr const char* kLoginsImpossibleText =
    "POP3 logins need TLS (pop3requiretls) but no certificate is configured: nobody can log in";

void POP3ServerThreadBody() {
  if (core::Settings.pop3RequireTls && !core::ServerTls()) core::WriteLog(kLoginsImpossibleText);
  core::RunServerThread<Pop3Handler>(Pop3Variant());
}

}  // namespace

// Runs the complete lines held. Lines wait while earlier output is still
// pending, a message is still being sent or a login waits for its answer
// (the loop then reads no more), so a client that sends commands
// without reading the replies never makes the server hold more than one
// reply plus the bounded input; they run once the output has gone out. An
// unsupported command drops the rest of what is held.
void ProcessPop3Input(Pop3Connection& c) {
  POP3Checkpoint.Pass("A3B2");
  c.unsupportedCount = 0;
  while (!c.Busy() && !c.removed) {
    std::optional<core::LineInput::Line> line = c.input.TakeLine();
    if (!line) break;
    POP3Checkpoint.Pass("A3B4");
    if (c.state != kQuitting && !c.closed) ProcessPOP3Command(c, line->command, line->argument);
    POP3Checkpoint.Pass("A3B5");
    if (c.unsupportedCount > 0) {
      POP3Checkpoint.Pass("A3B6");
      c.input.Clear();
      break;
    }
  }
  POP3Checkpoint.Pass("A3B8");
}

std::string POP3LogPrefix(const Pop3Connection& c) {
  return core::LogTimestamp() + " POP3-" + std::to_string(c.socketNumber) + " [" + c.peerIPText + "] ";
}

// Steps A to F; a failure names the step it was in.
void Disconnect(Pop3Connection& c) {
  char step = 'A';
  try {
    if (!c.closed) c.socket.Close();
    step = 'B';
    c.closed = true;
    c.mailbox.Abandon();
    step = 'C';
    c.removed = true;
    step = 'D';
    c.input.Clear();
    step = 'E';
    core::FreeSendQueue(c.sendQueue);
    step = 'F';
    core::FlushLog();
  } catch (const std::exception&) {
    core::WriteLog(std::string(kDisconnectErrorLog) + step);
  }
  c.removed = true;
}

void StartPOP3Server() {
  POP3ServerThread.Start(POP3ServerThreadBody);
  platform::SleepMs(kStartPauseMs);
}

}  // namespace pop3
