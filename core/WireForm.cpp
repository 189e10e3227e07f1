#include "core/WireForm.h"

#include <algorithm>
#include <cstring>

namespace core {
namespace {

constexpr std::string_view kLineEnd = "\r\n";
constexpr std::string_view kTerminator = ".\r\n";
constexpr std::string_view kStuffedDotLine = "..\r\n";

}  // namespace

void WireNormalizer::Emit(std::string_view bytes, std::string& out) {
  // Something follows a held "." line: it was content, not the end.
  if (heldDot_) {
    out.append(kStuffedDotLine);
    heldDot_ = false;
  }
  out.append(bytes);
}

// A run of bytes that holds no CR or LF, added to the current line.
void WireNormalizer::Run(std::string_view run, std::string& out) {
  if (!eightBit_)
    eightBit_ = std::any_of(run.begin(), run.end(), [](char c) { return (static_cast<unsigned char>(c) & 0x80) != 0; });
  // A line started by a bare line end was never stuffed by its sender.
  if (line_.empty() && run.front() == '.' && started_ == Break::kBare) line_ += '.';
  while (!run.empty()) {
    size_t take = std::min(run.size(), kMaxWireLine + 1 - line_.size());
    line_.append(run.substr(0, take));
    run.remove_prefix(take);
    if (line_.size() > kMaxWireLine) {
      Emit(std::string_view(line_).substr(0, kMaxWireLine), out);
      // The rest goes on a continuation line that starts with a blank.
      out.append(kLineEnd);
      line_.erase(0, kMaxWireLine);
      line_.insert(line_.begin(), ' ');
    }
  }
}

void WireNormalizer::EndLine(Break ending, std::string& out) {
  if (line_ == "." && ending == Break::kCrLf) {
    // The terminator if nothing follows; Emit stuffs it otherwise.
    if (heldDot_) Emit({}, out);
    heldDot_ = true;
  } else {
    if (line_ == ".") line_ += '.';
    Emit(line_, out);
    out.append(kLineEnd);
  }
  line_.clear();
  started_ = ending;
}

void WireNormalizer::Feed(std::string_view bytes, std::string& out) {
  out.reserve(out.size() + bytes.size() + bytes.size() / 64);
  while (!bytes.empty()) {
    char c = bytes.front();
    if (carriageReturn_) {
      carriageReturn_ = false;
      if (c == '\n') {
        EndLine(Break::kCrLf, out);
        bytes.remove_prefix(1);
        continue;
      }
      EndLine(Break::kBare, out);
    }
    if (c == '\r' || c == '\n') {
      if (c == '\r') carriageReturn_ = true;
      else EndLine(Break::kBare, out);
      bytes.remove_prefix(1);
      continue;
    }
    // Up to the next line end the bytes go to the line as they are.
    const void* lf = std::memchr(bytes.data(), '\n', bytes.size());
    size_t end = lf ? static_cast<size_t>(static_cast<const char*>(lf) - bytes.data()) : bytes.size();
    if (const void* cr = std::memchr(bytes.data(), '\r', end)) end = static_cast<size_t>(static_cast<const char*>(cr) - bytes.data());
    Run(bytes.substr(0, end), out);
    bytes.remove_prefix(end);
  }
}

void WireNormalizer::Finish(std::string& out) {
  if (carriageReturn_) {
    carriageReturn_ = false;
    EndLine(Break::kBare, out);
  }
  if (!line_.empty()) EndLine(Break::kBare, out);
  // A held "." line is the terminator itself; otherwise one is added.
  heldDot_ = false;
  out.append(kTerminator);
}

std::string NormalizedWire(std::string_view message) {
  WireNormalizer normalizer;
  std::string out;
  normalizer.Feed(message, out);
  normalizer.Finish(out);
  return out;
}

std::string DotStuffed(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 64);
  bool lineStart = true;
  for (char c : text) {
    if (lineStart && c == '.') out += '.';
    out += c;
    lineStart = c == '\n';
  }
  return out;
}

std::string DotUnstuffed(std::string_view wire) {
  std::string out;
  out.reserve(wire.size());
  bool lineStart = true;
  for (size_t i = 0; i < wire.size(); ++i) {
    char c = wire[i];
    if (lineStart && c == '.' && i + 1 < wire.size() && wire[i + 1] == '.') {
      lineStart = false;
      continue;
    }
    out += c;
    lineStart = c == '\n';
  }
  return out;
}

}  // namespace core
