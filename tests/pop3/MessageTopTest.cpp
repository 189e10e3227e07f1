// TOP's cut of a message's wire form: where it ends for each kind of
// message, whatever size the pieces come in.
#include <gtest/gtest.h>

#include <string>

#include "pop3/MessageTop.h"

namespace {

// kept is the concatenation of every piece's kept prefix; done is Done() after the last piece.
struct Cut {
  std::string kept;
  bool done = false;
};

// Feeds the wire form to one MessageTop in pieceSize chunks; Take answers how many leading bytes
// of each piece belong to the cut, and a piece cut short must leave the top Done. Later pieces
// still go through Take.
Cut CutInPieces(const std::string& wire, int32_t lines, size_t pieceSize) {
  pop3::MessageTop top(lines);
  Cut cut;
  for (size_t at = 0; at < wire.size(); at += pieceSize) {
    std::string piece = wire.substr(at, pieceSize);
    size_t keep = top.Take(piece);
    EXPECT_LE(keep, piece.size());
    cut.kept += piece.substr(0, keep);
    if (keep < piece.size()) {
      EXPECT_TRUE(top.Done());
    }
  }
  cut.done = top.Done();
  return cut;
}

TEST(MessageTop, CutsAfterTheHeaderAndTheAskedBodyLines) {
  const std::string head = "Subject: x\r\nFrom: a@b.c\r\n\r\n";
  const std::string body = "one\r\n..stuffed\r\n\r\nfour\r\n";
  struct Case {
    const char* name;
    std::string wire;
    int32_t lines;
    std::string want;
    bool done;  // the cut ends before the message does
  } cases[] = {
      {"no body lines: header and blank line", head + body, 0, head, true},
      {"two lines; a stuffed line is one line", head + body, 2, head + "one\r\n..stuffed\r\n", true},
      {"an empty body line counts", head + body, 3, head + "one\r\n..stuffed\r\n\r\n", true},
      {"exactly the whole body", head + body, 4, head + body, true},
      {"more lines than the body has", head + body, 100, head + body, false},
      {"header without a blank line", "Subject: x\r\nX: y\r\n", 0, "Subject: x\r\nX: y\r\n", false},
      {"empty header", "\r\nbody\r\nmore\r\n", 1, "\r\nbody\r\n", true},
      {"a blank-looking header line is no blank line", "A: \r\n \r\n\r\nb\r\n", 0, "A: \r\n \r\n\r\n", true},
      {"bare CR line end is no line end", "A: x\r\r\nB: y\r\n\r\nb\r\n", 0, "A: x\r\r\nB: y\r\n\r\n", true},
      {"empty message", "", 5, "", false},
  };
  for (const Case& c : cases) {
    // Pieces of 1, 2 and 3 bytes split CR LF pairs and the blank line between calls; 64 holds most
    // of these messages in one piece.
    for (size_t piece : {1, 2, 3, 7, 64}) {
      Cut cut = CutInPieces(c.wire, c.lines, piece);
      EXPECT_EQ(cut.kept, c.want) << c.name << ", pieces of " << piece;
      EXPECT_EQ(cut.done, c.done) << c.name << ", pieces of " << piece;
    }
  }
}

TEST(MessageTop, TakesNothingOnceDone) {
  pop3::MessageTop top(0);
  EXPECT_EQ(top.Take("A: b\r\n\r\nbody\r\n"), 8u);
  EXPECT_EQ(top.Take("more\r\n"), 0u);
}

}  // namespace
