#include "core/PeerLimits.h"

#include <iterator>

namespace core {
namespace {

constexpr uint32_t kMinuteMs = 60000;
constexpr uint32_t kSweepPeriodMs = 60000;
// Beyond this many addresses tracked, a new one is admitted untracked: the
// table never grows without bound under connections from everywhere.
constexpr size_t kMaxPeers = 65536;

int32_t Since(uint32_t a, uint32_t b) { return static_cast<int32_t>(b - a); }

}  // namespace

// The rate is a virtual clock per peer (`nextFree`): each connection moves
// it one interval on, and a connection is refused while it runs more than
// a minute ahead of now less one interval (the burst allowance is spent).
bool PeerLimits::OverLimit(const Peer& p, uint32_t now) const {
  if (s_.simultaneous > 0 && p.connections >= s_.simultaneous) return true;
  if (s_.perMinute == 0) return false;
  int32_t ahead = Since(now, p.nextFree);
  return ahead > static_cast<int32_t>(kMinuteMs - IntervalMs());
}

bool PeerLimits::Exempt(Peer& p, uint32_t now, const std::function<bool()>& exempt) {
  if (!p.exemptKnown || Since(p.exemptCheckedAt, now) >= static_cast<int32_t>(kMinuteMs)) {
    p.exempt = exempt && exempt();
    p.exemptKnown = true;
    p.exemptCheckedAt = now;
  }
  return p.exempt;
}

PeerLimits::Admission PeerLimits::Admit(uint32_t peer, uint32_t now, const std::function<bool()>& exempt) {
  if (!On()) return {true, false, false, 0};
  if (Since(lastSweep_, now) >= static_cast<int32_t>(kSweepPeriodMs)) Sweep(now);
  auto found = peers_.find(peer);
  if (found == peers_.end()) {
    if (peers_.size() >= kMaxPeers) return {true, false, false, 0};
    found = peers_.emplace(peer, Peer{}).first;
    found->second.nextFree = now;
  }
  Peer& p = found->second;
  bool over = OverLimit(p, now);
  if (over && !Exempt(p, now, exempt)) {
    Admission refused{false, false, false, 0};
    ++p.refusedSince;
    if (!p.refusalLogged || Since(p.lastRefusalLog, now) >= static_cast<int32_t>(kMinuteMs)) {
      refused.logIt = true;
      refused.refusedSince = p.refusedSince;
      p.refusedSince = 0;
      p.refusalLogged = true;
      p.lastRefusalLog = now;
    }
    return refused;
  }
  ++p.connections;
  // An exempt peer over the limit spends no allowance: it must not owe
  // hours of it once it is no longer exempt.
  if (s_.perMinute > 0 && !over) {
    if (Since(p.nextFree, now) > 0) p.nextFree = now;
    p.nextFree += IntervalMs();
  }
  return {true, true, false, 0};
}

void PeerLimits::Ended(uint32_t peer) {
  auto found = peers_.find(peer);
  if (found == peers_.end() || found->second.connections == 0) return;
  --found->second.connections;
}

// A peer with no connection and its allowance whole again is forgotten.
void PeerLimits::Sweep(uint32_t now) {
  lastSweep_ = now;
  std::erase_if(peers_, [&](const auto& entry) {
    const Peer& p = entry.second;
    return p.connections == 0 && Since(p.nextFree, now) >= 0 &&
           (!p.refusalLogged || Since(p.lastRefusalLog, now) >= static_cast<int32_t>(kMinuteMs));
  });
}

}  // namespace core
