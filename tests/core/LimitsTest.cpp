// The limits on abuse, on a clock the test sets: password guessing per
// address and per account, and connections per peer.
#include <gtest/gtest.h>

#include <vector>

#include "core/LoginLimits.h"
#include "core/PeerLimits.h"

namespace {

constexpr core::PeerIPv4 kGuesser{192, 0, 2, 7};
constexpr core::PeerIPv4 kUser{198, 51, 100, 1};
constexpr uint32_t kMinute = 60000;

// From one address, each failure makes the next login wait longer, 1 s
// doubling to 15 s; the tenth refuses the address for 15 minutes, after
// which it starts from nothing. The clock starts near the 32-bit wrap.
TEST(LoginLimits, AddressWaitsDoubleThenTheAddressIsRefused) {
  core::LoginLimits limits;
  uint32_t now = 0xFFFFFFFFu - 5000;
  const uint32_t waits[] = {0, 1000, 2000, 4000, 8000, 15000, 15000, 15000, 15000, 15000};
  for (size_t failures = 0; failures < std::size(waits); ++failures) {
    core::LoginGate gate = limits.Before(kGuesser, "guessed@example.com", now);
    EXPECT_FALSE(gate.refused) << failures;
    EXPECT_EQ(gate.waitMs, waits[failures]) << failures << " failures";
    now += gate.waitMs;
    EXPECT_EQ(limits.Failed(kGuesser, "guessed@example.com", now), failures + 1 == 10);
  }
  core::LoginGate refused = limits.Before(kGuesser, "other@example.com", now);
  EXPECT_TRUE(refused.refused);
  EXPECT_EQ(refused.waitMs, 15000u);  // a refusal is kept waiting too
  EXPECT_TRUE(limits.Refused(kGuesser, now + 15 * kMinute - 1));
  // A failure reported while refused (a login that was already waiting)
  // does not lengthen the refusal.
  EXPECT_FALSE(limits.Failed(kGuesser, "guessed@example.com", now + kMinute));
  EXPECT_FALSE(limits.Refused(kGuesser, now + 15 * kMinute));
  EXPECT_EQ(limits.Before(kGuesser, "new@example.com", now + 15 * kMinute).waitMs, 0u);
}

// Other addresses are not slowed by one address's failures, unless they
// aim at the same account, which past five failures waits for anyone; it is
// never refused, and a success clears only the address's score.
TEST(LoginLimits, AccountIsSlowedForEveryoneButNeverLockedOut) {
  core::LoginLimits limits;
  uint32_t now = 1000;
  for (uint8_t i = 1; i <= 4; ++i) limits.Failed({10, 0, 0, i}, "joe@example.com", now);
  EXPECT_EQ(limits.Before(kUser, "joe@example.com", now).waitMs, 0u);
  EXPECT_EQ(limits.Before(kUser, "ann@example.com", now).waitMs, 0u);
  for (uint8_t i = 5; i <= 40; ++i) limits.Failed({10, 0, 0, i}, "joe@example.com", now);
  core::LoginGate gate = limits.Before(kUser, "joe@example.com", now);
  EXPECT_FALSE(gate.refused);
  EXPECT_EQ(gate.waitMs, 15000u);
  EXPECT_EQ(limits.Before(kUser, "ann@example.com", now).waitMs, 0u);

  limits.Failed(kUser, "ann@example.com", now);
  EXPECT_EQ(limits.Before(kUser, "ann@example.com", now).waitMs, 1000u);
  limits.Succeeded(kUser);
  EXPECT_EQ(limits.Before(kUser, "ann@example.com", now).waitMs, 0u);
  EXPECT_EQ(limits.Before(kUser, "joe@example.com", now).waitMs, 15000u);
  // Quiet for 15 minutes, the account is forgotten.
  EXPECT_EQ(limits.Before(kUser, "joe@example.com", now + 15 * kMinute).waitMs, 0u);
}

// A spray of addresses and names wider than the tables keeps them bounded.
TEST(LoginLimits, TablesStayWithinTheirBound) {
  core::LoginLimitSettings settings;
  settings.maxEntries = 8;
  core::LoginLimits limits(settings);
  for (uint32_t i = 0; i < 1000; ++i)
    limits.Failed({10, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i), 1}, "u" + std::to_string(i), i);
  EXPECT_LE(limits.Entries(), 16u);
}

