// The POP3 server thread: the shared listening-server loop with the POP3
// handler. Within a pass the connections come before the listening sockets;
// a connection that had a read or write event ends the pass; a client quiet
// for 60 s is dropped (examined every 10 s, first at the first pass that
// finds connections).
#include "pop3/Pop3Server.h"

#include "core/AddressList.h"
#include "core/Config.h"
#include "core/Log.h"
#include "platform/Clock.h"

namespace pop3 {

const char* POP3Checkpoint = "";
core::ServerThreadSlot POP3ServerThread;

namespace {

constexpr const char* kGreetingStart = "+OK POP3 ";
constexpr const char* kGreetingEnd = " Ready\r\n";
constexpr const char* kConnectedLog = "Connected to POP3 via ";
constexpr const char* kDisconnectedLog = "Disconnected";
constexpr const char* kIdleLog = "Disconnecting (D)... ";
constexpr const char* kDisconnectErrorLog = "POP Disconnect Error @ ";
constexpr const char* kLineTooLong = "-ERR Line too long\r\n";
constexpr const char* kLineTooLongLog = "Disconnected: Line too long.";
constexpr size_t kReceiveSize = 4096;
constexpr uint32_t kOutputRetryMs = 1000;
constexpr uint32_t kIdleLimitMs = 60000;

void Checkpoint(const char* name) { POP3Checkpoint = name; }

void RefuseLongLine(Pop3Connection& c) {
  core::QueueSendText(c.sendQueue, kLineTooLong);
  core::FlushSendQueue(c);
  core::WriteLog(POP3LogPrefix(c) + kLineTooLongLog);
  Disconnect(c);
}

// Runs the complete lines held. Lines wait while earlier output is still
// pending, so a client that sends commands without reading the replies
// never makes the server hold more than one reply plus the bounded input;
// they run once the output has gone out.
void ProcessHeldLines(Pop3Connection& c) {
  Checkpoint("A3B2");
  c.unsupportedCount = 0;
  std::string command, argument;
  while (c.sendQueue.Empty()) {
    size_t end = c.input.find("\r\n");
    if (end == std::string::npos) break;
    Checkpoint("A3B3");
    if (end > kMaxLineLength) {
      RefuseLongLine(c);
      return;
    }
    server::TakeLine(c.input, command, argument);
    Checkpoint("A3B4");
    if (c.state != kQuitting && !c.closed) ProcessPOP3Command(c, command, argument);
    Checkpoint("A3B5");
    if (c.removed) return;
    if (c.unsupportedCount > 0) {
      Checkpoint("A3B6");
      c.input.clear();
      break;
    }
  }
  Checkpoint("A3B7");
  if (c.input.size() > kMaxHeldInput) RefuseLongLine(c);
  Checkpoint("A3B8");
}

// False when the receive failed: the record is then left for this pass.
bool ReadInput(Pop3Connection& c) {
  Checkpoint("A3");
  char buffer[kReceiveSize];
  long received = c.socket.Receive(buffer, sizeof buffer);
  Checkpoint("A3A");
  if (received < 0) return false;
  c.lastActivity = platform::TickCount();
  Checkpoint("A3B");
  c.input.append(buffer, static_cast<size_t>(received));
  Checkpoint("A3C");
  ProcessHeldLines(c);
  Checkpoint("A3D");
  return true;
}

class Pop3Handler {
 public:
  using Connection = Pop3Connection;

  std::unique_ptr<Connection> Accept(platform::Socket socket, const platform::SocketAddress& peer,
                                     const platform::SocketAddress& listenAddress) {
    auto c = std::make_unique<Connection>();
    c->socket = std::move(socket);
    c->socketNumber = c->socket.Handle();
    c->peer = peer;
    c->peerIPText = peer.AddressText();
    c->peerIPv4 = peer.address;
    c->input.reserve(kReceiveSize);
    c->lastActivity = platform::TickCount();
    core::QueueSendText(c->sendQueue, std::string(kGreetingStart) + core::ServerSoftwareName + kGreetingEnd);
    core::WriteLog(POP3LogPrefix(*c) + kConnectedLog + listenAddress.AddressText());
    core::FlushSendQueue(*c);
    return c;
  }

  bool Service(Connection& c, uint32_t events) {
    if (events & platform::kFdRead) {
      if (!ReadInput(c)) return false;
      Checkpoint("A3E");
    }
    if (!c.removed && (events & platform::kFdWrite)) {
      Checkpoint("A4");
      c.lastActivity = platform::TickCount();
      core::FlushSendQueue(c);
      ProcessHeldLines(c);
    }
    if (!c.removed && (events & platform::kFdClose)) {
      Checkpoint("A5");
      core::WriteLog(POP3LogPrefix(c) + kDisconnectedLog);
      Disconnect(c);
    }
    Checkpoint("A3F");
    return (events & (platform::kFdRead | platform::kFdWrite)) && !(events & platform::kFdClose);
  }

  void IdleCheck(Connection& c, uint32_t now) {
    uint32_t quiet = server::TickDistance(c.lastActivity, now);
    if (quiet > kOutputRetryMs && !c.sendQueue.Empty()) {
      core::FlushSendQueue(c);
      ProcessHeldLines(c);
      if (c.removed) return;
    }
    if (quiet > kIdleLimitMs) {
      core::WriteLog(POP3LogPrefix(c) + kIdleLog);
      Disconnect(c);
    }
  }

  // Thread end: no replies, no log lines.
  void Drop(Connection& c) {
    core::FreeSendQueue(c.sendQueue);
    c.mailbox.Abandon();
    c.socket.Close();
    c.closed = true;
    c.input.clear();
  }
};

constexpr const char* kNoValidIps = "Terminating Pop3 Server; No valid IPs given";
constexpr const char* kRespawning = "Respawning a new POPThread";
constexpr uint16_t kPop3Port = 110;
// As for SMTP: a backlog of a handful drops bursts of clients on Linux.
constexpr int kListenBacklog = 128;
constexpr uint32_t kWaitMs = 1000;
constexpr uint32_t kFirstIdleCheckMs = 0;
constexpr uint32_t kIdleCheckPeriodMs = 10000;
constexpr uint32_t kStartPauseMs = 500;

server::LoopCheckpoints Pop3LoopCheckpoints() {
  server::LoopCheckpoints names;
  names.afterWait = "A2";
  names.beforeListeners = "A6";
  names.eachListener = "A61";
  names.accepting = names.accepted = names.beforeConnections = nullptr;
  names.closingListeners = names.freeingConnections = names.shutDown = nullptr;
  return names;
}

const server::ServerVariant& Pop3Variant() {
  static const server::ServerVariant variant{
      "POP3", &core::POP3ListenList, kPop3Port, kListenBacklog, kWaitMs, true,
      kFirstIdleCheckMs, kIdleCheckPeriodMs, kNoValidIps,
      "POP3 Error creating socket on ", "POP3 Error binding socket on ", "POP3 Error listening on ",
      "POP3 Error setting events on ", "POP3 Server attached to ", false, kRespawning,
      &POP3Checkpoint, StartPOP3Server, Pop3LoopCheckpoints()};
  return variant;
}

void POP3ServerThreadBody() {
  Pop3Handler handler;
  server::ServerLoop<Pop3Handler>(Pop3Variant(), handler).Run();
}

}  // namespace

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
    std::string().swap(c.input);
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
