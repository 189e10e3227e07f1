/*
 * Unit tests for the SMTP helpers that can be called without a connection: address extraction from
 * MAIL and RCPT arguments, recipient counting, and the seeded phrase picker. Recipient decisions
 * are checked in a table of fact sets, one row per rule, with each row's expected verdict.
 */
#include <gtest/gtest.h>

#include <map>

#include "smtp/Phrases.h"
#include "smtp/SmtpServer.h"

namespace {

// Only the part between the angle brackets is returned. A missing bracket on either side gives an
// empty address, as does the null path "<>". Parameters after the closing bracket and a space
// after the colon are ignored, and the argument needs no FROM: or TO: prefix at all.
TEST(ExtractAddress, Forms) {
  struct Case {
    const char* argument;
    const char* address;
  } cases[] = {
      {"FROM:<joe@example.com>", "joe@example.com"},
      {"FROM:<joe@example.com> SIZE=100 BODY=8BITMIME", "joe@example.com"},
      {"FROM: <joe@example.com>", "joe@example.com"},
      {"TO:<@hop:joe@example.com>", "@hop:joe@example.com"},  // RCPT drops the route itself
      {"FROM:<>", ""},
      {"FROM:joe@example.com", ""},
      {"FROM:<joe@example.com", ""},
      {"<a@b>", "a@b"},
      {"", ""},
  };
  // The argument is streamed on failure so the case that broke is named in the output.
  for (const Case& c : cases) EXPECT_EQ(smtp::ExtractAddress(c.argument), c.address) << c.argument;
}

// An entry whose second field is true is not counted; only entries with false add to the count.
TEST(RecipientCount, IsLinksNotEntries) {
  smtp::TConnectionRecord c;
  EXPECT_EQ(smtp::RecipientCount(c), 0u);
  c.recipients.push_back({"a@b", true});
  EXPECT_EQ(smtp::RecipientCount(c), 0u);
  c.recipients.push_back({"c@d", false});
  EXPECT_EQ(smtp::RecipientCount(c), 1u);
}

// Seeding makes the 200 draws the same on every run. Each filled phrase must contain the argument
// and no leftover %s placeholder.
TEST(PickPhrase, FillsTheArgument) {
  smtp::SeedPhrases(7);
  for (int i = 0; i < 200; ++i) {
    std::string text = smtp::PickPhrase(smtp::RecipientPhrases, "joe@example.com");
    EXPECT_NE(text.find("joe@example.com"), std::string::npos) << text;
    EXPECT_EQ(text.find("%s"), std::string::npos);
  }
  // A draw inside the table picks that entry, as 6 does. A draw past the seven greetings, such as
  // 7 or 15, gives entry 0.
  EXPECT_EQ(smtp::PhraseIndexForDraw(smtp::GreetingPhrases, 6), 6u);
  EXPECT_EQ(smtp::PhraseIndexForDraw(smtp::GreetingPhrases, 7), 0u);
  EXPECT_EQ(smtp::PhraseIndexForDraw(smtp::GreetingPhrases, 15), 0u);
}

// Entry 0 comes with probability 10/16 for the seven greetings, every other
// entry with 1/16; a generous bound keeps the seeded test stable.
TEST(PickPhrase, EntryZeroIsTenTimesAsLikely) {
  smtp::SeedPhrases(12345);
  std::map<std::string, int> counts;
  constexpr int kDraws = 32000;
  // Each greeting is filled with "x", so the map key is the finished text, and every one of the
  // seven texts must appear.
  for (int i = 0; i < kDraws; ++i) ++counts[smtp::PickPhrase(smtp::GreetingPhrases, "x")];
  ASSERT_EQ(counts.size(), 7u);
  int zero = counts["Greetings, x."];
  // 32000 draws times 10/16 gives an expected 20000, with a tolerance of 800.
  EXPECT_NEAR(zero, kDraws * 10 / 16, kDraws / 40);
  for (const auto& [text, n] : counts) {
    if (text != "Greetings, x.") {
      // Each other entry expects 32000/16 = 2000, within 400.
      EXPECT_NEAR(n, kDraws / 16, kDraws / 80) << text;
    }
  }
}

}  // namespace

namespace relay {

using smtp::RecipientDecision;

// The rule text is only a label, streamed when the row fails.
struct Row {
  const char* rule;
  smtp::RecipientFacts facts;
  RecipientDecision decision;
};

// One row per rule of the recipient decision, in the order the rules are
// tried, with the pair that shows each rule's boundary side by side.
// Facts: senderLocal, recipientLocal, authorised, relayDomain, mailboxFound,
// starAddress, mailToAll.
const Row kRows[] = {
    {"star: hosted authorised sender, allowed", {true, true, true, false, false, true, true}, RecipientDecision::kLocal},
    {"star: setting off", {true, true, true, false, false, true, false}, RecipientDecision::kNoUser},
    {"star: not authorised", {true, true, false, false, false, true, true}, RecipientDecision::kNoUser},
    {"star: foreign sender", {false, true, true, false, false, true, true}, RecipientDecision::kNoUser},
    {"hosted sender, unauthorised client", {true, true, false, false, true, false, false}, RecipientDecision::kNoRelay},
    {"hosted sender, unauthorised, relay domain", {true, false, false, true, false, false, false},
     RecipientDecision::kRelay},
    {"relay domain before the mailbox", {false, true, false, true, true, false, false}, RecipientDecision::kRelay},
    {"hosted mailbox, foreign sender", {false, true, false, false, true, false, false}, RecipientDecision::kLocal},
    {"hosted mailbox, authorised hosted sender", {true, true, true, false, true, false, false},
     RecipientDecision::kLocal},
    {"hosted domain, no such mailbox", {false, true, false, false, false, false, false}, RecipientDecision::kNoUser},
    {"hosted domain, no mailbox, authorised", {true, true, true, false, false, false, false},
     RecipientDecision::kNoUser},
    {"foreign recipient, authorised", {true, false, true, false, false, false, false}, RecipientDecision::kRemote},
    {"foreign recipient, authorised foreign sender", {false, false, true, false, false, false, false},
     RecipientDecision::kRemote},
    {"foreign recipient, not authorised", {false, false, false, false, false, false, false},
     RecipientDecision::kForeign},
};

// Every row is checked independently, so one failing rule does not hide the others.
TEST(RecipientDecision, Rules) {
  for (const Row& row : kRows) EXPECT_EQ(smtp::DecideRecipient(row.facts), row.decision) << row.rule;
}

}  // namespace relay
