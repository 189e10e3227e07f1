#include "smtp/SmtpServer.h"

#include <algorithm>

#include "core/Config.h"
#include "core/Log.h"
#include "platform/Clock.h"

namespace smtp {

std::vector<uint8_t> MessageBuffer;
const char* SMTPCheckpoint = "";
core::ServerThreadSlot SMTPServerThread;

namespace {

constexpr const char* kLineTooLongReply = "500 This message is too long\r\n";
constexpr const char* kLineTooLongLog = "Disconnected: Message too long.";
constexpr const char* kDisconnectedLog = "Disconnected";
constexpr const char* kIdleLog = "Idle time expired... Disconnecting";
constexpr const char* kConnectedLog = "Connected to SMTP via ";
constexpr size_t kReceiveSize = 4000;
constexpr uint32_t kOutputRetryMs = 1000;

void Checkpoint(const char* name) { SMTPCheckpoint = name; }

constexpr size_t kDeliveryThreads = 4;

class SmtpHandler {
 public:
  using Connection = TConnectionRecord;

  SmtpHandler() { ActiveDeliveryPool = &pool_; }
  ~SmtpHandler() { ActiveDeliveryPool = nullptr; }

  platform::Event* WakeEvent() { return &pool_.Finished(); }

  // Replies for the messages stored since the last pass; the connection then
  // goes on with whatever it sent meanwhile.
  void OnWake(std::vector<std::unique_ptr<Connection>>& connections) {
    for (auto& job : pool_.TakeFinished()) {
      auto c = std::find_if(connections.begin(), connections.end(),
                            [&](const auto& c) { return c->id == job->connection && !c->removed; });
      if (c == connections.end()) {
        ReleaseDeliveryJob(*job);
        continue;
      }
      FinishDelivery(**c, *job);
      SplitLines(**c);
    }
  }

  std::unique_ptr<Connection> Accept(platform::Socket socket, const platform::SocketAddress& peer,
                                     const platform::SocketAddress& listenAddress) {
    auto c = std::make_unique<Connection>();
    c->id = ++lastConnectionId_;
    Checkpoint("B4");
    c->socket = std::move(socket);
    c->peer = peer;
    c->peerIPText = peer.AddressText();
    c->peerIPv4 = peer.address;
    Checkpoint("B5");
    c->lastActivity = platform::TickCount();
    Checkpoint("B6");
    core::QueueSendText(c->sendQueue, "220 " + core::Settings.serverHostName + " Ready\r\n");
    core::WriteLog(SMTPLogPrefix(*c) + kConnectedLog + listenAddress.AddressText());
    core::FlushSendQueue(*c);
    Checkpoint("B7");
    return c;
  }

  bool Service(Connection& c, uint32_t events) {
    Checkpoint("C2");
    if (events & platform::kFdRead) {
      if (!ReadInput(c)) return false;
      if (c.removed) return false;
    }
    if (events & platform::kFdWrite) core::FlushSendQueue(c);
    if (events & platform::kFdClose) {
      Checkpoint("CB");
      core::WriteLog(SMTPLogPrefix(c) + kDisconnectedLog);
      FreeConnection(c);
      core::FlushLog();
    } else {
      Checkpoint("CE");
    }
    return false;
  }

  void IdleCheck(Connection& c, uint32_t now) {
    if (server::TickDistance(c.lastActivity, now) > kOutputRetryMs && !c.sendQueue.Empty()) {
      c.lastActivity = now;
      core::FlushSendQueue(c);
    }
    if (server::TickDistance(c.lastActivity, now) > static_cast<uint32_t>(core::Settings.tcpIdleTime)) {
      core::WriteLog(SMTPLogPrefix(c) + kIdleLog);
      CloseConnection(c);
      FreeConnection(c);
    }
  }

  void Drop(Connection& c) {
    core::FreeSendQueue(c.sendQueue);
    FreeConnection(c);
  }

