// One listening-server loop for every server of the program (SMTP, POP3 and
// web administration). A server is one thread that owns its listening
// sockets and all its connections: it waits on one socket-event object,
// accepts, services each connection (newest first), runs an idle check, and
// after an exception drops everything and lets a fresh thread take over.
// The protocols plug in as handlers; their documented differences are the
// fields of ServerVariant.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/AddressList.h"
#include "core/ErrorTexts.h"
#include "core/Log.h"
#include "core/SendQueue.h"
#include "core/ServerThreads.h"
#include "platform/Clock.h"
#include "platform/Net.h"
#include "platform/Socket.h"

namespace server {

// What every connection record holds for the loop.
struct ConnectionBase {
  platform::Socket socket;
  core::SendQueue sendQueue;
  platform::SocketAddress peer{};
  std::array<uint8_t, 4> peerIPv4{};
  std::string peerIPText;
  uint32_t lastActivity = 0;
  std::string input;      // received bytes not yet split into lines
  bool removed = false;   // set by the handler: the loop drops the record
};

// Names the loop stores in the server's checkpoint variable as it passes
// each point; nullptr leaves the variable as it is.
struct LoopCheckpoints {
  const char* afterWait = "B1";
  const char* beforeListeners = nullptr;
  const char* eachListener = "B2";
  const char* accepting = "B3";
  const char* accepted = "B8";
  const char* beforeConnections = "C1";
  const char* closingListeners = "F1";
  const char* freeingConnections = "F5";
  const char* shutDown = "F8";
};

struct ServerVariant {
  const char* name;                 // in "<name> Exception: "
  core::TAddressList* listenList;
  uint16_t defaultPort;
  int backlog;
  uint32_t waitMs;
  bool connectionsFirst;            // service connections before listeners
  uint32_t firstIdleCheckMs;        // after the thread starts
  uint32_t idleCheckPeriodMs;
  const char* noValidIpsText;
  const char* errorCreatingText;
  const char* errorBindingText;
  const char* errorListeningText;
  const char* errorSettingEventsText;
  const char* attachedText;
  bool attachedShowsPort;
  const char* respawnText;
  const char** checkpoint;          // the last checkpoint passed
  std::function<void()> respawn;    // starts a fresh server thread
  LoopCheckpoints checkpoints{};
};

inline void Checkpoint(const ServerVariant& v, const char* name) {
  if (name) *v.checkpoint = name;
}

// The first line of buffer (ended by CR LF only) split into a lower-cased
// command word and its argument; false when no complete line is held.
bool TakeLine(std::string& buffer, std::string& command, std::string& argument);

// Idle checking shared by the servers: a connection with pending output is
// retried after 1 s of quiet; one quiet for longer than the limit is dropped.
inline uint32_t TickDistance(uint32_t a, uint32_t b) {
  int32_t d = static_cast<int32_t>(a - b);
  return static_cast<uint32_t>(d < 0 ? -static_cast<int64_t>(d) : d);
}

// Handler requirements (duck-typed):
//   using Connection = ...;  (derived from ConnectionBase)
//   std::unique_ptr<Connection> Accept(platform::Socket socket,
//        const platform::SocketAddress& peer, const platform::SocketAddress& listenAddress);
//   bool Service(Connection&, uint32_t events);  // true: examine no further
//                                                // connections this pass
//   void IdleCheck(Connection&, uint32_t now);  // may set removed
//   void Drop(Connection&);                      // end of thread: free quietly
// and optionally, for work finished on other threads:
//   platform::Event* WakeEvent();  // also ends the loop's wait
//   void OnWake(std::vector<std::unique_ptr<Connection>>&);  // after every wait
template <class Handler>
class ServerLoop {
 public:
  using Connection = typename Handler::Connection;

  ServerLoop(const ServerVariant& variant, Handler& handler) : v_(variant), handler_(handler) {}

  // The thread body.
  void Run() {
    uint32_t nextIdleCheck = platform::TickCount() + v_.firstIdleCheckMs;
    bool failed = false;
    if (v_.listenList->Count() == 0) {
      core::WriteLog(v_.noValidIpsText);
      return;
    }
    try {
      OpenListeners();
      std::vector<platform::Event*> events{&core::StopEvent()};
      if constexpr (requires { handler_.WakeEvent(); }) events.push_back(handler_.WakeEvent());
      for (bool last = false; !last;) {
        events_.Wait(events, v_.waitMs);
        last = core::StopEvent().IsSet();
        Checkpoint(v_, v_.checkpoints.afterWait);
        if constexpr (requires { handler_.OnWake(connections_); }) handler_.OnWake(connections_);
        if (v_.connectionsFirst) {
          ServiceConnections();
          ServiceListeners();
        } else {
          ServiceListeners();
          ServiceConnections();
        }
        uint32_t now = platform::TickCount();
        if (!last && !connections_.empty() && static_cast<int32_t>(now - nextIdleCheck) >= 0) {
          nextIdleCheck = now + v_.idleCheckPeriodMs;
          IdleCheck();
        }
        core::FlushLog();  // a pass's lines reach the file before the next wait
      }
    } catch (const std::exception& e) {
      failed = true;
      core::WriteLog(std::string(v_.name) + " Exception: " + e.what() + " ERRP: " + *v_.checkpoint);
    }
    ShutDown();
    if (failed) Respawn();
  }