TEST(PeerLimits, SimultaneousConnectionsPerPeer) {
  core::PeerLimits limits({.simultaneous = 2, .perMinute = 0});
  const uint32_t peer = 0x7F000002, other = 0x7F000003;
  EXPECT_TRUE(limits.Admit(peer, 0, {}).admitted);
  EXPECT_TRUE(limits.Admit(peer, 0, {}).admitted);
  core::PeerLimits::Admission refused = limits.Admit(peer, 0, {});
  EXPECT_FALSE(refused.admitted);
  EXPECT_FALSE(refused.counted);
  EXPECT_TRUE(limits.Admit(other, 0, {}).admitted);
  limits.Ended(peer);
  EXPECT_TRUE(limits.Admit(peer, 0, {}).counted);
  EXPECT_FALSE(limits.Admit(peer, 0, {}).admitted);
}

// A burst of perMinute, then one each 60 s / perMinute.
TEST(PeerLimits, NewConnectionsPerMinute) {
  core::PeerLimits limits({.simultaneous = 0, .perMinute = 6});
  const uint32_t peer = 0x7F000002;
  uint32_t now = 0xFFFFFFFFu - 1000;  // across the 32-bit wrap
  for (int i = 0; i < 6; ++i) {
    EXPECT_TRUE(limits.Admit(peer, now, {}).admitted) << i;
    limits.Ended(peer);
  }
  EXPECT_FALSE(limits.Admit(peer, now, {}).admitted);
  EXPECT_FALSE(limits.Admit(peer, now + 9999, {}).admitted);
  EXPECT_TRUE(limits.Admit(peer, now + 10000, {}).admitted);
  EXPECT_FALSE(limits.Admit(peer, now + 10001, {}).admitted);
  // A quiet minute gives the whole burst back.
  for (int i = 0; i < 6; ++i) EXPECT_TRUE(limits.Admit(peer, now + 80000, {}).admitted) << i;
}

// The exemption is asked only of a peer over a limit, and its answer kept a
// minute; an exempt peer is counted but spends no allowance. Refusals are
// logged once a minute a peer, with how many came meanwhile.
TEST(PeerLimits, ExemptPeersAndRefusalLines) {
  core::PeerLimits limits({.simultaneous = 1, .perMinute = 0});
  const uint32_t peer = 0x7F000002;
  int asked = 0;
  bool exempt = true;
  auto ask = [&] {
    ++asked;
    return exempt;
  };
  EXPECT_TRUE(limits.Admit(peer, 0, ask).admitted);
  EXPECT_EQ(asked, 0);
  EXPECT_TRUE(limits.Admit(peer, 0, ask).admitted);
  EXPECT_TRUE(limits.Admit(peer, 100, ask).admitted);
  EXPECT_EQ(asked, 1);
  exempt = false;
  EXPECT_TRUE(limits.Admit(peer, 200, ask).admitted);  // the answer is kept
  std::vector<core::PeerLimits::Admission> refusals;
  for (uint32_t t : {kMinute, kMinute + 1, kMinute + 2, 2 * kMinute + 5})
    refusals.push_back(limits.Admit(peer, t, ask));
  EXPECT_EQ(asked, 3);
  for (const auto& r : refusals) EXPECT_FALSE(r.admitted);
  EXPECT_TRUE(refusals[0].logIt);
  EXPECT_FALSE(refusals[1].logIt);
  EXPECT_FALSE(refusals[2].logIt);
  EXPECT_TRUE(refusals[3].logIt);
  EXPECT_EQ(refusals[3].refusedSince, 3u);
}

}  // namespace
