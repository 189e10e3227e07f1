#include "core/WireForm.h"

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

void WireNormalizer::Byte(char c, std::string& out) {
  if (static_cast<unsigned char>(c) & 0x80) eightBit_ = true;
  // A line started by a bare line end was never stuffed by its sender.
  if (line_.empty() && c == '.' && started_ == Break::kBare) line_ += '.';
  line_ += c;
  if (line_.size() > kMaxWireLine) {
    Emit(std::string_view(line_).substr(0, kMaxWireLine), out);
    // The rest goes on a continuation line that starts with a blank.
    out.append(kLineEnd);
    line_.erase(0, kMaxWireLine);
    line_.insert(line_.begin(), ' ');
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
  for (char c : bytes) {
    if (carriageReturn_) {
      carriageReturn_ = false;
      if (c == '\n') {
        EndLine(Break::kCrLf, out);
        continue;
      }
      EndLine(Break::kBare, out);
    }
    if (c == '\r') {
      carriageReturn_ = true;
    } else if (c == '\n') {
      EndLine(Break::kBare, out);
    } else {
      Byte(c, out);
    }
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
