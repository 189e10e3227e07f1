// One listening-server loop for every server of the program (SMTP, POP3 and
// web administration). A server is one thread that owns its listening
// sockets and all its connections: it waits on one socket-event object,
// accepts, services each connection (newest first), runs an idle check, and
// after an exception drops everything and lets a fresh thread take over.
//
// The loop does what every server does the same way: accepting (peer
// address, greeting, the "Connected to" line), reading into one bounded
// input buffer, retrying output, holding back the input of a peer that does
// not read its replies, and dropping quiet or stuck connections. The
// protocols plug in as handlers (ServerHandler below says what a handler
// has); their documented differences are the fields of ServerVariant,
// grouped by concern.
//
// TLS is the loop's too, for every protocol alike:
// - Implicit TLS: the addresses in ServerVariant::tls.list are listened on
//   as well, and a connection accepted there is encrypted from its first
//   byte (the greeting is its first record). A protocol's "listen xxxs"
//   entries need only that list and ServerVariant::tls.context.
// - A command that switches an open connection to TLS (STARTTLS, STLS): the
//   handler queues its reply, calls c.StartTlsAfterReply() and returns.
//   Everything the peer sent after the command is thrown away at once (a
//   command injected in plain text must never be taken as sent under TLS),
//   nothing more is read until the reply is sent, and then the handshake
//   starts on the same connection. The handler resets its own session state
//   when it calls this; c.Encrypted() tells it later whether TLS is on.
// An encrypted connection is serviced exactly as a plain one: the same read
// pause, input bounds, idle drop and stuck-output drop (a peer that stalls
// in the handshake is quiet, and dropped as such). A handshake must also
// end within kTlsHandshakeLimitMs, however the peer trickles its bytes.
// The loop logs the handshake's outcome on the connection ("TLS started:
// ..." or "TLS failed: ...").
//
// Abuse is the loop's too: per-peer connection limits (ServerVariant::peers,
// at accept), and steps a protocol puts off (Connection::Defer: a login
// answered after a guessing delay) run on the loop's timer, never by
// sleeping the thread.
#pragma once

#include <algorithm>
#include <array>
#include <concepts>
#include <cstdint>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/AddressList.h"
#include "core/ErrorTexts.h"
#include "core/Log.h"
#include "core/PeerLimits.h"
#include "core/SendQueue.h"
#include "core/ServerThreads.h"
#include "platform/Clock.h"
#include "platform/Net.h"
#include "platform/Socket.h"
#include "platform/Tls.h"
#include "platform/UniqueFd.h"

namespace core {

// Received bytes not yet taken as lines. A line ends with CR LF only; a line
// longer than the bound (or held bytes that can no longer end one within
// it) is never handed out: the loop refuses the connection instead.
class LineInput {
 public:
  struct Line {
    std::string command;   // the first word, lower-cased
    std::string argument;  // the rest after the first blank
  };

  // The longest line taken, without its CR LF.
  void SetBound(size_t length) { maxLine_ = length; }
  void Append(std::string_view bytes) { held_.append(bytes); }
  // The first complete line, unless it is over the bound.
  std::optional<Line> TakeLine();
  // The same line as sent, without CR LF (a protocol's reply to a
  // challenge, where case matters).
  std::optional<std::string> TakeRawLine();
  bool HasLine() const;
  // The first line (complete or not) can no longer be taken.
  bool OverBound() const;
  std::string TakeAll() { return std::exchange(held_, {}); }
  bool Empty() const { return held_.empty(); }
  void Clear() { std::string().swap(held_); }

 private:
  std::string held_;
  size_t maxLine_ = 65536;
};

// Received bytes for a protocol that takes whole requests rather than lines
// (HTTP): the bound is on all the bytes held.
class ByteInput {
 public:
  void SetBound(size_t bytes) { bound_ = bytes; }
  void Append(std::string_view bytes) { held_.append(bytes); }
  // What is held, for the protocol to take what it can from the front.
  std::string& Held() { return held_; }
  bool OverBound() const { return held_.size() > bound_; }
  bool Empty() const { return held_.empty(); }
  void Clear() { std::string().swap(held_); }

 private:
  std::string held_;
  size_t bound_ = 65536;
};

// What the loop does with a connection's input: it sets the bound from the
// variant, appends what it receives, and refuses a connection whose input
// is over the bound once the protocol has taken what it can.
template <class Input>
concept LoopInput = requires(Input& in, const Input& held, std::string_view bytes, size_t bound) {
  in.SetBound(bound);
  in.Append(bytes);
  in.Clear();
  { held.OverBound() } -> std::same_as<bool>;
  { held.Empty() } -> std::same_as<bool>;
};

// What every connection record holds for the loop; Input is LineInput for
// the line protocols.
template <LoopInput InputType>
struct BasicConnection {
  using Input = InputType;

