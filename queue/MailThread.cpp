#include "queue/MailThread.h"

#include <algorithm>
#include <exception>

#include "core/Config.h"
#include "core/Log.h"
#include "core/Paths.h"
#include "core/TlsSettings.h"
#include "platform/Clock.h"
#include "platform/Files.h"
#include "platform/Process.h"
#include "queue/HandOff.h"
#include "queue/Maildrop.h"

namespace queue {

core::ServerThreadSlot MailThreadSlot;

namespace {

// Log texts of the queue thread.
constexpr char kSystemStarted[] = "Mail-Queueing system started";
constexpr char kNewMessagesAdded[] = "New messages added to Queue";
constexpr char kException[] = "MAIL Exception: ";
constexpr char kErrp[] = " ERRP: ";
constexpr char kRespawning[] = "Respawning a new MailThread";
constexpr char kDropNotOwned[] = "The drop directory is not this account's: dropped messages are not taken: ";

constexpr uint32_t kStartPauseMs = 2000;
constexpr double kRescanDays = 0.04;
constexpr int kRespawnWaits = 60;
constexpr uint32_t kRespawnWaitMs = 60000;
constexpr int kBelowNormal = 5;
constexpr double kMsPerDay = 86400000.0;
// A connection that keeps finishing entries at once (each one gone) is
// handed no more than this many in one pass.
constexpr int kHandOversPerPass = 64;
// A session between entries stays open this long for the next entry of its
// destination (messages arriving one after another go over one session),
// unless its slot is wanted for another destination.
constexpr uint32_t kReuseHoldMs = 1000;

void Log(const std::string& text) { core::WriteLog(MailLogPrefix() + text); }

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

ClientContext ClientContextOf(const MailThreadOptions& options, platform::SocketEvents& events,
                              TCachedAddressList& cache) {
  ClientContext context;
  context.events = &events;
  context.cache = &cache;
  context.timeouts = options.timeouts;
  context.hostName = core::Settings.serverHostName;
  context.startTls = core::Settings.outboundStartTls;
  context.tls = core::ClientTls();
  context.loginUser = core::Settings.relayHostUser;
  context.loginPassword = core::Settings.relayHostPassword;
  return context;
}

}  // namespace

// ------------------------------------------------------------------ start

MailThread::MailThread(MailThreadOptions options)
    : options_(std::move(options)),
      resolver_(events_, ResolverOptionsOf(options_)),
      index_(core::QueueDir()),
      walk_(index_, resolver_, cache_, WalkOptions{options_.port, options_.loopbackExchangers}),
      client_(ClientContextOf(options_, events_, cache_)) {
  lastRescan_ = platform::NowDateTime();
  SetNewQueueEntryEvent(&newQueueEntry_);
  if (options_.handOff) {
    handOffRequest_ = platform::NamedEvent::Create(kHandOffRequestEvent);
    handOffArea_ = platform::SharedMapping::OpenOrCreate(kHandOffArea, kHandOffAreaSize);
    if (handOffArea_) std::fill_n(handOffArea_->Data() + kHandOffMessageOffset, kHandOffClearSize, uint8_t{0});
    dropSignal_ = platform::NamedEvent::Create(kDropEvent);
    // Taken from only when this account may remove what it has taken.
    dropsReady_ = platform::MakeDropDirectory(DropDirectory()) && platform::OwnsDirectory(DropDirectory());
    if (!dropsReady_) Log(kDropNotOwned + DropDirectory());
  }
  LoadAddressCache(cache_, options_.programDir);
  LoadStaticRoutes(cache_, options_.programDir);
  core::WriteLog(kSystemStarted);
  TakeDropDirectory();
}

MailThread::~MailThread() {
  connections_.clear();  // each closes its socket
  SetNewQueueEntryEvent(nullptr);
  SaveAddressCache(cache_, options_.programDir);
  core::FlushLog();
}

void MailThread::RemoveNamedObjects() {
  if (handOffArea_) platform::SharedMapping::Remove(kHandOffArea);
}

std::string MailThread::DropDirectory() const { return options_.programDir + kDropDirectory; }

// ------------------------------------------------------------------ loop

bool MailThread::Idle() const { return connections_.empty() && walk_.Idle(); }

uint32_t MailThread::WaitMs(uint32_t waitMs) const {
  uint32_t now = platform::TickCount();
  uint32_t wait = std::min(waitMs, resolver_.NextDueMs());
  for (const auto& c : connections_) {
    wait = std::min(wait, c->NextDueMs(now));
    if (c->Wanted() == OutboundConnection::Wants::kEntry)
      wait = std::min(wait, kReuseHoldMs - std::min(kReuseHoldMs, c->BetweenMs(now)));
  }
  double due = (walk_.NextDue() - platform::NowDateTime()) * kMsPerDay;
  if (due < static_cast<double>(wait)) wait = due <= 0 ? 0 : static_cast<uint32_t>(due) + 1;
  return wait;
}

bool MailThread::Pass(uint32_t waitMs) {
  checkpoint_ = "0A1";
  platform::Event* events[] = {&newQueueEntry_, &core::StopEvent()};
  std::vector<platform::NamedEvent*> named;
  if (handOffRequest_) named.push_back(&*handOffRequest_);
  if (dropSignal_) named.push_back(&*dropSignal_);
  platform::SocketEvents::WaitResult woke = events_.Wait(events, named, WaitMs(waitMs));
  checkpoint_ = "0A2";
  resolver_.Service();
  walk_.TakeLookups();
  checkpoint_ = "A0";
  ServiceConnections();
  if (woke.event == 0) Log(kNewMessagesAdded);
  if (core::StopEvent().IsSet()) stop_ = true;
  if (handOffRequest_ && woke.named == 0) TakeHandOffRequest();
  if (dropSignal_ && woke.named == (handOffRequest_ ? 1 : 0)) TakeDropDirectory();
  double now = platform::NowDateTime();
  if (now - lastRescan_ > kRescanDays) {
    lastRescan_ = now;
    walk_.Rescan();
    TakeDropDirectory();
  }
  checkpoint_ = "J1";
  walk_.Refresh();
  walk_.Expire(now);
  walk_.Scan(now);
  checkpoint_ = "J4";
  Dispatch();
  core::FlushLog();
  return !stop_;
}

void MailThread::ServiceConnections() {
  uint32_t now = platform::TickCount();
  for (auto& c : connections_) {
    checkpoint_ = "A0C";
    uint32_t found = c->socket.Valid() ? events_.Enumerate(c->socket) : 0;
    checkpoint_ = "A1";
    if (found) c->Service(found);
    checkpoint_ = "A2";
    c->Tick(now);
    Settle(*c);
  }
}

// The entries a connection is done with go back to the walk.
void MailThread::Settle(OutboundConnection& c) {
  for (EntryEnd& end : c.TakeEnded()) walk_.Ended(std::move(end));
}

size_t MailThread::ConnectionsTo(const std::string& destination) const {
  return static_cast<size_t>(std::count_if(connections_.begin(), connections_.end(),
                                           [&](const auto& c) { return c->Destination() == destination; }));
}

// Whether a session between entries waits for more of its destination:
// while its entries are being routed, or for a moment when its slot is not
// wanted by another destination.
bool MailThread::Holds(const OutboundConnection& c, uint32_t now, size_t limit) const {
  if (!c.Reusable(now)) return false;
  if (walk_.Expecting(c.Destination())) return true;
  bool slotWanted = connections_.size() >= limit && walk_.HasReady();
  return !slotWanted && c.BetweenMs(now) < kReuseHoldMs;
}

// Connections between entries get the next due entry of their destination
// (or end); then new connections start while there is room.
void MailThread::Dispatch() {
  uint32_t now = platform::TickCount();
  size_t limit = static_cast<size_t>(std::max(core::Settings.maxOutboundConnections, 1));
  for (auto& c : connections_) {
    for (int n = 0; n < kHandOversPerPass && c->Wanted() == OutboundConnection::Wants::kEntry; ++n) {
      std::optional<CarriedEntry> entry;
      if (c->Reusable(now)) entry = walk_.NextFor(c->Destination());
      if (entry) {
        c->Carry(std::move(*entry));
      } else if (!Holds(*c, now, limit)) {
        c->Quit();
      } else {
        break;  // it waits for entries of its destination
      }
      Settle(*c);
    }
  }
  std::erase_if(connections_, [](const auto& c) { return c->Wanted() == OutboundConnection::Wants::kEnd; });
  size_t perDestination = static_cast<size_t>(std::max(core::Settings.maxDomainConnections, 1));
  while (connections_.size() < limit) {
    std::optional<CarriedEntry> entry =
        walk_.NextStart([&](const std::string& d) { return ConnectionsTo(d) >= perDestination; });
    if (!entry) break;
    auto c = std::make_unique<OutboundConnection>(client_, std::move(*entry));
    c->Start();
    Settle(*c);
    if (c->Wanted() != OutboundConnection::Wants::kEnd) connections_.push_back(std::move(c));
  }
}

// ------------------------------------------------------------------ hand-off

void MailThread::TakeHandOffRequest() {
  if (!handOffArea_) return;
  TakeHandOff(std::span<uint8_t>(handOffArea_->Data(), handOffArea_->Size()));
  platform::NamedEvent::Signal(kHandOffDoneEvent);
}

void MailThread::TakeDropDirectory() {
  if (dropsReady_) TakeDrops(DropDirectory());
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
      thread->RemoveNamedObjects();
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
