// Limits on password guessing, shared by every server that takes logins
// (SMTP AUTH, POP3 USER/PASS, IMAP). Two scores count failed logins, each
// forgotten after a quiet spell of forgetAfterMs:
// - per peer address: from its first failure on, every later login of the
//   address waits before its password is looked at, 1 s doubling to 15 s;
//   past refuseAfter failures its logins are refused, with a temporary
//   error, for 15 minutes; the refusal too comes after the longest wait,
//   so that a refused address cannot make the server answer as fast as it
//   asks. A successful login clears the score.
// - per account: past accountSlowAfter failures (from any addresses) every
//   login to the account waits the same way, but is never refused: a
//   stranger must not be able to lock a user out.
// The wait comes before the check, so the right password and a wrong one
// take the same time: an answer that came at once for the right one would
// tell a guesser which was which without waiting for it. A server answers
// the wait on its loop's timer (Connection::Defer), never by sleeping.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace core {

struct LoginLimitSettings {
  uint32_t firstDelayMs = 1000;
  uint32_t maxDelayMs = 15000;
  uint32_t refuseAfter = 10;  // failures of an address before its logins are refused
  uint32_t refuseForMs = 15 * 60 * 1000;
  uint32_t accountSlowAfter = 5;  // failures of an account before its logins wait
  uint32_t forgetAfterMs = 15 * 60 * 1000;
  size_t maxEntries = 65536;  // per table; the oldest go first beyond it
};

using PeerIPv4 = std::array<uint8_t, 4>;

// What a login may do: wait this long, then (unless the address is
// refused by then) check the password.
struct LoginGate {
  bool refused = false;  // the address is refused for now
  uint32_t waitMs = 0;
};

class LoginLimits {
 public:
  explicit LoginLimits(LoginLimitSettings settings = {}) : s_(settings) {}

  // Before a password is checked. account is the name as given.
  LoginGate Before(const PeerIPv4& peer, std::string_view account, uint32_t now);
  // After the wait: whether the address has been refused meanwhile.
  bool Refused(const PeerIPv4& peer, uint32_t now);
  // A wrong password or unknown name; true when it made the address refused.
  bool Failed(const PeerIPv4& peer, std::string_view account, uint32_t now);
  void Succeeded(const PeerIPv4& peer);

  // Entries held (for tests of the bound).
  size_t Entries() const;
  // Forgets every score and takes new settings (tests).
  void Reset(LoginLimitSettings settings = {});

 private:
  struct Score {
    uint32_t failures = 0;
    uint32_t lastFailure = 0;
    uint32_t refusedUntil = 0;
    bool refused = false;
  };
  using Table = std::unordered_map<std::string, Score>;

  uint32_t DelayFor(uint32_t failures, uint32_t after) const;
  bool Expired(const Score& score, uint32_t now) const;
  bool IsRefused(Score& score, uint32_t now) const;
  Score* Find(Table& table, const std::string& key, uint32_t now);
  Score& Entry(Table& table, const std::string& key, uint32_t now);
  void Sweep(uint32_t now);

  LoginLimitSettings s_;
  mutable std::mutex mutex_;
  Table peers_;
  Table accounts_;
  uint32_t lastSweep_ = 0;
};

// The child's limits, shared by every server thread.
LoginLimits& SharedLoginLimits();

// What a server calls around a login (service: "SMTP", "POP3", "IMAP").
LoginGate BeforeLogin(const PeerIPv4& peer, std::string_view account);
bool LoginRefusedNow(const PeerIPv4& peer);
// Counts the failure and writes the one line a log watcher matches:
//   "yyyy-mm-dd hh:mm:ss Login failure from 1.2.3.4 (POP3): joe@example.com"
// and, when the address is refused from now on, a line that says so.
void LoginFailed(const char* service, const PeerIPv4& peer, std::string_view account);
void LoginSucceeded(const PeerIPv4& peer);

// The account a login name stands for: lower case, a bare name in the
// default domain; the same mailbox under any spelling is one account.
std::string AccountKey(std::string_view name);

}  // namespace core