  platform::Socket socket;
  SendQueue sendQueue;
  platform::SocketAddress peer{};
  std::array<uint8_t, 4> peerIPv4{};
  std::string peerIPText;
  uint32_t lastActivity = 0;
  Input input;
  bool readPaused = false;  // input is left in the socket for now
  bool removed = false;     // the loop drops the record after the pass
  bool tlsStartPending = false;  // TLS starts once the queued output is sent
  bool tlsAnnounced = false;     // the handshake's outcome is logged
  uint32_t tlsStartedAt = 0;     // when the handshake began
  bool peerCounted = false;      // counted by the server's per-peer limits

  // A step the protocol put off: nothing more is read or taken from the
  // input until the loop runs it, once due.
  struct Deferred {
    uint32_t dueAt = 0;
    std::function<void()> step;
  };
  std::optional<Deferred> deferred;
  void Defer(uint32_t delayMs, std::function<void()> step) {
    deferred = Deferred{platform::TickCount() + delayMs, std::move(step)};
  }

  // Call right after queuing the reply that announces TLS: drops the input
  // held after the command, reads nothing more in plain text, and starts
  // TLS once the reply has gone out.
  void StartTlsAfterReply() {
    tlsStartPending = true;
    input.Clear();
  }
  bool Encrypted() const { return socket.IsTls(); }
};

using ConnectionBase = BasicConnection<LineInput>;

// Log texts of the loop's TLS steps (after the connection's prefix).
inline constexpr const char* kTlsStartedLog = "TLS started: ";
inline constexpr const char* kTlsFailedLog = "TLS failed: ";
inline constexpr const char* kTlsUnavailableLog = "TLS could not be started";
inline constexpr const char* kTlsListenerNoCertificate = "TLS listen address without a certificate: ";
inline constexpr const char* kTlsListenerSuffix = " (TLS)";
inline constexpr const char* kTlsTooSlow = "handshake not finished within 10 s";
inline constexpr const char* kTooManyConnectionsLog = "Refused: too many connections from this address";

// Names the loop stores in the server's checkpoint variable as it passes
// each point; nullptr leaves the variable as it is.
struct LoopCheckpoints {
  const char* afterWait = "B1";
  const char* beforeListeners = nullptr;
  const char* eachListener = "B2";
  const char* accepting = "B3";
  const char* accepted = "B8";
  const char* beforeConnections = "C1";
  const char* reading = "C3";
  const char* closing = "CB";
  const char* closingListeners = "F1";
  const char* freeingConnections = "F5";
  const char* shutDown = "F8";
};

// Where a server listens.
struct ListenSetup {
  TAddressList* list = nullptr;
  uint16_t defaultPort = 0;  // for entries without a port
  int backlog = 128;
};

// The order of a pass, its wait and the dropping of quiet connections.
struct LoopTiming {
  uint32_t waitMs = 1000;
  bool connectionsFirst = false;  // service connections before listeners
  bool endPassAfterIO = false;    // a connection that read or wrote ends the pass
  uint32_t firstIdleCheckMs = 10000;
  uint32_t idleCheckPeriodMs = 5000;
  uint32_t idleLimitMs = 60000;   // quiet (or stuck output) longer than this: dropped
};

// What is read and held of a connection's input.
struct InputBounds {
  size_t receiveSize = 4096;  // asked of the socket at a time
  size_t bound = 65536;       // of the connection's input (LineInput: the longest line, without CR LF)
};

// The loop's replies and log lines.
struct LoopTexts {
  const char* lineTooLongReply = "";  // sent before an over-bound connection is dropped
  const char* lineTooLongLog = "";
  const char* idleLog = "";
  const char* connectedLog = "";                 // + the listen address; "" logs nothing
  const char* disconnectedLog = "Disconnected";  // "" logs nothing
  const char* noValidIps = "";
  const char* errorCreating = "";
  const char* errorBinding = "";
  const char* errorListening = "";
  const char* errorSettingEvents = "";
  const char* errorAccepting = "";
  const char* attached = "";
  bool attachedShowsPort = false;
  std::string (*listenerLogPrefix)() = nullptr;  // in front of the listener lines
  const char* respawn = "";
};

// What a failure leaves behind: the last checkpoint passed, and the fresh
// thread that takes over.
struct Recovery {
  Checkpoint* checkpoint = nullptr;  // the server's; the loop passes `checkpoints`
  LoopCheckpoints checkpoints{};
  std::function<void()> respawn{};   // starts a fresh server thread
  uint32_t respawnWaitMs = 60000;    // three of these before the respawn
};

// Implicit TLS: these addresses are listened on too, with TLS from the
// first byte (none without a context).
struct TlsListenSetup {
  TAddressList* list = nullptr;
  uint16_t defaultPort = 0;                       // for entries without a port
  const platform::TlsContext* context = nullptr;  // the certificate; nullptr: no TLS at all
};

// Connections per peer address (PeerLimits). A peer over a limit gets the
// refusal (on a plain-text port) and is closed; one that `exempt` names
// (white-listed, authorised) never is.
struct PeerLimitSetup {
  PeerLimitSettings limits{};
  const char* refusal = "";
  bool (*exempt)(const std::array<uint8_t, 4>& peer) = nullptr;
};

// A server's documented differences, by concern.
struct ServerVariant {
  const char* name = "";  // in "<name> Exception: "
  ListenSetup listen{};
  LoopTiming timing{};
  InputBounds input{};
  LoopTexts texts{};
  Recovery recovery{};
  TlsListenSetup tls{};
  PeerLimitSetup peers{};
};

// Output held for a peer beyond which its input is no longer read: a client
// that sends without reading the replies cannot make the server queue
// without limit.
inline constexpr size_t kMaxPendingOutput = 256 * 1024;
// How often listen entries that could not be set up are tried again.
inline constexpr uint32_t kListenRetryMs = 5000;
// A listener that cannot accept for want of descriptors rests this long.
inline constexpr uint32_t kAcceptRestMs = 1000;
// Connections a listener takes from its queue in one pass: under a flood of
// connections, one a pass left a client waiting seconds for its greeting.
inline constexpr int kAcceptsPerPass = 16;
// Pending output is retried after this much quiet.
inline constexpr uint32_t kOutputRetryMs = 1000;
// A TLS handshake must end this long after it began; a peer that trickles
// it a byte at a time is never quiet, but holds a connection all the same.
inline constexpr uint32_t kTlsHandshakeLimitMs = 10000;
inline constexpr uint32_t kHandshakeCheckMs = 1000;

// Distance between two 32-bit tick counts, either way round.
inline uint32_t TickDistance(uint32_t a, uint32_t b) {
  int32_t d = static_cast<int32_t>(a - b);
  return static_cast<uint32_t>(d < 0 ? -static_cast<int64_t>(d) : d);
}

// After a failure the server stays quiet for up to three waits, then a
// fresh thread takes over unless the child is stopping.
void RespawnAfterFailure(const ServerVariant& v);

// The hooks a handler may have beyond the required ones (ServerHandler). A
// handler lists the ones it has, e.g.
//   static constexpr unsigned kHooks = core::kAcceptedHook | core::kTickHook;
// and the loop calls exactly those. A hook that is listed but missing or of
// another shape, or that is there but not listed, does not compile, so a
// misspelt hook cannot go uncalled.
enum LoopHook : unsigned {
  kAcceptedHook = 1u << 0,   // void Accepted(Connection&): once the loop has filled its part
  kAdmitHook = 1u << 1,      // bool Admit(Connection&): false: closed at once, not a byte sent
  kBusyHook = 1u << 2,       // bool Busy(const Connection&): work under way, never idle
  kWakeEventHook = 1u << 3,  // platform::Event* WakeEvent(): also ends the loop's wait
  kOnWakeHook = 1u << 4,     // void OnWake(ConnectionList&): after every wait
  kTickHook = 1u << 5,       // void Tick(ConnectionList&, uint32_t now): every pass
  kNextDueMsHook = 1u << 6,  // uint32_t NextDueMs(const ConnectionList&, uint32_t now):
                             // ms until Tick has work to do; shortens the wait
  kAttachHook = 1u << 7,     // void Attach(platform::SocketEvents&): once, before the first
                             // wait: the loop's socket-event object, for sockets of the
                             // handler's own (a DNS resolver's), which its OnWake services
};

template <class Handler>
using ConnectionList = std::vector<std::unique_ptr<typename Handler::Connection>>;

template <class Handler>
constexpr unsigned ListedHooks() {
  if constexpr (requires { Handler::kHooks; })
    return Handler::kHooks;
  else
    return 0;
}

template <class Handler, LoopHook hook>
inline constexpr bool kListed = (ListedHooks<Handler>() & hook) != 0;

// What every handler has.
template <class H>
concept RequiredHooks =
    std::derived_from<typename H::Connection, BasicConnection<typename H::Connection::Input>> &&
    requires(H& h, typename H::Connection& c, const typename H::Connection& held) {
      { h.NewConnection() } -> std::same_as<std::unique_ptr<typename H::Connection>>;  // base fields are the loop's
      { h.Greeting() } -> std::convertible_to<std::string>;                             // queued on accept; "" none
      { h.LogPrefix(held) } -> std::convertible_to<std::string>;
      { h.ProcessInput(c) } -> std::same_as<void>;   // takes what it can from c.input
      { h.HoldsInput(held) } -> std::same_as<bool>;  // true: read nothing more for now
      { h.Free(c) } -> std::same_as<void>;           // closes and releases; sets removed
    };

// Each optional hook: listed and of its shape, or not there by that name.
template <class H>
concept AcceptedHookAgrees =
    (kListed<H, kAcceptedHook>
         ? requires(H& h, typename H::Connection& c) { { h.Accepted(c) } -> std::same_as<void>; }
         : !requires { &H::Accepted; });
template <class H>
concept AdmitHookAgrees =
    (kListed<H, kAdmitHook>
         ? requires(H& h, typename H::Connection& c) { { h.Admit(c) } -> std::same_as<bool>; }
         : !requires { &H::Admit; });
template <class H>
concept BusyHookAgrees =
    (kListed<H, kBusyHook>
         ? requires(H& h, const typename H::Connection& c) { { h.Busy(c) } -> std::same_as<bool>; }
         : !requires { &H::Busy; });
template <class H>
concept WakeEventHookAgrees =
    (kListed<H, kWakeEventHook>
         ? requires(H& h) { { h.WakeEvent() } -> std::same_as<platform::Event*>; }
         : !requires { &H::WakeEvent; });
template <class H>
concept OnWakeHookAgrees =
    (kListed<H, kOnWakeHook>
         ? requires(H& h, ConnectionList<H>& list) { { h.OnWake(list) } -> std::same_as<void>; }
         : !requires { &H::OnWake; });
template <class H>
concept TickHookAgrees =
    (kListed<H, kTickHook>
         ? requires(H& h, ConnectionList<H>& list, uint32_t now) { { h.Tick(list, now) } -> std::same_as<void>; }
         : !requires { &H::Tick; });
template <class H>
concept NextDueMsHookAgrees =
    (kListed<H, kNextDueMsHook>
         ? requires(H& h, const ConnectionList<H>& list, uint32_t now) {
             { h.NextDueMs(list, now) } -> std::same_as<uint32_t>;
           }
         : !requires { &H::NextDueMs; });

template <class H>
concept AttachHookAgrees =
    (kListed<H, kAttachHook>
         ? requires(H& h, platform::SocketEvents& events) { { h.Attach(events) } -> std::same_as<void>; }
         : !requires { &H::Attach; });

template <class H>
concept ServerHandler = RequiredHooks<H> && AcceptedHookAgrees<H> && AdmitHookAgrees<H> && BusyHookAgrees<H> &&
                        WakeEventHookAgrees<H> && OnWakeHookAgrees<H> && TickHookAgrees<H> &&
                        NextDueMsHookAgrees<H> && AttachHookAgrees<H>;

template <ServerHandler Handler>
class ServerLoop {
 public:
  using Connection = typename Handler::Connection;

