/*
 * Runs the SMTP receiving server on the shared server loop. SmtpHandler joins the protocol to
 * core::RunServerThread, which is set up by SmtpVariant, and owns the SmtpThread that holds
 * per-thread state: connection ids, spare message files, the delivery pool and the mail
 * authentication service. Received input goes through ProcessSmtpInput to the command processor or
 * to the message data. Accepted messages go to Deliver. In threads mode, finished jobs signal
 * FinishedEvent, and OnWake matches each one to its connection by id and replies. FreeConnection
 * releases a record's mail authentication state, send queue and message file.
 */
#include "smtp/SmtpServer.h"

#include <algorithm>

#include "core/AddressList.h"
#include "core/Config.h"
#include "core/Log.h"
#include "core/MailStore.h"
#include "core/TlsSettings.h"
#include "dns/Resolver.h"
#include "mailauth/Settings.h"
#include "platform/Clock.h"

namespace smtp {

core::Checkpoint SMTPCheckpoint;
core::ServerThreadSlot SMTPServerThread;

namespace {

constexpr const char* kTempFilePrefix = "Moo";
// The most emptied message files kept for reuse; one returned beyond this count is dropped.
constexpr size_t kSpareTempFiles = 64;
constexpr size_t kDeliveryThreads = 4;

// The loop's handler: SMTP's part of accepting, reading and dropping. It
// owns the thread's state.
class SmtpHandler {
 public:
  using Connection = TConnectionRecord;
  // Flags matching the optional members this handler defines: Busy, WakeEvent, OnWake, Attach and
  // NextDueMs.
  static constexpr unsigned kHooks =
      core::kBusyHook | core::kWakeEventHook | core::kOnWakeHook | core::kAttachHook | core::kNextDueMsHook;

  SmtpHandler() = default;

  std::unique_ptr<Connection> NewConnection() {
    auto c = std::make_unique<Connection>();
    // Ids count up from 1 within the thread, so a finished delivery finds its connection by id,
    // not by pointer, and finds nothing once that connection is gone.
    c->id = thread_.NextConnectionId();
    SMTPCheckpoint.Pass("B4");
    return c;
  }
  std::string Greeting() { return "220 " + core::Settings.serverHostName + " Ready\r\n"; }
  std::string LogPrefix(const Connection& c) { return SMTPLogPrefix(c); }

  void ProcessInput(Connection& c) { ProcessSmtpInput(thread_, c); }

  void Attach(platform::SocketEvents& events) { thread_.AttachMailAuth(events); }
  uint32_t NextDueMs(const std::vector<std::unique_ptr<Connection>>& connections, uint32_t) {
    MailAuthService* m = thread_.MailAuth();
    // With no mail authentication service, no check deadline shortens the loop's wait.
    return m ? m->NextDueMs(connections) : platform::kInfinite;
  }

  // Input is held while a message is being stored or an RCPT waits for the block lists. Only
  // storing counts as busy.
  bool HoldsInput(const Connection& c) { return c.delivering || c.mailAuth.waitingForBlockLists; }
  bool Busy(const Connection& c) { return c.delivering; }
  void Free(Connection& c) { FreeConnection(thread_, c); }

  // nullptr in inline mode, which has no pool, so only the stop event ends the wait.
  platform::Event* WakeEvent() { return thread_.FinishedEvent(); }

  // Replies for the messages stored since the last pass; the loop then lets
  // each connection go on with whatever it sent meanwhile.
  void OnWake(std::vector<std::unique_ptr<Connection>>& connections) {
    // Mail authentication answers and deadlines are handled before the delivery replies of this
    // pass.
    if (MailAuthService* m = thread_.MailAuth()) m->OnWake(thread_, connections);
    for (auto& job : thread_.TakeFinished()) {
      // Removed records are skipped, so a reply never goes to a connection that is being dropped.
      auto c = std::find_if(connections.begin(), connections.end(),
                            [&](const auto& c) { return c->id == job->connection && !c->removed; });
      if (c == connections.end()) {
        thread_.ReturnTempFile(job->file);  // its client has gone; the message is stored
        continue;
      }
      FinishDelivery(thread_, **c, *job);
    }
  }

