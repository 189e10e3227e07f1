#include "queue/MailThread.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <stdexcept>

#include "core/AddressList.h"
#include "core/Config.h"
#include "core/ErrorTexts.h"
#include "core/Log.h"
#include "core/TlsSettings.h"
#include "core/MailStore.h"
#include "core/Paths.h"
#include "core/ServerLoop.h"
#include "core/TextUtil.h"
#include "platform/Clock.h"
#include "platform/Net.h"
#include "platform/Process.h"
#include "queue/HandOff.h"
#include "queue/Notices.h"

namespace queue {

core::ServerThreadSlot MailThreadSlot;

namespace {

// Log texts of the queue thread.
constexpr char kSystemStarted[] = "Mail-Queueing system started";
constexpr char kNewMessagesAdded[] = "New messages added to Queue";
constexpr char kDisconnected[] = "Disconnected";
constexpr char kIdleExpired[] = "Idle time expired... Disconnecting";
constexpr char kAttempting[] = "Attempting to deliver mail to ";
constexpr char kHandOffQueued[] = "New message added to Queue via External Process.";
constexpr char kHandOffLocal[] = "New message sent to local user via External Process.";
constexpr char kHandOffNoDomain[] = "Hand-off not stored: no hosted domain for ";
constexpr char kHandOffRefused[] = "Hand-off refused: ";
constexpr char kHandOffNotQueued[] = "Hand-off could not be queued for ";
constexpr char kException[] = "MAIL Exception: ";
constexpr char kErrp[] = " ERRP: ";
constexpr char kRespawning[] = "Respawning a new MailThread";
// Log texts of the client.
constexpr char kConnecting[] = "Connecting to ";
constexpr char kErrorCreatingSocket[] = "MAIL Error creating socket to ";
constexpr char kErrorSettingEvents[] = "SMTP Error setting events on ";
constexpr char kConnectFailed[] = "Connection failed to ";
constexpr char kInp[] = "Inp: ";
constexpr char kOut[] = "Out: ";
constexpr char kNextMessage[] = "...Next message";
constexpr char kServiceNotAvailable[] = "Error: Service not available";
constexpr char kDelayingMessage[] = "Delaying Message";
constexpr char kErrorInProcessing[] = "Error in processing  [Delay]";
constexpr char kInsufficientStorage[] = "Error: Insufficient system storage [Delay]";
constexpr char kCommandUnrecognized[] = "Error: Command unrecognized [Delay]";
constexpr char kSyntaxError[] = "Error: Syntax error [Delay]";
constexpr char kBadSequence[] = "Error: Bad sequence of commands [Delay]";
constexpr char kParameterNotImplemented[] = "Error: Command parameter not implemented [Delay]";
constexpr char kMailboxUnavailableReturn[] = "Error: Mailbox unavailable [Returning mail to sender]";
constexpr char kMailboxUnavailableDelay[] = "Error: Mailbox unavailable [Delay]";
constexpr char kUserNotLocal[] = "Error: User not local <";
constexpr char kUserNotLocalEnd[] = "> [Delay]";
constexpr char kUnprocessable[] = "Unprocessable Error";
constexpr char kErrorLoadingMail[] = "Error loading mail #";
constexpr char kDataSent[] = "Out: DATA sent (";
constexpr char kDataSentEnd[] = " bytes).";
constexpr char kCouldNotLoad[] = "Could not load message: ";
constexpr char kStartTls[] = "STARTTLS";
constexpr char kTlsStarted[] = "TLS started with ";
constexpr char kTlsFailed[] = "TLS failed with ";
constexpr char kTlsFallback[] = "; trying again in plain text";
constexpr char kTlsNotStarted[] = "TLS could not be started with ";

constexpr const char* kNoSuchUserTexts[] = {"no such user", "no such mailbox", "no such account",
                                            "no user",      "no mailbox",      "no account"};

constexpr uint32_t kStartPauseMs = 2000;
constexpr uint32_t kFirstIdleCheckMs = 10000;
constexpr uint32_t kIdleCheckPeriodMs = 2500;
constexpr uint32_t kNewConnectionGraceMs = 10000;
constexpr uint32_t kOutputRetryMs = 1000;
constexpr double kRescanDays = 0.04;
constexpr double kAttemptHoldDays = 0.05;
constexpr size_t kReceiveSize = 4096;
constexpr size_t kInputFloor = 8192;
constexpr size_t kBodyChunk = 64 * 1024;
constexpr int kRespawnWaits = 60;
constexpr uint32_t kRespawnWaitMs = 60000;
constexpr int kBelowNormal = 5;

std::string Prefix() { return MailLogPrefix(); }
void Log(const std::string& text) { core::WriteLog(Prefix() + text); }

std::string FileNameOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string IndexNameOf(const std::string& path) { return queue::IndexNameOf(FileNameOf(path)); }

}  // namespace

bool IsNoSuchUser(const std::string& text) {
  for (const char* phrase : kNoSuchUserTexts)
    if (core::ContainsNoCase(text, phrase)) return true;
  return false;
}

void NeutraliseLoneDots(std::string& window, int64_t windowStart, int64_t from, int64_t length, int64_t size) {
  int64_t first = std::max<int64_t>(from, 2);
  int64_t last = std::min<int64_t>(from + length - 1, size - 3);
  for (int64_t p = first; p <= last; ++p) {
    size_t i = static_cast<size_t>(p - windowStart);
    if (window[i] == '.' && window[i - 2] == '\r' && window[i - 1] == '\n' && window[i + 1] == '\r' &&
        window[i + 2] == '\n')
      window[i] = ' ';
  }
}

namespace {

// A body the SMTP server queued is the message as received, its closing
// "." line included: sent as it is, it ends the data itself. A body handed
// over from a program has no such line and gets one. Turning the stored "."
// into a blank and adding another terminator would append two lines to
// every relayed message.
std::string BodyEnd(platform::File& file, int64_t size) {
  constexpr std::string_view kTerminated = "\r\n.\r\n";
  char tail[5] = {};
  size_t length = static_cast<size_t>(std::min<int64_t>(size, 5));
  if (length > 0 && file.ReadAt(tail, length, size - static_cast<int64_t>(length)) != static_cast<long>(length))
    return "\r\n.\r\n";
  std::string_view end(tail, length);
  if (end == kTerminated || (size == 3 && end == ".\r\n")) return {};
  if (size == 0 || end.ends_with("\r\n")) return ".\r\n";
  return "\r\n.\r\n";
}

// The resolver starts at the server the options name, else at the one the
// gateway setting gives ("Gateway found at" is logged then).
dns::ResolverOptions ResolverOptionsOf(const MailThreadOptions& options) {
  dns::ResolverOptions resolver = options.resolver;
  if (options.dnsServer) {
    resolver.server = *options.dnsServer;
  } else {
    const core::TConfig* config = core::ActiveConfig();
    resolver.server = dns::DnsServerAddress(config ? config->Gateway() : platform::SocketAddress{});
  }
  return resolver;
}

}  // namespace

// ------------------------------------------------------------------ start

MailThread::MailThread(MailThreadOptions options)
    : options_(std::move(options)), resolver_(events_, ResolverOptionsOf(options_)), index_(core::QueueDir()) {
  lastRescan_ = platform::NowDateTime();
  nextIdleCheck_ = platform::TickCount() + kFirstIdleCheckMs;
  SetNewQueueEntryEvent(&newQueueEntry_);
  if (options_.handOff) {
    handOffRequest_ = platform::NamedEvent::Create(kHandOffRequestEvent);
    handOffArea_ = platform::SharedMapping::OpenOrCreate(kHandOffArea, kHandOffAreaSize);
    if (handOffArea_) std::memset(handOffArea_->Data() + kHandOffMessageOffset, 0, kHandOffClearSize);
  }
  LoadAddressCache(cache_, options_.programDir);
  LoadStaticRoutes(cache_, options_.programDir);
  core::WriteLog(kSystemStarted);
}

MailThread::~MailThread() {
  for (size_t i = connections_.size(); i-- > 0;) {
    connections_[i]->socket.ShutdownBoth();
    connections_[i]->socket.Close();
  }
  connections_.clear();
  SetNewQueueEntryEvent(nullptr);
  SaveAddressCache(cache_, options_.programDir);
  core::FlushLog();
}

// ------------------------------------------------------------------ loop

bool MailThread::AllFinished() const {
  return std::all_of(connections_.begin(), connections_.end(), [](const auto& c) {
    return c->state == osFinished || c->state == osClosed;
  });
}

bool MailThread::Idle() const { return AllFinished() && !scan_ && !walking_ && waiting_.empty(); }

void MailThread::Trigger() {
  if (walking_) walkAgain_ = true;
  scan_ = true;
}

bool MailThread::Pass(uint32_t waitMs) {
  checkpoint_ = "0A0";
  if (AllFinished() && (scan_ || !routed_.empty())) ScanNextEntry();
  checkpoint_ = "0A1";
  platform::Event* events[] = {&newQueueEntry_, &core::StopEvent()};
  std::vector<platform::NamedEvent*> named;
  if (handOffRequest_) named.push_back(&*handOffRequest_);
  platform::SocketEvents::WaitResult woke = events_.Wait(events, named, std::min(waitMs, resolver_.NextDueMs()));
  checkpoint_ = "0A2";
  resolver_.Service();
  TakeLookups();
  ServiceConnections();
  if (woke.event == 0) {
    Log(kNewMessagesAdded);
    Trigger();
  }
  if (core::StopEvent().IsSet()) stop_ = true;
  if (woke.named == 0) TakeHandOff();
  if (index_.Refresh()) Trigger();
  double now = platform::NowDateTime();
  if (now - lastRescan_ > kRescanDays) {
    lastRescan_ = now;
    Trigger();
  }
  if (static_cast<int32_t>(platform::TickCount() - nextIdleCheck_) > 0) {
    nextIdleCheck_ = platform::TickCount() + kIdleCheckPeriodMs;
    IdleCheck();
  }
  core::FlushLog();
  return !stop_;
}

void MailThread::ServiceConnections() {
  checkpoint_ = "A0";
  for (size_t i = connections_.size(); i-- > 0;) {
    checkpoint_ = "A0A";
    OutboundConnection& c = *connections_[i];
    checkpoint_ = "A0B";
    if (!c.socket.Valid()) continue;
    checkpoint_ = "A0C";
    uint32_t found = events_.Enumerate(c.socket);
    checkpoint_ = "A0D";
    if (c.connectFailed || ((found & platform::kFdConnect) && c.socket.ConnectError() != 0)) {
      c.connectFailed = false;
      Log(kConnectFailed + dns::DottedAddress(c.address) + " " + core::SocketErrorText(c.socket.ConnectError()));
      FinishConnection(c);
      continue;
    }
    if (found & platform::kFdRead) {
      checkpoint_ = "A1";
      Read(c);
    }
    if ((found & platform::kFdWrite) && c.socket.Valid()) {
      checkpoint_ = "B1";
      c.lastActivity = platform::TickCount();
      Flush(c);
    }
    if ((found & platform::kFdClose) && c.socket.Valid() && c.socket.IsTls() && !c.socket.TlsHandshakeDone()) {
      FallBackToPlain(c);  // the peer gave up in the handshake
      continue;
    }
    if ((found & platform::kFdClose) && c.socket.Valid()) {
      checkpoint_ = "C1";
      Log(kDisconnected);
      c.socket.Close();
      checkpoint_ = "C4";
      connections_.erase(connections_.begin() + static_cast<long>(i));
      checkpoint_ = "C5";
    }
  }
}

void MailThread::Read(OutboundConnection& c) {
  char buffer[kReceiveSize];
  long received = c.socket.Receive(buffer, sizeof buffer);
  if (c.socket.IsTls() && !c.socket.TlsHandshakeDone() &&
      (received == 0 || (received < 0 && platform::LastSocketError() != platform::kWouldBlock))) {
    FallBackToPlain(c);
    return;
  }
  if (c.socket.IsTls() && !c.tlsLogged && c.socket.TlsHandshakeDone()) {
    c.tlsLogged = true;
    Log(kTlsStarted + dns::DottedAddress(c.address) + ": " + c.socket.TlsDescription());
  }
  if (received < 0 || c.state == osClosed) received = 0;
  if (received > 0) c.lastActivity = platform::TickCount();
  size_t limit = std::max<size_t>(static_cast<size_t>(std::max(core::Settings.tcpMaxBufferSize, 0)), kInputFloor);
  if (c.input.size() + static_cast<size_t>(received) > limit) return;  // a peer that never ends a line
  c.input.append(buffer, static_cast<size_t>(received));
  size_t taken = 0;
  for (size_t end; (end = c.input.find("\r\n", taken)) != std::string::npos;) {
    std::string line = c.input.substr(taken, end - taken);
    taken = end + 2;
    size_t blank = line.find(' ');
    std::string codeWord = blank == std::string::npos ? line : line.substr(0, blank);
    std::string rest = blank == std::string::npos ? std::string() : line.substr(blank + 1);
    checkpoint_ = "A2";
    bool plain = !c.socket.IsTls();
    if (c.state != osClosed) HandleReply(c, core::LowerCase(codeWord), rest);
    if (c.state == osClosed) break;
    if (plain && c.socket.IsTls()) {
      // What followed the 220 in plain text is never taken as sent under TLS.
      c.input.clear();
      return;
    }
  }
  if (taken > 0) c.input.erase(0, std::min(taken, c.input.size()));
}

void MailThread::IdleCheck() {
  uint32_t now = platform::TickCount();
  uint32_t limit = 2 * static_cast<uint32_t>(std::max(core::Settings.tcpIdleTime, 0));
  for (size_t i = connections_.size(); i-- > 0;) {
    OutboundConnection& c = *connections_[i];
    if (core::TickDistance(c.lastActivity, now) > kOutputRetryMs && !c.sendQueue.Empty() && c.socket.Valid()) {
      c.lastActivity = now;
      Flush(c);
    }
    if (core::TickDistance(c.lastActivity, now) <= limit) continue;
    if (c.state != osClosed) FinishConnection(c);
    connections_.erase(connections_.begin() + static_cast<long>(i));
    Log(kIdleExpired);
  }
}

// ------------------------------------------------------------------ walk

void MailThread::ScanNextEntry() {
  // Connection code that runs out of addresses calls back in here; the walk
  // is carried on by this loop instead of ever deeper calls.
  if (inScan_) {
    stepAgain_ = true;
    return;
  }
  inScan_ = true;
  try {
    do {
      stepAgain_ = false;
      ScanStep();
    } while (stepAgain_);
  } catch (...) {
    inScan_ = false;
    throw;
  }
  inScan_ = false;
}

void MailThread::ScanStep() {
  checkpoint_ = "J1";
  if (DeliverRouted() || !scan_) return;
  if (index_.Refresh()) Trigger();
  for (;;) {
    if (!walking_) {
      walkNames_ = index_.Names();
      walkNext_ = 0;
      walking_ = true;
      walkAgain_ = false;
    }
    nextCandidate_ = 0;
    checkpoint_ = "J3A";
    if (walkNext_ >= walkNames_.size()) {
      checkpoint_ = "J3C";
      walking_ = false;
      checkpoint_ = "J3D";
      scan_ = walkAgain_;
      checkpoint_ = "J3E";
      return;
    }
    if (waiting_.size() >= kMaxWaitingEntries) return;  // the walk goes on as lookups end
    std::string name = walkNames_[walkNext_++];
    checkpoint_ = "J4";
    if (!waiting_.contains(name) && Attempt(name)) return;
  }
}

bool MailThread::Attempt(const std::string& name) {
  double now = platform::NowDateTime();
  const QueueRecord* seen = index_.Find(name);
  if (!seen || now < seen->NextRetry) return false;  // gone, or not due by all we know
  currentPath_ = core::QueueDir() + name;
  if (!ReadQueueEntry(currentPath_, current_)) {
    index_.Forget(name);
    return false;
  }
  if (now < current_.NextRetry) {
    index_.Remember(name, current_);
    return false;
  }
  current_.NextRetry = now + kAttemptHoldDays;
  WriteQueueEntry(currentPath_, current_);
  index_.Remember(name, current_);
  checkpoint_ = "J7";
  std::string destination = current_.Destination.Text();
  Log(kAttempting + destination);
  currentDomain_ = core::DomainOf(destination);
  delivered_ = false;
  plainOnly_ = {};
  checkpoint_ = "J8";
  // Entries queued before recipients were checked at queueing.
  if (std::string problem = UnqueueableRecipient(destination); !problem.empty()) {
    Log(problem);
    ReturnEntry(currentPath_, problem);
    return false;
  }
  Route route = RouteEntry(current_, cache_);
  if (route.From == Route::Source::kDns) {
    AwaitLookup(name);
    return false;
  }
  if (route.From == Route::Source::kCache) checkpoint_ = "JA3";
  Deliver(route);
  if (route.From == Route::Source::kCache) checkpoint_ = "JA4";
  return true;
}

void MailThread::Deliver(const Route& route) {
  candidates_ = route.Candidates;
  nextCandidate_ = 0;
  currentAddress_ = route.Current;
  ConnectNext(route.Current);
}

void MailThread::AwaitLookup(const std::string& name) {
  lookups_[resolver_.Start(dns::LookupKind::kMailExchangers, currentDomain_)] = name;
  waiting_.insert(name);
}

void MailThread::TakeLookups() {
  for (const dns::LookupResult& result : resolver_.TakeFinished()) {
    auto found = lookups_.find(result.id);
    if (found == lookups_.end()) continue;
    std::string name = std::move(found->second);
    lookups_.erase(found);
    std::string path = core::QueueDir() + name;
    QueueRecord record;
    if (!ReadQueueEntry(path, record)) {  // delivered over a reused connection, or removed
      waiting_.erase(name);
      index_.Forget(name);
      continue;
    }
    Route route = RouteFromLookup(record.Destination.Text(), result, options_.loopbackExchangers);
    if (!route.Failed) {
      routed_.emplace_back(name, std::move(route));
      continue;
    }
    waiting_.erase(name);
    if (route.Permanent)
      ReturnEntry(path, route.Error);
    else
      DelayEntry(path, route.Error);
  }
}

bool MailThread::DeliverRouted() {
  while (!routed_.empty()) {
    auto [name, route] = std::move(routed_.front());
    routed_.pop_front();
    waiting_.erase(name);
    currentPath_ = core::QueueDir() + name;
    if (!ReadQueueEntry(currentPath_, current_)) {
      index_.Forget(name);
      continue;
    }
    currentDomain_ = core::DomainOf(current_.Destination.Text());
    delivered_ = false;
    plainOnly_ = {};
    Deliver(route);
    return true;
  }
  return false;
}

// ------------------------------------------------------------------ hand-off

void MailThread::TakeHandOff() {
  if (!handOffArea_) return;
  std::span<uint8_t> area(handOffArea_->Data(), handOffArea_->Size());
  std::string error;
  std::optional<HandOffRequest> request = ParseHandOff(area, error);
  if (!request) {
    Log(kHandOffRefused + error);
  } else if (TestRCPT(request->recipient.c_str()) != 0) {
    if (QueueMessageFromBuffer(request->recipient, request->sender, {}, request->message, Signing::kAuthor)) {
      Trigger();
      Log(kHandOffQueued);
    } else {
      Log(kHandOffNotQueued + request->recipient);
    }
  } else if (DomainNameToIndex(core::DomainOf(request->recipient).c_str()) == -1) {
    Log(kHandOffNoDomain + request->recipient);
  } else {
    std::string plain = DotUnstuffed(
        std::string_view(reinterpret_cast<const char*>(request->message.data()), request->message.size()));
    core::OpenedMailBox box = core::OpenMailBoxFor(request->recipient);
    if (box.handle.Valid()) SendMessage(box.handle.Get(), plain.data(), static_cast<int32_t>(plain.size()), 0);
    Log(kHandOffLocal);
  }
  // Everything after the unused first field is cleared, the length too, so
  // that a stray signal can never hand over the last message again.
  std::memset(area.data() + kHandOffSenderOffset, 0, area.size() - kHandOffSenderOffset);
  platform::NamedEvent::Signal(kHandOffDoneEvent);
}

// ------------------------------------------------------------------ client

void MailThread::ConnectNext(dns::Address4 address) {
  const char* local = "H1";
  try {
    for (;;) {
      bool given = !platform::IsZeroAddress(address);
      if (given) {
        currentAddress_ = address;
      } else {
        while (nextCandidate_ < candidates_.size() && platform::IsZeroAddress(candidates_[nextCandidate_]))
          ++nextCandidate_;
        if (nextCandidate_ >= candidates_.size()) {
          ScanNextEntry();
          return;
        }
        currentAddress_ = candidates_[nextCandidate_++];
      }
      local = "H2";
      if (!platform::IsZeroAddress(currentAddress_) && !core::LocalAddressList.Contains(currentAddress_)) break;
      if (given) return;  // a manual or cached route to an unusable address
      address = {};
    }
    local = "H3";
    std::string dotted = dns::DottedAddress(currentAddress_);
    Log(kConnecting + dotted);
    platform::Socket socket = platform::Socket::CreateTcp();
    local = "H4";
    if (!socket.Valid()) {
      core::WriteLog(kErrorCreatingSocket + dotted + core::SocketErrorText(platform::LastSocketError()));
      return;
    }
    auto c = std::make_unique<OutboundConnection>();
    c->socket = std::move(socket);
    c->lastActivity = platform::TickCount() + kNewConnectionGraceMs;
    c->address = currentAddress_;
    for (auto& other : connections_)
      if (other->queueFileName == currentPath_ && other->state != osClosed) other->state = osFinished;
    c->queueFileName = currentPath_;
    OutboundConnection& record = *c;
    connections_.push_back(std::move(c));
    local = "H5";
    if (!events_.Add(record.socket, platform::kFdClientMask))
      core::WriteLog(kErrorSettingEvents + dotted + core::SocketErrorText(platform::LastSocketError()));
    local = "H6";
    platform::SocketAddress to;
    to.address = currentAddress_;
    to.SetPort(options_.port);
    if (!record.socket.Connect(to)) record.connectFailed = true;  // refused at once: the next pass moves on
    record.state = osHelloSent;
    if (localAddressText_.empty()) {
      platform::SocketAddress mine = record.socket.LocalAddress();
      if (!platform::IsZeroAddress(mine.address)) localAddressText_ = mine.AddressText();
    }
    local = "H9";
  } catch (const std::exception& e) {
    core::WriteLog(std::string(kException) + e.what() + kErrp + local);
  }
}

bool MailThread::OfferStartTls(OutboundConnection& c) {
  if (!core::Settings.outboundStartTls || !c.offersStartTls || c.socket.IsTls() || c.address == plainOnly_ ||
      !core::ClientTls())
    return false;
  core::QueueSendText(c.sendQueue, std::string(kStartTls) + "\r\n");
  Log(kOut + std::string(kStartTls));
  c.state = osStartTlsSent;
  return true;
}

// The handshake runs inside the socket's sends and receives: the EHLO that
// must follow it waits in the queue until the session takes it.
void MailThread::StartClientTls(OutboundConnection& c) {
  c.offersStartTls = false;
  if (!c.socket.StartTls(*core::ClientTls())) {
    Log(kTlsNotStarted + dns::DottedAddress(c.address) + kTlsFallback);
    return FallBackToPlain(c);
  }
  c.state = osHelloSent;
  core::QueueSendText(c.sendQueue, "EHLO " + core::Settings.serverHostName + "\r\n");
  Log(kOut + std::string("EHLO ") + core::Settings.serverHostName);
}

void MailThread::FallBackToPlain(OutboundConnection& c) {
  std::string error = c.socket.TlsError();
  Log(kTlsFailed + dns::DottedAddress(c.address) + ": " + (error.empty() ? "connection closed" : error) +
      kTlsFallback);
  dns::Address4 address = c.address;
  plainOnly_ = address;
  c.socket.Close();
  core::FreeSendQueue(c.sendQueue);
  c.body.reset();
  c.state = osClosed;
  ConnectNext(address);
}

void MailThread::DelayEntry(const std::string& path, const std::string& error) {
  DelayQueueEntry(path, error);
  QueueRecord delayed;
  if (ReadQueueEntry(path, delayed)) index_.Remember(FileNameOf(path), delayed);
}

void MailThread::ReturnEntry(const std::string& path, const std::string& error) {
  QueueRecord record;
  if (ReadQueueEntry(path, record)) {
    record.LastError.Set(error);
    WriteQueueEntry(path, record);
  }
  ReturnToSender(path);
  index_.Forget(FileNameOf(path));
}

void MailThread::GreetingFallback(int code, std::string& command) {
  ++fallbackCount_;
  const std::string& host = core::Settings.serverHostName;
  if (fallbackCount_ == 1) command = "HELO " + host;
  if (fallbackCount_ == 2) command = "EHLO [" + localAddressText_ + "]";
  if (fallbackCount_ == 3) command = code == 500 ? "QUIT" : "Quit";
}

void MailThread::HandleReply(OutboundConnection& c, const std::string& codeWord, const std::string& rest) {
  checkpoint_ = "G1";
  if (core::Settings.outboundStartTls && c.state == osHelloSent && codeWord.size() >= 3 &&
      codeWord.compare(0, 3, "250") == 0) {
    // An extension line: "250-STARTTLS", or "250 STARTTLS" last.
    std::string keyword = codeWord.size() > 4 ? codeWord.substr(4) : core::LowerCase(rest);
    if (keyword == "starttls") c.offersStartTls = true;
  }
  if (codeWord.size() >= 4 && codeWord[3] == '-') return;  // a continuation line
  Log(kInp + codeWord + " " + rest);
  int32_t code = 0;
  if (!core::ParseInt32(codeWord, code)) code = 0;
  if (c.state == osStartTlsSent) {
    if (code == 220) {
      StartClientTls(c);
      if (c.socket.Valid()) Flush(c);
      return;
    }
    // Refused after all: the message goes on in plain text, as after EHLO.
    c.state = osHelloSent;
    plainOnly_ = c.address;
    code = 250;
  }
  std::string command;
  auto finish = [&](const char* quit) {
    command = quit;
    c.state = osFinished;
  };
  auto logged = [&](const char* text) { Log(text); };
  switch (code) {
    case 220:
      checkpoint_ = "G1A";
      core::QueueSendText(c.sendQueue, "EHLO " + core::Settings.serverHostName + "\r\n");
      Log(kOut + std::string("EHLO ") + core::Settings.serverHostName);
      fallbackCount_ = 0;
      c.state = osHelloSent;
      c.offersStartTls = false;
      break;
    case 250:
      checkpoint_ = "G1B";
      if (c.state == osHelloSent && OfferStartTls(c)) break;
      if (c.state == osHelloSent || c.state == osNextMessage) {
        command = "MAIL FROM:<" + current_.Source.Text() + ">";
        c.state = osMailSent;
      } else if (c.state == osMailSent) {
        command = "RCPT TO:<" + current_.Destination.Text() + ">";
        c.state = osRcptSent;
      } else if (c.state == osRcptSent) {
        command = "DATA";
      } else if (c.state == osBodySent) {
        // Accepted: only now is the entry removed. A crash before this
        // line may deliver it twice, never lose it.
        delivered_ = true;
        DeleteQueueEntry(c.queueFileName);
        index_.Forget(IndexNameOf(c.queueFileName));
        if (!NextMessageSameDomain(c, false)) command = "QUIT";
        c.state = osFinished;
        candidates_.clear();
        cache_.CacheAddress(currentDomain_, currentAddress_);
      }
      break;
    case 354:
      checkpoint_ = "G1C";
      StartBody(c);
      break;
    case 421:
      checkpoint_ = "G1D";
      logged(kServiceNotAvailable);
      finish("QUIT");
      break;
    case 450:
      checkpoint_ = "G1E";
      DelayEntry(c.queueFileName, rest);
      logged(kDelayingMessage);
      finish("QUIT");
      break;
    case 451:
      checkpoint_ = "G1F";
      logged(kErrorInProcessing);
      DelayEntry(c.queueFileName, rest);
      finish("QUIT");
      break;
    case 452:
      checkpoint_ = "G1G";
      logged(kInsufficientStorage);
      DelayEntry(c.queueFileName, rest);
      finish("QUIT");
      break;
    case 500:
      if (c.state == osHelloSent) {
        checkpoint_ = "G1H";
        GreetingFallback(code, command);
      } else {
        checkpoint_ = "G8A";
        logged(kCommandUnrecognized);
        DelayEntry(c.queueFileName, rest);
        finish("Quit");
      }
      break;
    case 501:
      checkpoint_ = "G1J";
      if (c.state == osHelloSent) {
        GreetingFallback(code, command);
      } else if (c.state == osRcptSent) {
        ReturnEntry(c.queueFileName, rest);
      } else {
        finish("Quit");
        logged(kSyntaxError);
        DelayEntry(c.queueFileName, rest);
      }
      break;
    case 502:
      checkpoint_ = "G1K";
      ++fallbackCount_;
      if (c.state == osHelloSent) {
        if (fallbackCount_ == 1) {
          core::QueueSendText(c.sendQueue, "HELO " + core::Settings.serverHostName + "\r\n");
          Log("HELO " + core::Settings.serverHostName);
        } else {
          finish("Quit");
        }
      }
      break;
    case 503:
      checkpoint_ = "G1L";
      if (c.state == osHelloSent) {
        GreetingFallback(code, command);
      } else {
        logged(kBadSequence);
        DelayEntry(c.queueFileName, rest);
        finish("Quit");
      }
      break;
    case 504:
      checkpoint_ = "G1M";
      logged(kParameterNotImplemented);
      DelayEntry(c.queueFileName, rest);
      finish("Quit");
      break;
    case 550:
      checkpoint_ = "G1N";
      if (IsNoSuchUser(rest)) {
        logged(kMailboxUnavailableReturn);
        ReturnEntry(c.queueFileName, rest);
      } else {
        logged(kMailboxUnavailableDelay);
        DelayEntry(c.queueFileName, rest);
      }
      finish("Quit");
      break;
    case 551:
      checkpoint_ = "G1P";
      Log(kUserNotLocal + rest + kUserNotLocalEnd);
      DelayEntry(c.queueFileName, rest);
      finish("Quit");
      break;
    default:
      if ((code >= 505 && code <= 549) || (code >= 552 && code <= 599)) {
        logged(kUnprocessable);
        DelayEntry(c.queueFileName, rest);
        finish("Quit");
      }
      break;
  }
  checkpoint_ = "G1Q";
  if (c.state == osFinished && NextMessageSameDomain(c, true)) command.clear();
  if (!command.empty()) {
    core::QueueSendText(c.sendQueue, command + "\r\n");
    Log(kOut + command);
  }
  Flush(c);
  if (c.state == osFinished) FinishConnection(c);
}

void MailThread::StartBody(OutboundConnection& c) {
  c.state = osBodySent;
  std::optional<platform::File> file;
  if (std::optional<std::string> body = BodyPathOf(c.queueFileName))
    file = platform::File::Open(*body, platform::File::kRead);
  if (!file) {
    Log(kErrorLoadingMail + std::to_string(platform::LastSystemError()));
    return;
  }
  c.bodySize = file->Size();
  c.bodySent = 0;
  c.bodyEnd = BodyEnd(*file, c.bodySize);
  c.body = std::move(file);
  Log(kDataSent + std::to_string(c.bodySize) + kDataSentEnd);
}

// Queues the body a piece at a time, each piece when the one before has
// been taken by the socket, so memory stays bounded whatever the size.
// False when the file could not be read: the message is then abandoned
// without its terminator, so the server never takes a cut message.
bool MailThread::PumpBody(OutboundConnection& c) {
  while (c.body && c.sendQueue.Empty()) {
    int64_t length = std::min<int64_t>(kBodyChunk, c.bodySize - c.bodySent);
    int64_t windowStart = std::max<int64_t>(0, c.bodySent - 2);
    int64_t windowEnd = std::min<int64_t>(c.bodySize, c.bodySent + length + 2);
    std::string window(static_cast<size_t>(windowEnd - windowStart), '\0');
    size_t filled = 0;
    while (filled < window.size()) {
      long n = c.body->ReadAt(window.data() + filled, window.size() - filled,
                              windowStart + static_cast<int64_t>(filled));
      if (n <= 0) break;
      filled += static_cast<size_t>(n);
    }
    if (filled < window.size()) {
      Log(kCouldNotLoad + std::string(filled == 0 && platform::LastSystemError() ? std::strerror(platform::LastSystemError())
                                                                                   : "the body file ended early"));
      c.body.reset();
      return false;
    }
    // A body that ends with its own "." line keeps that line as its end.
    int64_t checked = c.bodyEnd.empty() ? c.bodySize - 3 : c.bodySize;
    NeutraliseLoneDots(window, windowStart, c.bodySent, length, checked);
    size_t skip = static_cast<size_t>(c.bodySent - windowStart);
    core::QueueSendBytes(c.sendQueue, window.data() + skip, static_cast<size_t>(length));
    c.bodySent += length;
    if (c.bodySent >= c.bodySize) {
      core::QueueSendText(c.sendQueue, c.bodyEnd);
      c.body.reset();
    }
    core::FlushSendQueue(c.socket, c.sendQueue);
  }
  return true;
}

void MailThread::Flush(OutboundConnection& c) {
  core::FlushSendQueue(c.socket, c.sendQueue);
  if (c.body && !PumpBody(c)) FinishConnection(c);
}

void MailThread::FinishConnection(OutboundConnection& c) {
  checkpoint_ = "K1";
  checkpoint_ = "K2";
  c.socket.Close();
  checkpoint_ = "K4";
  core::FreeSendQueue(c.sendQueue);
  c.body.reset();
  checkpoint_ = "K6";
  c.state = osClosed;
  checkpoint_ = "K7";
  if (delivered_ || nextCandidate_ > candidates_.size())
    ScanNextEntry();
  else
    ConnectNext({});
  checkpoint_ = "K8";
}

bool MailThread::NextMessageSameDomain(OutboundConnection& c, bool switchOver) {
  if (!delivered_) return false;
  index_.Refresh();
  std::string domain = DomainKey(current_.Destination.Text());
  std::string own = FileNameOf(c.queueFileName);
  for (const std::string& name : index_.OfDomain(domain, own)) {
    QueueRecord record;
    if (!ReadQueueEntry(core::QueueDir() + name, record)) {
      index_.Forget(name);
      continue;
    }
    if (DomainKey(record.Destination.Text()) != domain) {
      index_.Remember(name, record);
      continue;
    }
    if (switchOver) {
      Log(kNextMessage);
      c.state = osNextMessage;
      c.queueFileName = core::QueueDir() + name;
      current_ = record;
      delivered_ = false;
      core::QueueSendText(c.sendQueue, "NOOP\r\n");
      core::FlushSendQueue(c.socket, c.sendQueue);
    }
    return true;
  }
  return false;
}

// ------------------------------------------------------------------ thread

namespace {

MailThreadOptions ChildOptions() {
  MailThreadOptions options;
  options.programDir = core::ProgramDir();
  return options;
}

void MailThreadBody() {
  platform::LowerThreadPriority(kBelowNormal);
  platform::SleepMs(kStartPauseMs);
  bool crashed = false;
  {
    std::unique_ptr<MailThread> thread;
    try {
      thread = std::make_unique<MailThread>(ChildOptions());
      while (thread->Pass()) {
      }
    } catch (const std::exception& e) {
      crashed = true;
      core::WriteLog(std::string(kException) + e.what() + kErrp + (thread ? thread->Checkpoint() : ""));
    }
  }  // shut down: connections closed, address cache saved
  if (!crashed) return;
  for (int i = 0; i < kRespawnWaits; ++i)
    if (core::StopEvent().Wait(kRespawnWaitMs)) return;
  core::WriteLog(kRespawning);
  StartMailThread();
}

}  // namespace

void StartMailThread() { MailThreadSlot.Start(MailThreadBody); }

}  // namespace queue