  ServerLoop(ServerVariant variant, Handler& handler)
      : v_(std::move(variant)), handler_(handler), peers_(v_.peers.limits) {}

  // The thread's loop; false when it ended through an exception.
  bool Run() {
    if (v_.listen.list->Count() == 0 && (!v_.tls.list || v_.tls.list->Count() == 0)) {
      WriteLog(v_.texts.noValidIps);
      return true;
    }
    bool failed = false;
    try {
      Loop();
    } catch (const std::exception& e) {
      failed = true;
      LogException(e);
    }
    ShutDown();
    return !failed;
  }

  // Lifts a connection's read pause when it may read again, and runs the
  // input it holds. For handlers that finish work outside the loop.
  void Resume(Connection& c) {
    StartTlsWhenSent(c);  // a reply that announced TLS may have been queued outside ProcessInput
    if (!c.removed) UpdateReading(c);
    if (!c.removed && !c.readPaused && !c.input.Empty()) ProcessHeld(c);
  }

 private:
  struct Listener {
    platform::Socket socket;
    platform::SocketAddress address{};
    bool open = false;
    bool implicitTls = false;
    uint32_t restUntil = 0;
    bool resting = false;
  };

  void Loop() {
    uint32_t nextIdleCheck = platform::TickCount() + v_.timing.firstIdleCheckMs;
    uint32_t nextListenRetry = platform::TickCount() + kListenRetryMs;
    spare_ = platform::ReserveDescriptor();
    OpenListeners(true);
    std::vector<platform::Event*> events{&StopEvent()};
    if constexpr (kListed<Handler, kWakeEventHook>) events.push_back(handler_.WakeEvent());
    if constexpr (kListed<Handler, kAttachHook>) handler_.Attach(events_);
    for (bool last = false; !last;) {
      events_.Wait(events, WaitMs());
      last = StopEvent().IsSet();
      Pass(v_.recovery.checkpoints.afterWait);
      if constexpr (kListed<Handler, kOnWakeHook>) {
        handler_.OnWake(connections_);
        for (auto& c : connections_) Resume(*c);
        RemoveFinished();
      }
      if constexpr (kListed<Handler, kTickHook>) {
        handler_.Tick(connections_, platform::TickCount());
        for (auto& c : connections_) Resume(*c);
        RemoveFinished();
      }
      RunDueSteps();
      if (v_.timing.connectionsFirst) {
        ServiceConnections();
        ServiceListeners();
      } else {
        ServiceListeners();
        ServiceConnections();
      }
      uint32_t now = platform::TickCount();
      DropSlowHandshakes(now);
      if (!last && !connections_.empty() && static_cast<int32_t>(now - nextIdleCheck) >= 0) {
        nextIdleCheck = now + v_.timing.idleCheckPeriodMs;
        IdleCheck();
      }
      if (!last && static_cast<int32_t>(now - nextListenRetry) >= 0) {
        nextListenRetry = now + kListenRetryMs;
        OpenListeners(false);
      }
      FlushLog();  // a pass's lines reach the file before the next wait
    }
  }

