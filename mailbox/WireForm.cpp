#include "mailbox/WireForm.h"

#include <algorithm>
#include <cstring>

namespace mailbox {

void SmtpUnstuffer::Feed(std::string_view input, std::string& out) {
  const char* data = input.data();
  size_t i = 0;
  while (i < input.size() && state_ != State::kDone) {
    if (state_ != State::kMiddle) {
      FeedByte(data[i++], out);
      continue;
    }
    // Inside a line nothing changes until the next CR: copy up to it at once.
    const void* cr = std::memchr(data + i, '\r', input.size() - i);
    size_t end = cr ? static_cast<size_t>(static_cast<const char*>(cr) - data) : input.size();
    out.append(data + i, end - i);
    i = end;
    if (i < input.size()) FeedByte(data[i++], out);  // the CR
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

// Lines start only after CR LF, so the text is taken a run at a time, each
// run ending with LF: only a run's first byte can be a line's leading dot.
template <typename Run>
void ForEachRun(std::string_view plain, Run run) {
  size_t i = 0;
  while (i < plain.size()) {
    const void* lf = std::memchr(plain.data() + i, '\n', plain.size() - i);
    size_t end = lf ? static_cast<size_t>(static_cast<const char*>(lf) - plain.data()) + 1 : plain.size();
    if (!run(plain.substr(i, end - i))) return;
    i = end;
  }
}

// The state after a run: its last byte, and whether a CR came before that
// byte (inside the run, or before it for a one-byte run).
void AfterRun(std::string_view run, bool& lineStart, bool& afterCr) {
  char last = run.back();
  bool crBefore = run.size() >= 2 ? run[run.size() - 2] == '\r' : afterCr;
  lineStart = last == '\n' && crBefore;
  afterCr = last == '\r';
}

void WireSizer::Add(std::string_view plain) {
  ForEachRun(plain, [this](std::string_view run) {
    if (lineStart_ && run.front() == '.') ++stuffed_;
    AfterRun(run, lineStart_, afterCr_);
    return true;
  });
  plain_ += static_cast<int64_t>(plain.size());
}

int64_t WireSizer::WireSize() const {
  const int64_t closing = (plain_ > 0 && !lineStart_) ? 2 : 0;
  return plain_ + stuffed_ + closing;
}

void WireEncoder::Add(std::string_view plain) {
  ForEachRun(plain, [this](std::string_view run) {
    if (Full()) return false;
    if (lineStart_ && run.front() == '.') Put('.');
    size_t copied = std::min(capacity_ - written_, run.size());
    std::memcpy(out_ + written_, run.data(), copied);
    written_ += copied;
    AfterRun(run, lineStart_, afterCr_);
    any_ = true;
    return true;
  });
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
