// The wire-form conversions against byte-at-a-time references, over random
// texts rich in dots, CRs and LFs, fed in random pieces.
#include <gtest/gtest.h>

#include <random>

#include "mailbox/WireForm.h"

namespace {

std::string ReferenceUnstuff(std::string_view smtp) {
  std::string out;
  for (size_t i = 0; i < smtp.size();) {
    size_t end = smtp.find("\r\n", i);
    std::string_view line = smtp.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i);
    if (line == "." && end != std::string_view::npos) return out;
    if (!line.empty() && line[0] == '.') line.remove_prefix(1);
    out.append(line);
    if (end == std::string_view::npos) break;
    out += "\r\n";
    i = end + 2;
  }
  return out;
}

// POP3's form: every LF goes out as CR LF, a line starts after every LF and
// its leading "." is doubled, and a text not ending with LF gets CR LF.
std::string ReferenceWire(std::string_view plain) {
  std::string out;
  bool lineStart = true, afterCr = false;
  for (char c : plain) {
    if (lineStart && c == '.') out += '.';
    if (c == '\n' && !afterCr) out += '\r';
    out += c;
    lineStart = c == '\n';
    afterCr = c == '\r';
  }
  if (!plain.empty() && !lineStart) out += "\r\n";
  return out;
}

// What clients count: CR LF line ends, no stuffing dots, nothing added.
int64_t ReferenceListSize(std::string_view plain) {
  int64_t size = 0;
  bool afterCr = false;
  for (char c : plain) {
    size += (c == '\n' && !afterCr) ? 2 : 1;
    afterCr = c == '\r';
  }
  return size;
}

std::string RandomText(std::mt19937& rng, size_t length) {
  static const char kAlphabet[] = {'.', '.', '\r', '\n', '\r', '\n', 'a', 'b'};
  std::string s;
  for (size_t i = 0; i < length; ++i) s += kAlphabet[rng() % sizeof kAlphabet];
  return s;
}

std::vector<std::string_view> RandomPieces(std::mt19937& rng, std::string_view text) {
  std::vector<std::string_view> pieces;
  for (size_t i = 0; i < text.size();) {
    size_t n = 1 + rng() % 7;
    pieces.push_back(text.substr(i, n));
    i += n;
  }
  return pieces;
}

TEST(WireForm, MatchesByteAtATimeReferences) {
  std::mt19937 rng(2026);
  for (int round = 0; round < 3000; ++round) {
    std::string text = RandomText(rng, rng() % 60);
    auto pieces = RandomPieces(rng, text);

    // The server hands over streams that end with the line ".".
    std::string smtp = text + "\r\n.\r\n";
    std::string plain;
    mailbox::SmtpUnstuffer unstuffer;
    for (auto piece : RandomPieces(rng, smtp)) unstuffer.Feed(piece, plain);
    ASSERT_EQ(plain, ReferenceUnstuff(smtp)) << testing::PrintToString(smtp);
    EXPECT_TRUE(unstuffer.Done());

    std::string wire = ReferenceWire(text);
    mailbox::WireSizer sizer;
    for (auto piece : pieces) sizer.Add(piece);
    ASSERT_EQ(sizer.WireSize(), static_cast<int64_t>(wire.size())) << testing::PrintToString(text);
    ASSERT_EQ(sizer.Size(), ReferenceListSize(text)) << testing::PrintToString(text);

    std::string out;
    mailbox::WireEncoder encoder;
    for (auto piece : pieces) encoder.Add(piece, out);
    encoder.Finish(out);
    ASSERT_EQ(out, wire) << testing::PrintToString(text);
  }
}

}  // namespace