  uint32_t WaitMs() {
    uint32_t now = platform::TickCount();
    uint32_t wait = v_.timing.waitMs;
    if constexpr (kListed<Handler, kNextDueMsHook>) wait = std::min(wait, handler_.NextDueMs(connections_, now));
    if (nextStepDue_) {
      int32_t untilStep = std::max(static_cast<int32_t>(*nextStepDue_ - now), 0);
      wait = std::min(wait, static_cast<uint32_t>(untilStep));
    }
    return wait;
  }

  void Pass(const char* checkpoint) {
    if (v_.recovery.checkpoint) v_.recovery.checkpoint->Pass(checkpoint);
  }

  void LogException(const std::exception& e) {
    WriteLog(std::string(v_.name) + " Exception: " + e.what() + " ERRP: " +
             (v_.recovery.checkpoint ? v_.recovery.checkpoint->Name() : ""));
  }

  void LogListenerError(const char* text, const std::string& address) {
    int code = platform::LastSocketError();
    WriteLog(ListenerLogPrefix() + text + address + SocketErrorText(code));
  }

  std::string ListenerLogPrefix() const {
    return v_.texts.listenerLogPrefix ? v_.texts.listenerLogPrefix() : std::string();
  }

  // Sets up every listen entry not yet open. An entry that fails (its port
  // still held by a server that is going away, say) is tried again later.
  void OpenListeners(bool first) {
    if (first) {
      for (size_t i = 0; i < v_.listen.list->Count(); ++i) {
        platform::SocketAddress& entry = v_.listen.list->Items(i);
        if (entry.portNetworkOrder == 0) entry.SetPort(v_.listen.defaultPort);
        listeners_.push_back(std::make_unique<Listener>());
        listeners_.back()->address = entry;
      }
      for (size_t i = 0; v_.tls.list && i < v_.tls.list->Count(); ++i) {
        platform::SocketAddress& entry = v_.tls.list->Items(i);
        if (entry.portNetworkOrder == 0) entry.SetPort(v_.tls.defaultPort);
        if (!v_.tls.context) {
          WriteLog(ListenerLogPrefix() + kTlsListenerNoCertificate + entry.AddressText() + ":" +
                   std::to_string(entry.Port()));
          continue;
        }
        listeners_.push_back(std::make_unique<Listener>());
        listeners_.back()->address = entry;
        listeners_.back()->implicitTls = true;
      }
    }
    for (auto& l : listeners_)
      if (!l->open) OpenListener(*l);
  }

