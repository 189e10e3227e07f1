// Message text in the one form it is stored in and sent in after DATA:
// every line ends in CR LF (RFC 5321 2.3.8), a line that starts with "."
// carries one more (dot-stuffing, 4.5.2), no line is longer than 998
// characters (4.5.3.1.6), and the last line is the terminating ".".
//
// The input is taken as the wire form a server received: CR LF lines already
// dot-stuffed by the sender, possibly ending with the terminating "." line.
// What it may also hold is made unambiguous, so that no receiving server can
// read a different message out of it (a bare LF or CR taken as a line end
// would otherwise let "\n.\n" end the data early at the next hop):
// - a bare LF or CR becomes CR LF, and a line it starts that begins with "."
//   gets the stuffing dot its sender did not give it;
// - a "." line anywhere but at the very end is content, and is stuffed;
// - a line over 998 characters is folded: CR LF and a blank are inserted,
//   as widely deployed clients do;
// - a missing terminating line (and a missing last line end) is added.
// The result fed in again comes out unchanged.
//
// The queue stores every body through this (queue::QueueMessage), and the
// SMTP client sends through it, so what is stored is what goes out and a
// signature made over the stored bytes covers the bytes as sent.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace core {

inline constexpr size_t kMaxWireLine = 998;  // characters, without CR LF

// The normalisation, a piece at a time: Feed the message in pieces of any
// size (a CR LF may be cut between two), then Finish once.
class WireNormalizer {
 public:
  void Feed(std::string_view bytes, std::string& out);
  // The last line, and the terminating "." line.
  void Finish(std::string& out);
  // Whether a byte above 127 was fed (BODY=8BITMIME).
  bool EightBit() const { return eightBit_; }

 private:
  enum class Break : unsigned char { kCrLf, kBare };
  void Run(std::string_view run, std::string& out);
  void EndLine(Break ending, std::string& out);
  void Emit(std::string_view bytes, std::string& out);

  std::string line_;            // the current line, stuffed, not yet sent
  Break started_ = Break::kCrLf;  // what ended the line before it
  bool carriageReturn_ = false;   // a CR waits for a possible LF
  bool heldDot_ = false;          // a "." line that may be the terminator
  bool eightBit_ = false;
};

// The whole message at once.
std::string NormalizedWire(std::string_view message);

// Dot-stuffing alone, and its undoing: lines (after LF) starting with "."
// get another one, and back.
std::string DotStuffed(std::string_view text);
std::string DotUnstuffed(std::string_view wire);

}  // namespace core