 private:
  // The server thread always stores on delivery threads; inline mode is only for tests driving the
  // command processor.
  SmtpThread thread_{DeliveryMode::kThreads};
};

// The listen backlog bounds the queue of connections not yet accepted; a
// handful drops bursts of clients on Linux, so it is generous here.
constexpr int kListenBacklog = 128;
constexpr uint32_t kStartPauseMs = 500;

// Negative settings are clamped to 0 before conversion to unsigned; for example, a tcpIdleTime of
// -1 gives an idleLimitMs of 0. Built at each thread start, so settings are read then.
core::ServerVariant SmtpVariant() {
  return core::ServerVariant{
      .name = "SMTP",
      .listen = {.list = &core::SMTPListenList, .defaultPort = core::kSmtpPort, .backlog = kListenBacklog},
      .timing = {.waitMs = 1000,
                 .connectionsFirst = false,
                 .endPassAfterIO = false,
                 .firstIdleCheckMs = 10000,
                 .idleCheckPeriodMs = 5000,
                 .idleLimitMs = static_cast<uint32_t>(std::max<int64_t>(core::Settings.tcpIdleTime, 0))},
      .input = {.receiveSize = 4000,
                .bound = static_cast<size_t>(std::max<int64_t>(core::Settings.tcpMaxBufferSize, 0))},
      .texts = {.lineTooLongReply = "500 This message is too long\r\n",
                .lineTooLongLog = "Disconnected: Message too long.",
                .idleLog = "Idle time expired... Disconnecting",
                .connectedLog = "Connected to SMTP via ",
                .disconnectedLog = "Disconnected",
                .noValidIps = "Terminating SMTP Server; No valid IPs given",
                .errorCreating = "SMTP Error creating socket on ",
                .errorBinding = "SMTP Error binding socket on ",
                .errorListening = "SMTP Error listening on ",
                .errorSettingEvents = "SMTP Error setting events on ",
                .errorAccepting = "SMTP Error accepting on ",
                .attached = "SMTP Server attached to ",
                .attachedShowsPort = false,
                .respawn = "Respawning a new SMTP Thread"},
      .recovery = {.checkpoint = &SMTPCheckpoint, .respawn = StartSMTPServer},
      .tls = {.list = &core::SMTPSListenList, .defaultPort = core::kSmtpsPort, .context = core::ServerTls()},
      .peers = {.limits = {.simultaneous = static_cast<uint32_t>(std::max(core::Settings.smtpConnectionsPerPeer, 0)),
                           .perMinute = static_cast<uint32_t>(std::max(core::Settings.smtpConnectionsPerMinute, 0))},
                .refusal = "421 4.7.0 Too many connections\r\n",
                .exempt = core::ExemptFromPeerLimits},
  };
}

void SMTPServerThreadBody() { core::RunServerThread<SmtpHandler>(SmtpVariant()); }

}  // namespace

SmtpThread::SmtpThread(DeliveryMode mode) : mode_(mode), messageBuffer_(kMessageBufferSize) {
  // Four threads, each running DeliverJob on submitted jobs; inline mode has no pool.
  if (mode_ == DeliveryMode::kThreads) pool_.emplace(kDeliveryThreads, DeliverJob);
}

std::optional<platform::TempFile> SmtpThread::TakeTempFile() {
  // With no spare left, a fresh file is created.
  if (spareTempFiles_.empty()) return platform::TempFile::Create(kTempFilePrefix);
  std::optional<platform::TempFile> file(std::move(spareTempFiles_.back()));
  spareTempFiles_.pop_back();
  return file;
}

void SmtpThread::ReturnTempFile(std::optional<platform::TempFile>& file) {
  // A file is kept only while fewer than 64 are spare and it truncates to empty. In every case the
  // caller's optional ends up empty.
  if (file && spareTempFiles_.size() < kSpareTempFiles && file->Handle().Truncate(0))
    spareTempFiles_.push_back(std::move(*file));
  file.reset();
}

void SmtpThread::Deliver(TConnectionRecord& c, std::unique_ptr<DeliveryJob> job) {
  // Set before storing starts so that ProcessSmtpInput and HoldsInput take no more input until
  // FinishDelivery. Inline, storing and replying both happen here before returning.
  c.delivering = true;
  if (pool_) {
    pool_->Submit(std::move(job));
    return;
  }
  DeliverJob(*job);
  FinishDelivery(*this, c, *job);
}

std::vector<std::unique_ptr<DeliveryJob>> SmtpThread::TakeFinished() {
  // Inline deliveries have already replied in Deliver, so there is nothing to collect.
  return pool_ ? pool_->TakeFinished() : std::vector<std::unique_ptr<DeliveryJob>>{};
}

platform::Event* SmtpThread::FinishedEvent() { return pool_ ? &pool_->Finished() : nullptr; }

void SmtpThread::AttachMailAuth(platform::SocketEvents& events) {
  const mailauth::Settings& settings = mailauth::ActiveSettings();
  // With neither checks nor block lists configured, no service is made; MailAuth() then returns
  // null and every caller skips it.
  if (!settings.checks && settings.blockLists.empty()) return;
  dns::ResolverOptions options = dns::DefaultResolverOptions();
  const core::TConfig* config = core::ActiveConfig();
  // The resolver asks the configured gateway's DNS server, or a default address when no
  // configuration is active.
  options.server = dns::DnsServerAddress(config ? config->Gateway() : platform::SocketAddress{});
  mailAuth_ = std::make_unique<MailAuthService>(events, options);
}

// Lines are commands until DATA is accepted; from then on everything held is
// message data. Nothing is taken while a message is being stored or a
// login waits for its answer.
void ProcessSmtpInput(SmtpThread& thread, TConnectionRecord& c) {
  // Each condition stops command taking: storing, deferral, removal, accepted DATA, or an RCPT
  // held for the block lists. Lines left over stay in the input for a later pass.
  while (!c.delivering && !c.deferred && !c.removed && c.state != csData && !c.mailAuth.waitingForBlockLists) {
    if (c.authStep != AuthStep::kNone) {
      // During an AUTH exchange the line is taken raw, not split or lower-cased, and replies are
      // flushed at once because the client waits for them.
      std::optional<std::string> response = c.input.TakeRawLine();
      if (!response) break;
      ProcessAuthResponse(c, *response);
      if (c.socket.Valid()) core::FlushSendQueue(c);
      continue;
    }
    std::optional<core::LineInput::Line> line = c.input.TakeLine();
    if (!line) break;
    SMTPCheckpoint.Pass("C6");
    // Once closing, lines are still taken but discarded.
    if (c.state != csClosing) ProcessSMTPCommand(thread, c, line->command, line->argument);
    SMTPCheckpoint.Pass("C7");
  }
  // Everything held after DATA goes to the message as one chunk.
  if (c.state == csData && !c.input.Empty()) ProcessMessageData(thread, c, c.input.TakeAll());
  SMTPCheckpoint.Pass("C8");
}

std::string SMTPLogPrefix(const std::string& peerIPText) {
  return core::LogTimestamp() + " SMTP [" + peerIPText + "] ";
}

std::string SMTPLogPrefix(const TConnectionRecord& c) { return SMTPLogPrefix(c.peerIPText); }

void Reply(TConnectionRecord& c, const std::string& text) {
  core::QueueSendText(c.sendQueue, text + "\r\n");
  core::WriteLog(SMTPLogPrefix(c) + "Out: " + text);
}

void CloseConnection(TConnectionRecord& c) {
  // Queued replies are flushed before the socket closes, or they would be lost.
  if (!c.sendQueue.Empty()) core::FlushSendQueue(c);
  c.socket.Close();
  c.input.Clear();
  c.state = csClosing;
  // Nothing more can arrive on a closed socket: the loop drops the record
  // after this pass instead of keeping it until the idle check.
  c.removed = true;
}

void FreeConnection(SmtpThread& thread, TConnectionRecord& c) {
  SMTPCheckpoint.Pass("G1");
  // Mail authentication state goes first, so its pending lookups stop naming this connection.
  if (MailAuthService* m = thread.MailAuth()) m->Free(c);
  core::FreeSendQueue(c.sendQueue);
  // The message file goes back to the thread's spares rather than being deleted.
  thread.ReturnTempFile(c.tempFile);
  SMTPCheckpoint.Pass("G2");
  SMTPCheckpoint.Pass("G3");
  c.recipients.clear();
  c.socket.ShutdownBoth();
  c.socket.Close();
  SMTPCheckpoint.Pass("G4");
  c.input.Clear();
  c.removed = true;
  SMTPCheckpoint.Pass("G5");
}

void StartSMTPServer() {
  SMTPServerThread.Start(SMTPServerThreadBody);
  // Pauses after starting the thread; both the first start and every respawn pass through here.
  platform::SleepMs(kStartPauseMs);
}

}  // namespace smtp