  void OpenListener(Listener& l) {
    std::string address = l.address.AddressText();
    l.socket = platform::Socket::CreateTcp();
    if (!l.socket.Valid()) return LogListenerError(v_.texts.errorCreating, address);
    l.socket.SetReuseAddress();
    if (!l.socket.Bind(l.address)) return LogListenerError(v_.texts.errorBinding, address);
    if (!l.socket.Listen(v_.listen.backlog)) return LogListenerError(v_.texts.errorListening, address);
    if (!events_.Add(l.socket, platform::kFdServerMask)) return LogListenerError(v_.texts.errorSettingEvents, address);
    l.open = true;
    WriteLog(ListenerLogPrefix() + v_.texts.attached + address +
             (v_.texts.attachedShowsPort || l.implicitTls ? ":" + std::to_string(l.address.Port()) : std::string()) +
             (l.implicitTls ? kTlsListenerSuffix : ""));
  }

  void ServiceListeners() {
    Pass(v_.recovery.checkpoints.beforeListeners);
    for (auto& l : listeners_) {
      if (!l->open) continue;
      Pass(v_.recovery.checkpoints.eachListener);
      if (l->resting && static_cast<int32_t>(platform::TickCount() - l->restUntil) >= 0) {
        l->resting = false;
        events_.Add(l->socket, platform::kFdServerMask);
      }
      if (!(events_.Enumerate(l->socket) & platform::kFdAccept)) continue;
      for (int n = 0; n < kAcceptsPerPass && !l->resting && AcceptOne(*l); ++n) {
      }
    }
  }