 private:
  struct Listener {
    platform::Socket socket;
    platform::SocketAddress address;
  };

  void LogListenerError(const char* text, const std::string& address) {
    core::WriteLog(text + address + core::SocketErrorText(platform::LastSocketError()));
  }

  void OpenListeners() {
    for (size_t i = 0; i < v_.listenList->Count(); ++i) {
      platform::SocketAddress& entry = v_.listenList->Items(i);
      std::string address = entry.AddressText();
      Listener l{platform::Socket::CreateTcp(), entry};
      if (!l.socket.Valid()) {
        LogListenerError(v_.errorCreatingText, address);
        continue;
      }
      if (entry.portNetworkOrder == 0) entry.SetPort(v_.defaultPort);
      l.address = entry;
      l.socket.SetReuseAddress();
      if (!l.socket.Bind(entry)) {
        LogListenerError(v_.errorBindingText, address);
        continue;
      }
      if (!l.socket.Listen(v_.backlog)) {
        LogListenerError(v_.errorListeningText, address);
        continue;
      }
      if (!events_.Add(l.socket, platform::kFdServerMask)) {
        LogListenerError(v_.errorSettingEventsText, address);
        continue;
      }
      core::WriteLog(v_.attachedText + address +
                     (v_.attachedShowsPort ? ":" + std::to_string(entry.Port()) : std::string()));
      listeners_.push_back(std::make_unique<Listener>(std::move(l)));
    }
  }

  void ServiceListeners() {
    Checkpoint(v_, v_.checkpoints.beforeListeners);
    for (auto& l : listeners_) {
      Checkpoint(v_, v_.checkpoints.eachListener);
      if (events_.Enumerate(l->socket) & platform::kFdAccept) AcceptOne(*l);
    }
  }

  void AcceptOne(Listener& l) {
    Checkpoint(v_, v_.checkpoints.accepting);
    platform::SocketAddress peer{};
    platform::Socket socket = l.socket.Accept(peer);
    if (!socket.Valid()) return;  // nothing to serve; the client sees a reset
    events_.Add(socket, platform::kFdServerMask);
    auto c = handler_.Accept(std::move(socket), peer, l.address);
    if (c) connections_.push_back(std::move(c));
    Checkpoint(v_, v_.checkpoints.accepted);
  }

  void ServiceConnections() {
    Checkpoint(v_, v_.checkpoints.beforeConnections);
    for (size_t i = connections_.size(); i-- > 0;) {
      Connection& c = *connections_[i];
      uint32_t events = c.socket.Valid() ? events_.Enumerate(c.socket) : 0;
      bool stopPass = false;
      if (events) {
        c.lastActivity = platform::TickCount();
        stopPass = handler_.Service(c, events);
      }
      if (c.removed) connections_.erase(connections_.begin() + static_cast<long>(i));
      if (stopPass) break;
    }
  }

  void IdleCheck() {
    uint32_t now = platform::TickCount();
    for (size_t i = connections_.size(); i-- > 0;) {
      handler_.IdleCheck(*connections_[i], now);
      if (connections_[i]->removed) connections_.erase(connections_.begin() + static_cast<long>(i));
    }
  }

  void ShutDown() {
    Checkpoint(v_, v_.checkpoints.closingListeners);
    listeners_.clear();
    Checkpoint(v_, v_.checkpoints.freeingConnections);
    try {
      for (size_t i = connections_.size(); i-- > 0;) {
        handler_.Drop(*connections_[i]);
        connections_.pop_back();
      }
    } catch (const std::exception& e) {
      core::WriteLog(std::string(v_.name) + " Exception: " + e.what() + " ERRP: " + *v_.checkpoint);
    }
    connections_.clear();
    Checkpoint(v_, v_.checkpoints.shutDown);
  }

  // After a failure the server stays quiet for up to three minutes, then a
  // fresh thread takes over unless the child is stopping.
  void Respawn() {
    for (int i = 0; i < 3; ++i)
      if (core::StopEvent().Wait(kRespawnWaitMs)) return;
    core::WriteLog(v_.respawnText);
    if (v_.respawn) v_.respawn();
  }

  static constexpr uint32_t kRespawnWaitMs = 60000;

  const ServerVariant& v_;
  Handler& handler_;
  platform::SocketEvents events_;
  std::vector<std::unique_ptr<Listener>> listeners_;
  std::vector<std::unique_ptr<Connection>> connections_;
};

}  // namespace server