 private:
  // Returns false when the record is not to be looked at further this pass.
  bool ReadInput(Connection& c) {
    if (c.state == csClosing) return false;
    Checkpoint("C3");
    char buffer[kReceiveSize];
    long received = c.socket.Receive(buffer, sizeof buffer);
    Checkpoint("C4");
    if (c.state == csClosing || received < 0) return false;
    std::string_view chunk(buffer, static_cast<size_t>(received));
    if (c.state == csData) {
      if (received > 0) ProcessSMTPCommand(c, "", std::string(chunk));
      return false;
    }
    // The bound is checked before the chunk is appended, as the client may
    // legitimately be one chunk past it when its line end arrives.
    if (c.input.size() > static_cast<size_t>(core::Settings.tcpMaxBufferSize)) {
      core::QueueSendText(c.sendQueue, kLineTooLongReply);
      core::FlushSendQueue(c);
      core::WriteLog(SMTPLogPrefix(c) + kLineTooLongLog);
      FreeConnection(c);
      return false;
    }
    Checkpoint("C5");
    c.input.append(chunk);
    SplitLines(c);
    return true;
  }

  void SplitLines(Connection& c) {
    std::string command, argument;
    while (!c.delivering && c.state != csData && server::TakeLine(c.input, command, argument)) {
      Checkpoint("C6");
      if (c.state != csClosing) ProcessSMTPCommand(c, command, argument);
      Checkpoint("C7");
    }
    // Bytes that follow an accepted DATA in the same packet are message data.
    if (c.state == csData && !c.input.empty()) {
      std::string data;
      data.swap(c.input);
      ProcessSMTPCommand(c, "", data);
    }
    Checkpoint("C8");
  }

  DeliveryPool pool_{kDeliveryThreads, DeliverJob};
  uint64_t lastConnectionId_ = 0;
};

constexpr const char* kNoValidIps = "Terminating SMTP Server; No valid IPs given";
constexpr const char* kRespawning = "Respawning a new SMTP Thread";
constexpr uint16_t kSmtpPort = 25;
// The listen backlog bounds the queue of connections not yet accepted; a
// handful drops bursts of clients on Linux, so it is generous here.
constexpr int kListenBacklog = 128;
constexpr uint32_t kWaitMs = 1000;
constexpr uint32_t kFirstIdleCheckMs = 10000;
constexpr uint32_t kIdleCheckPeriodMs = 5000;
constexpr uint32_t kStartPauseMs = 500;

const server::ServerVariant& SmtpVariant() {
  static const server::ServerVariant variant{
      "SMTP", &core::SMTPListenList, kSmtpPort, kListenBacklog, kWaitMs, false,
      kFirstIdleCheckMs, kIdleCheckPeriodMs, kNoValidIps,
      "SMTP Error creating socket on ", "SMTP Error binding socket on ", "SMTP Error listening on ",
      "SMTP Error setting events on ", "SMTP Server attached to ", false, kRespawning,
      &SMTPCheckpoint, StartSMTPServer};
  return variant;
}

void SMTPServerThreadBody() {
  if (MessageBuffer.empty()) MessageBuffer.resize(kMessageBufferSize);
  SmtpHandler handler;
  server::ServerLoop<SmtpHandler>(SmtpVariant(), handler).Run();
  std::vector<uint8_t>().swap(MessageBuffer);
}

}  // namespace

std::string SMTPLogPrefix(const std::string& peerIPText) {
  return core::LogTimestamp() + " SMTP [" + peerIPText + "] ";
}

std::string SMTPLogPrefix(const TConnectionRecord& c) { return SMTPLogPrefix(c.peerIPText); }

void Reply(TConnectionRecord& c, const std::string& text) {
  core::QueueSendText(c.sendQueue, text + "\r\n");
  core::WriteLog(SMTPLogPrefix(c) + "Out: " + text);
  core::FlushSendQueue(c);
}

void CloseConnection(TConnectionRecord& c) {
  if (!c.sendQueue.Empty()) core::FlushSendQueue(c);
  c.socket.Close();
  c.input.clear();
  c.state = csClosing;
  // Nothing more can arrive on a closed socket: the loop drops the record
  // after this pass instead of keeping it until the idle check.
  c.removed = true;
}

void FreeConnection(TConnectionRecord& c) {
  Checkpoint("G1");
  core::FreeSendQueue(c.sendQueue);
  ReturnTempFile(c);
  Checkpoint("G2");
  Checkpoint("G3");
  c.recipients.clear();
  c.socket.ShutdownBoth();
  c.socket.Close();
  Checkpoint("G4");
  c.input.clear();
  c.removed = true;
  Checkpoint("G5");
}

void StartSMTPServer() {
  SMTPServerThread.Start(SMTPServerThreadBody);
  platform::SleepMs(kStartPauseMs);
}

}  // namespace smtp