  // False when no connection was waiting (or none could be taken).
  bool AcceptOne(Listener& l) {
    Pass(v_.recovery.checkpoints.accepting);
    platform::SocketAddress peer{};
    platform::Socket socket = l.socket.Accept(peer);
    if (!socket.Valid()) {
      AcceptFailed(l);
      return false;
    }
    acceptFailureLogged_ = false;
    std::unique_ptr<Connection> c = handler_.NewConnection();
    c->socket = std::move(socket);
    c->peer = peer;
    c->peerIPText = peer.AddressText();
    c->peerIPv4 = peer.address;
    c->lastActivity = platform::TickCount();
    c->input.SetBound(v_.input.bound);
    if constexpr (kListed<Handler, kAcceptedHook>) handler_.Accepted(*c);
    if (!AdmitPeer(*c, l)) return true;
    if constexpr (kListed<Handler, kAdmitHook>) {
      if (!handler_.Admit(*c)) {
        FreeUnlisted(*c);
        return true;
      }
    }
    if (l.implicitTls) {
      if (!c->socket.StartTls(*v_.tls.context)) {
        WriteLog(handler_.LogPrefix(*c) + kTlsUnavailableLog);
        FreeUnlisted(*c);
        return true;
      }
      HandshakeStarted(*c);
    }
    events_.Add(c->socket, platform::kFdServerMask);
    std::string greeting = handler_.Greeting();
    if (!greeting.empty()) QueueSendText(c->sendQueue, greeting);
    if (*v_.texts.connectedLog) WriteLog(handler_.LogPrefix(*c) + v_.texts.connectedLog + l.address.AddressText());
    FlushOutput(*c);
    connections_.push_back(std::move(c));
    Pass(v_.recovery.checkpoints.accepted);
    return true;
  }

  // The per-peer limits: a peer over them is told so (in plain text only)
  // and closed before it costs more.
  bool AdmitPeer(Connection& c, const Listener& l) {
    auto exempt = [&] { return v_.peers.exempt && v_.peers.exempt(c.peerIPv4); };
    PeerLimits::Admission a = peers_.Admit(PeerKey(c), platform::TickCount(), exempt);
    c.peerCounted = a.counted;
    if (a.admitted) return true;
    if (!l.implicitTls && *v_.peers.refusal) c.socket.Send(v_.peers.refusal, std::strlen(v_.peers.refusal));
    if (a.logIt)
      WriteLog(handler_.LogPrefix(c) + kTooManyConnectionsLog +
               (a.refusedSince > 1 ? " (" + std::to_string(a.refusedSince) + " refused)" : std::string()));
    handler_.Free(c);
    return false;
  }

  static uint32_t PeerKey(const Connection& c) {
    return static_cast<uint32_t>(c.peerIPv4[0]) << 24 | static_cast<uint32_t>(c.peerIPv4[1]) << 16 |
           static_cast<uint32_t>(c.peerIPv4[2]) << 8 | c.peerIPv4[3];
  }

  // A connection leaves the list (or never joined it): its peer's count
  // goes down.
  void Released(Connection& c) {
    if (c.peerCounted) peers_.Ended(PeerKey(c));
    c.peerCounted = false;
  }

  void FreeUnlisted(Connection& c) {
    handler_.Free(c);
    Released(c);
  }

  // Out of descriptors, the waiting connection stays queued and the listener
  // stays ready: shed that client with the reserve descriptor, and let the
  // listener rest when even that is gone, so the thread never spins.
  void AcceptFailed(Listener& l) {
    int code = platform::LastSocketError();
    if (code != platform::kTooManyOpenFiles) return;  // a client that gave up before accept
    if (!acceptFailureLogged_) {
      LogListenerError(v_.texts.errorAccepting, l.address.AddressText());
      acceptFailureLogged_ = true;
    }
    spare_.Reset();
    platform::SocketAddress peer{};
    { platform::Socket shed = l.socket.Accept(peer); }
    spare_ = platform::ReserveDescriptor();
    if (spare_.Valid()) return;
    l.resting = true;
    l.restUntil = platform::TickCount() + kAcceptRestMs;
    events_.Add(l.socket, 0);
  }

  // Newest first. A pass that ends at a connection (endPassAfterIO) makes
  // the next pass start at the one after it, so connections that always
  // have more to send take turns with the others instead of starving them.
  void ServiceConnections() {
    Pass(v_.recovery.checkpoints.beforeConnections);
    const size_t count = connections_.size();
    if (count == 0) return;
    size_t i = std::min(nextToService_, count - 1);
    nextToService_ = SIZE_MAX;
    for (size_t seen = 0; seen < count && !connections_.empty(); ++seen) {
      Connection& c = *connections_[i];
      uint32_t events = c.socket.Valid() ? events_.Enumerate(c.socket) : 0;
      bool endPass = events && Service(c, events);
      if (c.removed) {
        Released(c);
        connections_.erase(connections_.begin() + static_cast<long>(i));
      }
      // Erasing moves only the newer connections: the next older one is
      // still at i - 1, and past the oldest the newest is last.
      i = i > 0 ? i - 1 : connections_.size() - 1;
      if (endPass) {
        nextToService_ = i;
        break;
      }
    }
  }

