#include "mailbox/WireForm.h"

namespace mailbox {

void SmtpUnstuffer::Feed(std::string_view input, std::string& out) {
  for (char c : input) {
    if (state_ == State::kDone) return;
    FeedByte(c, out);
  }
}

// A dot at the start of a line is always dropped; a line of just "." ends the
// message.
void SmtpUnstuffer::FeedByte(char c, std::string& out) {
  switch (state_) {
    case State::kLineStart:
      if (c == '.') {
        state_ = State::kDot;
        return;
      }
      out.push_back(c);
      state_ = c == '\r' ? State::kAfterCr : State::kMiddle;
      return;
    case State::kMiddle:
      out.push_back(c);
      if (c == '\r') state_ = State::kAfterCr;
      return;
    case State::kAfterCr:
      out.push_back(c);
      state_ = c == '\n' ? State::kLineStart : (c == '\r' ? State::kAfterCr : State::kMiddle);
      return;
    case State::kDot:
      if (c == '\r') {
        state_ = State::kDotCr;
        return;
      }
      out.push_back(c);
      state_ = State::kMiddle;
      return;
    case State::kDotCr:
      if (c == '\n') {
        state_ = State::kDone;
        return;
      }
      out.push_back('\r');
      state_ = State::kAfterCr;
      FeedByte(c, out);
      return;
    case State::kDone:
      return;
  }
}

void WireSizer::Add(std::string_view plain) {
  for (char c : plain) {
    if (lineStart_ && c == '.') ++stuffed_;
    lineStart_ = afterCr_ && c == '\n';
    afterCr_ = c == '\r';
  }
  plain_ += static_cast<int64_t>(plain.size());
}

int64_t WireSizer::WireSize() const {
  const int64_t closing = (plain_ > 0 && !lineStart_) ? 2 : 0;
  return plain_ + stuffed_ + closing;
}

void WireEncoder::Add(std::string_view plain) {
  for (char c : plain) {
    if (Full()) return;
    if (lineStart_ && c == '.') Put('.');
    Put(c);
    lineStart_ = afterCr_ && c == '\n';
    afterCr_ = c == '\r';
    any_ = true;
  }
}

void WireEncoder::Finish() {
  if (any_ && !lineStart_) {
    Put('\r');
    Put('\n');
    lineStart_ = true;
  }
}

std::string FromSmtpForm(std::string_view smtp) {
  std::string plain;
  SmtpUnstuffer unstuffer;
  unstuffer.Feed(smtp, plain);
  return plain;
}

std::string ToWireForm(std::string_view plain) {
  WireSizer sizer;
  sizer.Add(plain);
  std::string wire(static_cast<size_t>(sizer.WireSize()), '\0');
  WireEncoder encoder(wire.data(), wire.size());
  encoder.Add(plain);
  encoder.Finish();
  return wire;
}

}  // namespace mailbox
