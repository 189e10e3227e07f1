// The one wire form of stored and sent message text: each row is a message
// as it may reach the queue and the bytes that must go out after DATA.
#include <gtest/gtest.h>

#include <string>

#include "core/WireForm.h"

namespace {

struct Row {
  const char* name;
  std::string in;
  std::string out;
};

std::string Repeat(char c, size_t n) { return std::string(n, c); }

TEST(WireForm, Table) {
  const Row rows[] = {
      {"received form with its terminator is kept", "Subject: a\r\n\r\nbody\r\n..dot\r\n.\r\n",
       "Subject: a\r\n\r\nbody\r\n..dot\r\n.\r\n"},
      {"no terminator: one is added", "a\r\nb\r\n", "a\r\nb\r\n.\r\n"},
      {"no last line end", "a\r\nb", "a\r\nb\r\n.\r\n"},
      {"empty message", "", ".\r\n"},
      {"empty message with its terminator", ".\r\n", ".\r\n"},
      {"bare LF dot line cannot end the data", "a\n.\nsecond message\r\n.\r\n",
       "a\r\n..\r\nsecond message\r\n.\r\n"},
      {"bare CR dot line cannot end the data", "a\r.\r\nsecond\r\n.\r\n", "a\r\n..\r\nsecond\r\n.\r\n"},
      {"CR LF dot line inside is content", "a\r\n.\r\nb\r\n.\r\n", "a\r\n..\r\nb\r\n.\r\n"},
      {"two dot lines at the end: the first is content", "a\r\n.\r\n.\r\n", "a\r\n..\r\n.\r\n"},
      {"dot line without its line end at the very end", "a\r\n.", "a\r\n..\r\n.\r\n"},
      {"line started by a bare LF gets its stuffing dot", "a\n.x\r\n..y\r\n", "a\r\n..x\r\n..y\r\n.\r\n"},
      {"CR CR LF: a bare CR, then CR LF", "a\r\r\nb", "a\r\n\r\nb\r\n.\r\n"},
      {"a CR at the very end", "a\r", "a\r\n.\r\n"},
      {"line of 998 stays", Repeat('x', 998) + "\r\n", Repeat('x', 998) + "\r\n.\r\n"},
      {"line of 999 is folded", Repeat('x', 999) + "\r\n", Repeat('x', 998) + "\r\n x\r\n.\r\n"},
      {"line of 2500 is folded twice", Repeat('x', 2500),
       Repeat('x', 998) + "\r\n " + Repeat('x', 997) + "\r\n " + Repeat('x', 505) + "\r\n.\r\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::string whole = core::NormalizedWire(row.in);
    EXPECT_EQ(whole, row.out);
    EXPECT_EQ(core::NormalizedWire(whole), whole) << "not idempotent";
    // The same in pieces of every small size: a CR LF cut in two is one line end.
    for (size_t piece = 1; piece <= 4; ++piece) {
      core::WireNormalizer n;
      std::string out;
      for (size_t at = 0; at < row.in.size(); at += piece) n.Feed(std::string_view(row.in).substr(at, piece), out);
      n.Finish(out);
      EXPECT_EQ(out, row.out) << "pieces of " << piece;
    }
  }
}

TEST(WireForm, EightBitIsSeen) {
  for (const auto& [text, eight] : {std::pair<std::string, bool>{"plain\r\n", false}, {"caf\xc3\xa9\r\n", true}}) {
    core::WireNormalizer n;
    std::string out;
    n.Feed(text, out);
    EXPECT_EQ(n.EightBit(), eight) << text;
  }
}

}  // namespace
