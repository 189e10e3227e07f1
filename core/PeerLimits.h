// Per-peer connection limits of one server: at most `simultaneous`
// connections from one address at a time, and new ones at no more than
// `perMinute` a minute (a burst of that many, then one each 60 s /
// perMinute). One per server thread; the server loop asks it at every
// accept and tells it when a connection it admitted has gone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <unordered_map>

namespace core {

struct PeerLimitSettings {
  uint32_t simultaneous = 0;  // 0: no limit
  uint32_t perMinute = 0;     // 0: no limit
};

class PeerLimits {
 public:
  explicit PeerLimits(PeerLimitSettings settings = {}) : s_(settings) {}

  bool On() const { return s_.simultaneous > 0 || s_.perMinute > 0; }

  struct Admission {
    bool admitted = true;
    bool counted = false;  // Ended is to be called when the connection goes
    // A refusal worth a log line: the first of a peer within a minute;
    // `refusedSince` counts the refusals not logged before it.
    bool logIt = false;
    uint32_t refusedSince = 0;
  };
  // A new connection from peer (a 32-bit IPv4 address). exempt is asked
  // only when the peer is over a limit, and its answer is kept a minute
  // (it may be a store lookup). A counted connection counts until Ended.
  Admission Admit(uint32_t peer, uint32_t now, const std::function<bool()>& exempt);
  void Ended(uint32_t peer);
  void Clear() { peers_.clear(); }

  size_t Tracked() const { return peers_.size(); }

 private:
  struct Peer {
    uint32_t connections = 0;
    uint32_t nextFree = 0;  // rate: the time the allowance is whole again
    uint32_t exemptCheckedAt = 0;
    bool exemptKnown = false;
    bool exempt = false;
    uint32_t lastRefusalLog = 0;
    bool refusalLogged = false;
    uint32_t refusedSince = 0;
  };
  uint32_t IntervalMs() const { return 60000 / s_.perMinute; }
  bool OverLimit(const Peer& p, uint32_t now) const;
  bool Exempt(Peer& p, uint32_t now, const std::function<bool()>& exempt);
  void Sweep(uint32_t now);

  PeerLimitSettings s_;
  std::unordered_map<uint32_t, Peer> peers_;
  uint32_t lastSweep_ = 0;
};

}  // namespace core
