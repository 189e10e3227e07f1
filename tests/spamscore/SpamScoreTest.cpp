/*
 * Tests for the spam scorer. They feed text through GetSpamFlag and check how many word-list hits
 * it counts: word splitting, case folding, exact matches against match-inside rules for short and
 * long entries, the 255-character word limit, and reading no further than the given length.
 */
#include "spamscore/Grumet.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The sender, header size and address length are fixed, so only the message text varies. The
// text's size is passed as the length, which means the string needs no terminator.
double Score(const std::string& text) {
  return GetSpamFlag("sender@example.com", "", 4096, reinterpret_cast<const uint8_t*>(text.data()),
                     static_cast<int32_t>(text.size()), nullptr, 16, "");
}

// The expected score is a whole number of hits, so exact equality on the double is intended.
struct Case {
  const char* name;
  std::string text;
  double score;
};

// A word is scored only when a separator such as blank, dot, semicolon or hyphen ends it. For that
// reason "viagra" alone scores 0, while CR, LF, tab, comma and NUL stay inside the word.
TEST(SpamScore, ScoresWordsAgainstBothLists) {
  const Case cases[] = {
      {"match followed by blank", "buy viagra now.", 1},
      {"last word is not scored", "buy viagra now", 1},
      {"lone word without separator", "viagra", 0},
      {"lower-cased, empty word between separators", "Cock; pen1s.", 2},
      {"one word in both lists", "penisemen.", 2},
      {"short entry must match exactly", "cocky.", 0},
      {"short entry exact", "dick.", 1},
      {"short entry is not a prefix match", "dickens.", 0},
      {"short entry plus s found inside", "mydicksare.", 1},
      {"short entry plus s exact", "anals.", 1},
      {"short entry not inside longer word", "analysis.", 0},
      {"long entry inside word", "cheapviagra.", 1},
      {"long entry with s", "viagras.", 1},
      {"five-letter entry inside word", "supercocks.", 1},
      {"entry ending in s gets no second s", "xpen1sx.", 1},
      {"each list counts once per word", "viagra,cialis.", 1},
      {"both lists in one word", "cialis-vagina.", 2},
      {"every word scored", "anal anal viagra.", 3},
      {"CR LF and comma are word characters", "free\r\nviagra.", 1},
      {"tab is a word character", "viagra\tx.", 1},
      {"CR LF does not split short words", "x\r\ndick.", 0},
      {"upper case", "VIAGRA;", 1},
      {"non-ASCII bytes around a match", "\xC9VIAGRA\xC9 ", 1},
      {"NUL is a word character", std::string("buy\0viagra ", 11), 1},
      {"separators only", " ..;; ;", 0},
      {"empty", "", 0},
  };
  // The case name is streamed so a failing entry is identified.
  for (const Case& c : cases) EXPECT_EQ(Score(c.text), c.score) << c.name;
}

// 249 filler characters plus "viagra" fill exactly 255, so the hit counts. With 250 filler
// characters the word reaches 256 and the match is cut. Characters past 255 are dropped rather
// than carried into the next word.
TEST(SpamScore, WordBufferKeepsOnly255Characters) {
  const Case cases[] = {
      {"match ends at character 255", std::string(249, 'a') + "viagra.", 1},
      {"match cut at character 256", std::string(250, 'a') + "viagra.", 0},
      {"match before the cut, tail dropped", "viagra" + std::string(300, 'a') + ".", 1},
      {"long word does not spill into the next", std::string(300, 'a') + " viagra.", 1},
      {"dropped tail would have matched", std::string(300, 'a') + "viagra" + " x.", 0},
      {"short entry after 255 characters of noise", std::string(255, 'x') + "dick" + ".", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(Score(c.text), c.score) << c.name;
}

// With length 7 the scorer sees "viagra.", which has its separator and scores 1. With length 6 the
// word is never ended, so it scores 0. A zero or negative length, or a null message, scores 0, and
// null sender, header and address are accepted.
TEST(SpamScore, ReadsOnlyTheGivenLength) {
  std::string text = "viagra. viagra. viagra.";
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  EXPECT_EQ(GetSpamFlag(nullptr, nullptr, 0, bytes, 7, nullptr, 0, nullptr), 1);
  EXPECT_EQ(GetSpamFlag(nullptr, nullptr, 0, bytes, 6, nullptr, 0, nullptr), 0);
  EXPECT_EQ(GetSpamFlag(nullptr, nullptr, 0, bytes, 0, nullptr, 0, nullptr), 0);
  EXPECT_EQ(GetSpamFlag(nullptr, nullptr, 0, bytes, -5, nullptr, 0, nullptr), 0);
  EXPECT_EQ(GetSpamFlag(nullptr, nullptr, 0, nullptr, 100, nullptr, 0, nullptr), 0);
}

}  // namespace
