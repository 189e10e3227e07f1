#include "queue/HandOff.h"

#include <algorithm>
#include <cstring>

namespace queue {
namespace {

std::optional<std::string> Terminated(std::span<const uint8_t> field) {
  auto end = std::find(field.begin(), field.end(), uint8_t{0});
  if (end == field.end()) return std::nullopt;
  return std::string(field.begin(), end);
}

}  // namespace

std::optional<HandOffRequest> ParseHandOff(std::span<const uint8_t> area, std::string& error) {
  if (area.size() < kHandOffAreaSize) {
    error = "hand-off area too small";
    return std::nullopt;
  }
  auto sender = Terminated(area.subspan(kHandOffSenderOffset, kHandOffAddressSize));
  auto recipient = Terminated(area.subspan(kHandOffRecipientOffset, kHandOffAddressSize));
  if (!sender || !recipient) {
    error = "an address is not terminated in its field";
    return std::nullopt;
  }
  uint32_t length = static_cast<uint32_t>(area[kHandOffLengthOffset]) |
                    static_cast<uint32_t>(area[kHandOffLengthOffset + 1]) << 8 |
                    static_cast<uint32_t>(area[kHandOffLengthOffset + 2]) << 16 |
                    static_cast<uint32_t>(area[kHandOffLengthOffset + 3]) << 24;
  if (length > kHandOffMaxMessage) {
    error = "message length " + std::to_string(length) + " exceeds the area";
    return std::nullopt;
  }
  return HandOffRequest{*sender, *recipient, area.subspan(kHandOffMessageOffset, length)};
}

bool WriteHandOff(std::span<uint8_t> area, std::string_view sender, std::string_view recipient,
                  std::string_view message) {
  if (area.size() < kHandOffAreaSize || sender.size() >= kHandOffAddressSize ||
      recipient.size() >= kHandOffAddressSize || message.size() > kHandOffMaxMessage)
    return false;
  std::fill_n(area.begin() + kHandOffSenderOffset, 2 * kHandOffAddressSize, uint8_t{0});
  std::memcpy(area.data() + kHandOffSenderOffset, sender.data(), sender.size());
  std::memcpy(area.data() + kHandOffRecipientOffset, recipient.data(), recipient.size());
  uint32_t length = static_cast<uint32_t>(message.size());
  for (int i = 0; i < 4; ++i) area[kHandOffLengthOffset + i] = static_cast<uint8_t>(length >> (8 * i));
  std::memcpy(area.data() + kHandOffMessageOffset, message.data(), message.size());
  return true;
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

}  // namespace queue
