// The two wire forms a stored message meets.
//
// SMTP hands over DATA dot-stuffed and ended by the line "."; the store keeps
// the plain message. POP3 sends it dot-stuffed again; a message that does not
// end with CR LF gets one in wire form, so the closing "." of the response
// always stands on its own line. A line starts at the beginning and after
// every CR LF.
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

// Counts a plain message's size and its size in POP3 wire form.
class WireSizer {
 public:
  void Add(std::string_view plain);
  int64_t PlainSize() const { return plain_; }
  int64_t WireSize() const;

 private:
  int64_t plain_ = 0;
  int64_t stuffed_ = 0;
  bool lineStart_ = true;
  bool afterCr_ = false;
};

// Writes the POP3 wire form of a plain message fed in pieces into a bounded
// buffer; what does not fit is dropped.
class WireEncoder {
 public:
  WireEncoder(char* out, size_t capacity) : out_(out), capacity_(capacity) {}
  void Add(std::string_view plain);
  void Finish();
  size_t Written() const { return written_; }
  bool Full() const { return written_ == capacity_; }

 private:
  void Put(char c) {
    if (written_ < capacity_) out_[written_++] = c;
  }
  char* out_;
  size_t capacity_;
  size_t written_ = 0;
  bool any_ = false;
  bool lineStart_ = true;
  bool afterCr_ = false;
};

std::string FromSmtpForm(std::string_view smtp);
std::string ToWireForm(std::string_view plain);

}  // namespace mailbox
