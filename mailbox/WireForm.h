// The two wire forms a stored message meets.
//
// SMTP hands over DATA dot-stuffed and ended by the line "."; the store keeps
// the plain message. POP3 sends it dot-stuffed again, with CR LF line ends
// whatever the file holds (other Maildir writers use LF); a message that does
// not end with a line end gets one in wire form, so the closing "." of the
// response always stands on its own line. For POP3 a line starts at the
// beginning and after every LF.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace mailbox {

// Undoes dot-stuffing of an SMTP DATA stream fed in pieces of any size. A
// line "." ends the message; bytes after it are not part of it. Input that
// ends without that line is taken whole.
class SmtpUnstuffer {
 public:
  // Appends the plain bytes of input to out.
  void Feed(std::string_view input, std::string& out);
  bool Done() const { return state_ == State::kDone; }

 private:
  enum class State { kLineStart, kMiddle, kAfterCr, kDot, kDotCr, kDone };
  void FeedByte(char c, std::string& out);
  State state_ = State::kLineStart;
};

// Counts a plain message's sizes: as stored, as POP3 clients count it
// (every line end a CR LF, no stuffing dots; what LIST reports and what
// ",W=" holds) and in POP3 wire form (with the stuffing dots and the CR LF
// a message without a final line end gets).
class WireSizer {
 public:
  void Add(std::string_view plain);
  int64_t PlainSize() const { return plain_; }
  int64_t Size() const { return plain_ + bareLf_; }
  int64_t WireSize() const;

 private:
  int64_t plain_ = 0;
  int64_t bareLf_ = 0;
  int64_t stuffed_ = 0;
  bool lineStart_ = true;
  bool afterCr_ = false;
};

// Turns a plain message fed in pieces into POP3 wire form: a line ends at
// every LF, and goes out with CR LF whether the file had LF or CR LF; a
// line's leading dot is doubled. Without stuffing (IMAP's form) only the
// line ends change, and a message without a final line end keeps it so.
class WireEncoder {
 public:
  explicit WireEncoder(bool stuffDots = true) : stuffDots_(stuffDots) {}
  // Appends the wire form of plain to out.
  void Add(std::string_view plain, std::string& out);
  // The closing CR LF of a message that does not end with a line end.
  void Finish(std::string& out);

 private:
  bool stuffDots_ = true;
  bool any_ = false;
  bool lineStart_ = true;
  bool afterCr_ = false;
};

std::string FromSmtpForm(std::string_view smtp);
std::string ToWireForm(std::string_view plain);
// The size POP3 clients count: CR LF line ends, no stuffing dots.
int64_t ListSize(std::string_view plain);

}  // namespace mailbox
