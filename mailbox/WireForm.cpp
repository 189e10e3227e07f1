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

namespace {

// A run ends with LF (or at the end of the piece): only a run's first byte
// can be a line's leading dot.
template <typename Run>
void ForEachRun(std::string_view plain, Run run) {
  size_t i = 0;
  while (i < plain.size()) {
    const void* lf = std::memchr(plain.data() + i, '\n', plain.size() - i);
    size_t end = lf ? static_cast<size_t>(static_cast<const char*>(lf) - plain.data()) + 1 : plain.size();
    run(plain.substr(i, end - i));
    i = end;
  }
}

// Whether a run ends with an LF that has no CR before it (inside the run, or
// at the end of the piece before for a one-byte run).
bool EndsWithBareLf(std::string_view run, bool afterCr) {
  if (run.back() != '\n') return false;
  return run.size() >= 2 ? run[run.size() - 2] != '\r' : !afterCr;
}

void AfterRun(std::string_view run, bool& lineStart, bool& afterCr) {
  lineStart = run.back() == '\n';
  afterCr = run.back() == '\r';
}

}  // namespace

void WireSizer::Add(std::string_view plain) {
  ForEachRun(plain, [this](std::string_view run) {
    if (lineStart_ && run.front() == '.') ++stuffed_;
    if (EndsWithBareLf(run, afterCr_)) ++bareLf_;
    AfterRun(run, lineStart_, afterCr_);
  });
  plain_ += static_cast<int64_t>(plain.size());
}

int64_t WireSizer::WireSize() const {
  const int64_t closing = (plain_ > 0 && !lineStart_) ? 2 : 0;
  return Size() + stuffed_ + closing;
}

void WireEncoder::Add(std::string_view plain, std::string& out) {
  ForEachRun(plain, [&](std::string_view run) {
    if (stuffDots_ && lineStart_ && run.front() == '.') out.push_back('.');
    if (EndsWithBareLf(run, afterCr_)) {
      out.append(run.data(), run.size() - 1);
      out.append("\r\n");
    } else {
      out.append(run);
    }
    AfterRun(run, lineStart_, afterCr_);
    any_ = true;
  });
}

void WireEncoder::Finish(std::string& out) {
  if (stuffDots_ && any_ && !lineStart_) {
    out.append("\r\n");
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
  std::string wire;
  WireEncoder encoder;
  encoder.Add(plain, wire);
  encoder.Finish(wire);
  return wire;
}

int64_t ListSize(std::string_view plain) {
  WireSizer sizer;
  sizer.Add(plain);
  return sizer.Size();
}

}  // namespace mailbox