  // True when no further connection is to be looked at in this pass.
  bool Service(Connection& c, uint32_t events) {
    c.lastActivity = platform::TickCount();
    bool io = false;
    if (events & platform::kFdRead) {
      Pass(v_.recovery.checkpoints.reading);
      // A close is reported once: a receive that fails on a connection the
      // peer has closed or reset must not lose it, or the session (and a
      // POP3 mailbox lock) would be held until the idle limit.
      // A receive with nothing for the protocol yet (a TLS session may have
      // taken handshake bytes) still lets pending output go below.
      if (!ReadInput(c)) {
        if (c.removed) return false;
        if ((events & platform::kFdClose) || ReceiveFailedForGood()) events |= platform::kFdClose;
      } else {
        io = true;
      }
    }
    if (!c.removed && (events & platform::kFdWrite)) {
      FlushOutput(c);
      AnnounceTls(c);
      Resume(c);
      io = true;
    }
    if (!c.removed && (events & platform::kFdClose)) {
      Pass(v_.recovery.checkpoints.closing);
      if (c.socket.IsTls() && !c.socket.TlsError().empty())
        WriteLog(handler_.LogPrefix(c) + kTlsFailedLog + c.socket.TlsError());
      if (*v_.texts.disconnectedLog) WriteLog(handler_.LogPrefix(c) + v_.texts.disconnectedLog);
      handler_.Free(c);
      FlushLog();
      return false;
    }
    if (!c.removed) UpdateReading(c);
    return v_.timing.endPassAfterIO && io;
  }

  // The last receive failed for another reason than "no data yet": the
  // connection is reset or broken.
  bool ReceiveFailedForGood() const { return receiveError_ != platform::kWouldBlock; }

  // False when the receive failed: the record is left alone for this pass.
  bool ReadInput(Connection& c) {
    if (c.readPaused) return true;  // found before the pause took effect
    receiveBuffer_.resize(v_.input.receiveSize);
    long received = c.socket.Receive(receiveBuffer_.data(), receiveBuffer_.size());
    receiveError_ = received < 0 ? platform::LastSocketError() : 0;
    AnnounceTls(c);
    if (received < 0 || c.removed) return false;
    c.input.Append(std::string_view(receiveBuffer_.data(), static_cast<size_t>(received)));
    ProcessHeld(c);
    return true;
  }

  void ProcessHeld(Connection& c) {
    if (!c.deferred) handler_.ProcessInput(c);
    if (!c.removed && c.input.OverBound()) RefuseLongLine(c);
    StartTlsWhenSent(c);
  }

  // Sends what it can, and starts TLS once a reply that announced it is out.
  size_t FlushOutput(Connection& c) {
    size_t sent = FlushSendQueue(c);
    StartTlsWhenSent(c);
    return sent;
  }

  void StartTlsWhenSent(Connection& c) {
    if (c.removed || !c.tlsStartPending || !c.sendQueue.Empty()) return;
    c.tlsStartPending = false;
    c.input.Clear();
    if (!v_.tls.context || !c.socket.StartTls(*v_.tls.context)) {
      WriteLog(handler_.LogPrefix(c) + kTlsUnavailableLog);
      handler_.Free(c);
      return;
    }
    HandshakeStarted(c);
    UpdateReading(c);
  }

  void HandshakeStarted(Connection& c) {
    c.tlsStartedAt = platform::TickCount();
    handshakesUnderWay_ = true;
  }

  // Looked at once a second while any handshake is under way.
  void DropSlowHandshakes(uint32_t now) {
    if (!handshakesUnderWay_ || static_cast<int32_t>(now - nextHandshakeCheck_) < 0) return;
    nextHandshakeCheck_ = now + kHandshakeCheckMs;
    handshakesUnderWay_ = false;
    for (auto& held : connections_) {
      Connection& c = *held;
      if (c.removed || !c.socket.IsTls() || c.socket.TlsHandshakeDone()) continue;
      if (TickDistance(c.tlsStartedAt, now) <= kTlsHandshakeLimitMs) {
        handshakesUnderWay_ = true;
        continue;
      }
      WriteLog(handler_.LogPrefix(c) + kTlsFailedLog + kTlsTooSlow);
      handler_.Free(c);
    }
    RemoveFinished();
  }

  // Runs the deferred steps that are due; each connection then goes on
  // with the input it holds.
  void RunDueSteps() {
    uint32_t now = platform::TickCount();
    if (!nextStepDue_ || static_cast<int32_t>(now - *nextStepDue_) < 0) return;
    nextStepDue_.reset();
    for (auto& held : connections_) {
      Connection& c = *held;
      if (c.removed || !c.deferred) continue;
      if (static_cast<int32_t>(now - c.deferred->dueAt) < 0) {
        NoteStep(c);
        continue;
      }
      std::function<void()> step = std::move(c.deferred->step);
      c.deferred.reset();
      c.lastActivity = now;
      step();
      if (c.removed) continue;
      FlushOutput(c);
      Resume(c);
    }
    RemoveFinished();
  }

