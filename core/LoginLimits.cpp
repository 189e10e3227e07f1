/*
 * Keeps two tables of failed-login scores under one mutex: one is keyed by the peer's four address
 * bytes, the other by the account key. A server asks Before for its wait, asks Refused again once
 * it has waited, then reports Failed or Succeeded. The free functions call the same methods on one
 * shared instance, using the platform tick count as the clock. Scores are dropped when a lookup
 * finds them expired, by a sweep at most once a minute during failures, and by force when a table
 * is full.
 */
#include "core/LoginLimits.h"

#include <algorithm>

#include "core/Log.h"
#include "core/MailStore.h"
#include "core/TextUtil.h"
#include "platform/Clock.h"
#include "platform/Net.h"

namespace core {
namespace {

constexpr const char* kFailureLog = " Login failure from ";
constexpr const char* kRefusedLog = " Logins refused for 15 minutes from ";
constexpr uint32_t kSweepPeriodMs = 60000;
constexpr size_t kMaxLoggedAccount = 100;

// Signed distance from a to b on the 32-bit tick clock.
int32_t Since(uint32_t a, uint32_t b) { return static_cast<int32_t>(b - a); }

std::string PeerKey(const PeerIPv4& peer) { return std::string(reinterpret_cast<const char*>(peer.data()), 4); }

std::string PeerText(const PeerIPv4& peer) {
  platform::SocketAddress address{};
  address.address = peer;
  return address.AddressText();
}

}  // namespace

// With the defaults, a peer (after = 1) waits 1000, 2000, 4000 and 8000 ms for 1 to 4 failures,
// and 15000 from the 5th on. An account (after = 5) starts at 1000 with its 5th failure. From 31
// doublings on, the cap is returned without shifting.
uint32_t LoginLimits::DelayFor(uint32_t failures, uint32_t after) const {
  if (failures < after) return 0;
  uint32_t doublings = failures - after;
  if (doublings >= 31) return s_.maxDelayMs;
  uint64_t delay = static_cast<uint64_t>(s_.firstDelayMs) << doublings;
  return static_cast<uint32_t>(std::min<uint64_t>(delay, s_.maxDelayMs));
}

bool LoginLimits::Expired(const Score& score, uint32_t now) const {
  // A refusal that is still running keeps its score however old the last failure is. Since works
  // across tick wrap, so refusedUntil may lie past zero.
  if (score.refused && Since(now, score.refusedUntil) > 0) return false;
  return Since(score.lastFailure, now) >= static_cast<int32_t>(s_.forgetAfterMs);
}

// Takes the score by reference because an ended refusal is cleared in place; the caller then sees
// false and counts from zero.
bool LoginLimits::IsRefused(Score& score, uint32_t now) const {
  if (score.refused && Since(now, score.refusedUntil) <= 0) {
    // The refusal is over: the address starts again from nothing.
    score = Score{};
  }
  return score.refused;
}

LoginLimits::Score* LoginLimits::Find(Table& table, const std::string& key, uint32_t now) {
  auto found = table.find(key);
  if (found == table.end()) return nullptr;
  if (Expired(found->second, now)) {
    table.erase(found);
    return nullptr;
  }
  return &found->second;
}

LoginLimits::Score& LoginLimits::Entry(Table& table, const std::string& key, uint32_t now) {
  if (Score* score = Find(table, key, now)) return *score;
  if (table.size() >= s_.maxEntries) {
    Sweep(now);
    // Still full: some entry makes room. Under a spray of addresses or
    // names wider than the table, memory stays bounded at the price of a
    // forgotten score.
    if (table.size() >= s_.maxEntries) table.erase(table.begin());
  }
  return table[key];
}

void LoginLimits::Sweep(uint32_t now) {
  lastSweep_ = now;
  for (Table* table : {&peers_, &accounts_})
    std::erase_if(*table, [&](const auto& entry) { return Expired(entry.second, now); });
}

// Looks scores up without creating any, so an address with no failures waits nothing. The longer
// of the peer's wait and the account's wait is used.
LoginGate LoginLimits::Before(const PeerIPv4& peer, std::string_view account, uint32_t now) {
  std::lock_guard lock(mutex_);
  LoginGate gate;
  if (Score* score = Find(peers_, PeerKey(peer), now)) {
    if (IsRefused(*score, now)) return LoginGate{true, s_.maxDelayMs};
    gate.waitMs = DelayFor(score->failures, 1);
  }
  if (Score* score = Find(accounts_, std::string(account), now))
    gate.waitMs = std::max(gate.waitMs, DelayFor(score->failures, s_.accountSlowAfter));
  return gate;
}

bool LoginLimits::Refused(const PeerIPv4& peer, uint32_t now) {
  std::lock_guard lock(mutex_);
  Score* score = Find(peers_, PeerKey(peer), now);
  return score && IsRefused(*score, now);
}

bool LoginLimits::Failed(const PeerIPv4& peer, std::string_view account, uint32_t now) {
  std::lock_guard lock(mutex_);
  if (Since(lastSweep_, now) >= static_cast<int32_t>(kSweepPeriodMs)) Sweep(now);
  // The account is counted even when the address is already refused. Its reference is not used
  // after the peer's Entry, which may sweep or trim both tables.
  Score& byAccount = Entry(accounts_, std::string(account), now);
  ++byAccount.failures;
  byAccount.lastFailure = now;
  Score& byPeer = Entry(peers_, PeerKey(peer), now);
  // Failures made during a refusal are not counted. True is returned only by the failure that
  // starts a refusal, so the refusal is logged once.
  if (IsRefused(byPeer, now)) return false;
  ++byPeer.failures;
  byPeer.lastFailure = now;
  // With refuseAfter at 10, the tenth failure is the one that refuses.
  if (byPeer.failures < s_.refuseAfter) return false;
  byPeer.refused = true;
  byPeer.refusedUntil = now + s_.refuseForMs;
  return true;
}

void LoginLimits::Succeeded(const PeerIPv4& peer) {
  std::lock_guard lock(mutex_);
  auto found = peers_.find(PeerKey(peer));
  // A good login does not lift a refusal, and the account's score is left to expire by itself.
  if (found != peers_.end() && !found->second.refused) peers_.erase(found);
}

size_t LoginLimits::Entries() const {
  std::lock_guard lock(mutex_);
  return peers_.size() + accounts_.size();
}

void LoginLimits::Reset(LoginLimitSettings settings) {
  std::lock_guard lock(mutex_);
  s_ = settings;
  peers_.clear();
  accounts_.clear();
}

LoginLimits& SharedLoginLimits() {
  static LoginLimits limits;
  return limits;
}

std::string AccountKey(std::string_view name) {
  std::string key = LowerCase(name);
  if (key.find('@') == std::string::npos) {
    std::string domain = DefaultDomainName();
    if (!domain.empty()) key += "@" + LowerCase(domain);
  }
  return key;
}

LoginGate BeforeLogin(const PeerIPv4& peer, std::string_view account) {
  return SharedLoginLimits().Before(peer, AccountKey(account), platform::TickCount());
}

bool LoginRefusedNow(const PeerIPv4& peer) { return SharedLoginLimits().Refused(peer, platform::TickCount()); }

void LoginFailed(const char* service, const PeerIPv4& peer, std::string_view account) {
  bool refusedNow = SharedLoginLimits().Failed(peer, AccountKey(account), platform::TickCount());
  std::string address = PeerText(peer);
  // The client's account text goes through Printable, with kMaxLoggedAccount as its limit, before
  // it reaches the log line.
  WriteLog(LogTimestamp() + kFailureLog + address + " (" + service + "): " + Printable(account, kMaxLoggedAccount));
  if (refusedNow) WriteLog(LogTimestamp() + kRefusedLog + address);
}

void LoginSucceeded(const PeerIPv4& peer) { SharedLoginLimits().Succeeded(peer); }

}  // namespace core