  void NoteStep(const Connection& c) {
    if (c.deferred && (!nextStepDue_ || static_cast<int32_t>(c.deferred->dueAt - *nextStepDue_) < 0))
      nextStepDue_ = c.deferred->dueAt;
  }

  // Logs the handshake's end once.
  void AnnounceTls(Connection& c) {
    if (!c.removed && !c.tlsAnnounced && c.socket.TlsHandshakeDone()) {
      c.tlsAnnounced = true;
      WriteLog(handler_.LogPrefix(c) + kTlsStartedLog + c.socket.TlsDescription());
    }
  }

  void RefuseLongLine(Connection& c) {
    QueueSendText(c.sendQueue, v_.texts.lineTooLongReply);
    FlushSendQueue(c);
    WriteLog(handler_.LogPrefix(c) + v_.texts.lineTooLongLog);
    handler_.Free(c);
  }

  static size_t PendingOutput(const Connection& c) {
    size_t total = 0;
    for (const SendNode& node : c.sendQueue.nodes) total += node.length - node.sent;
    return total;
  }

  // Input is read only while the peer takes its replies and the protocol
  // wants more; otherwise it waits in the socket, where the peer's own
  // buffers bound it.
  void UpdateReading(Connection& c) {
    if (!c.socket.Valid()) return;
    NoteStep(c);
    bool pause = handler_.HoldsInput(c) || c.tlsStartPending || c.deferred.has_value() ||
                 PendingOutput(c) > kMaxPendingOutput;
    if (pause == c.readPaused) return;
    c.readPaused = pause;
    events_.Add(c.socket, pause ? platform::kFdServerMask & ~platform::kFdRead : platform::kFdServerMask);
  }

  // A connection is dropped when it has been quiet, or its output has made
  // no progress, for longer than the limit; one whose work is under way
  // (a message being stored) is never dropped.
  void IdleCheck() {
    uint32_t now = platform::TickCount();
    for (size_t i = connections_.size(); i-- > 0;) {
      Connection& c = *connections_[i];
      if (c.removed) continue;
      if (c.deferred) {
        c.lastActivity = now;
        continue;
      }
      if constexpr (kListed<Handler, kBusyHook>) {
        if (handler_.Busy(c)) {
          c.lastActivity = now;
          continue;
        }
      }
      if (TickDistance(c.lastActivity, now) > kOutputRetryMs && !c.sendQueue.Empty()) {
        if (FlushOutput(c) > 0) c.lastActivity = now;
        Resume(c);
      }
      if (!c.removed && TickDistance(c.lastActivity, now) > v_.timing.idleLimitMs) {
        WriteLog(handler_.LogPrefix(c) + v_.texts.idleLog);
        handler_.Free(c);
      }
    }
    RemoveFinished();
  }

  void RemoveFinished() {
    std::erase_if(connections_, [this](const std::unique_ptr<Connection>& c) {
      if (c->removed) Released(*c);
      return c->removed;
    });
  }

  void ShutDown() {
    Pass(v_.recovery.checkpoints.closingListeners);
    listeners_.clear();
    Pass(v_.recovery.checkpoints.freeingConnections);
    try {
      for (size_t i = connections_.size(); i-- > 0;) {
        FreeSendQueue(connections_[i]->sendQueue);
        handler_.Free(*connections_[i]);
        connections_.pop_back();
      }
    } catch (const std::exception& e) {
      LogException(e);
    }
    connections_.clear();
    peers_.Clear();
    Pass(v_.recovery.checkpoints.shutDown);
  }

  ServerVariant v_;
  Handler& handler_;
  PeerLimits peers_;
  std::optional<uint32_t> nextStepDue_;  // the earliest deferred step
  bool handshakesUnderWay_ = false;
  uint32_t nextHandshakeCheck_ = 0;
  platform::SocketEvents events_;
  std::vector<std::unique_ptr<Listener>> listeners_;
  std::vector<std::unique_ptr<Connection>> connections_;
  platform::UniqueFd spare_;
  bool acceptFailureLogged_ = false;
  size_t nextToService_ = SIZE_MAX;  // where the next pass starts; newest first
  std::vector<char> receiveBuffer_;
  int receiveError_ = 0;  // of the last receive
};

// The body of a server thread. The handler holds all of the thread's state;
// it is gone before a fresh thread is started after a failure, so nothing
// of the old thread outlives it into the new one.
template <ServerHandler Handler>
void RunServerThread(const ServerVariant& variant) {
  bool clean;
  {
    Handler handler;
    clean = ServerLoop<Handler>(variant, handler).Run();
  }
  if (!clean) RespawnAfterFailure(variant);
}

}  // namespace core
