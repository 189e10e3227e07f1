/*
 * Parses, formats and compares IPv4 and IPv6 addresses held as a 16-byte array with a v6 flag,
 * where IPv4 uses the first four bytes. Parsing is strict: dotted quads without leading zeros, at
 * most one "::", and exact group counts. IPv4-mapped IPv6 text turns into a plain IPv4 address.
 * The printing methods produce RFC 5952 text and the nibble and octet forms used for reverse-style
 * DNS names and SPF macros.
 */
#include "mailauth/IpAddress.h"

#include <charconv>
#include <cstdio>
#include <vector>

namespace mailauth {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

std::optional<std::array<uint8_t, 4>> ParseV4(std::string_view text) {
  std::array<uint8_t, 4> out{};
  for (size_t part = 0; part < 4; ++part) {
    size_t end = part < 3 ? text.find('.') : text.size();
    // Each octet must have 1 to 3 digits. A missing dot before the fourth part fails here.
    if (end == std::string_view::npos || end == 0 || end > 3) return std::nullopt;
    std::string_view digits = text.substr(0, end);
    unsigned value = 0;
    auto [stop, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // The fourth part runs to the end of the text, so trailing text such as "4.5" stops from_chars
    // early and fails this check.
    if (error != std::errc() || stop != digits.data() + digits.size() || value > 255) return std::nullopt;
    if (digits.size() > 1 && digits[0] == '0') return std::nullopt;  // no octal look-alikes
    out[part] = static_cast<uint8_t>(value);
    text.remove_prefix(part < 3 ? end + 1 : end);
  }
  return out;
}

// Splits on ':' into groups of 1 to 4 hex digits. When allowV4Tail is set, a last group containing
// '.' is parsed as a dotted quad instead. Empty text yields no groups, which handles either side
// of "::" being empty.
bool ParseGroups(std::string_view text, std::vector<uint16_t>& groups, bool allowV4Tail,
                 std::optional<std::array<uint8_t, 4>>& v4Tail) {
  if (text.empty()) return true;
  size_t at = 0;
  for (;;) {
    size_t end = text.find(':', at);
    std::string_view group = text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    if (end == std::string_view::npos && allowV4Tail && group.find('.') != std::string_view::npos) {
      v4Tail = ParseV4(group);
      return v4Tail.has_value();
    }
    if (group.empty() || group.size() > 4) return false;
    unsigned value = 0;
    auto [stop, error] = std::from_chars(group.data(), group.data() + group.size(), value, 16);
    if (error != std::errc() || stop != group.data() + group.size()) return false;
    groups.push_back(static_cast<uint16_t>(value));
    if (end == std::string_view::npos) return true;
    at = end + 1;
  }
}

std::optional<std::array<uint8_t, 16>> ParseV6(std::string_view text) {
  std::vector<uint16_t> head, tail;
  std::optional<std::array<uint8_t, 4>> v4;
  size_t gap = text.find("::");
  bool ok;
  if (gap == std::string_view::npos) {
    ok = ParseGroups(text, head, true, v4);
  } else {
    // A second "::" makes the address ambiguous, so it is rejected.
    if (text.find("::", gap + 1) != std::string_view::npos) return std::nullopt;
    std::optional<std::array<uint8_t, 4>> unused;
    ok = ParseGroups(text.substr(0, gap), head, false, unused) && ParseGroups(text.substr(gap + 2), tail, true, v4);
  }
  // A dotted-quad tail fills two groups. Without "::" there must be exactly 8 groups; with it
  // there must be fewer than 8, so that "::" stands for at least one zero group.
  size_t groups = head.size() + tail.size() + (v4 ? 2 : 0);
  if (!ok || groups > 8 || (gap == std::string_view::npos && groups != 8) || (gap != std::string_view::npos && groups == 8))
    return std::nullopt;
  std::array<uint8_t, 16> out{};
  size_t i = 0;
  for (uint16_t g : head) {
    out[i++] = static_cast<uint8_t>(g >> 8);
    out[i++] = static_cast<uint8_t>(g);
  }
  // The tail is right-aligned. For "2001:db8::1", head fills bytes 0 to 3 and the tail group
  // starts at byte 14, leaving bytes 4 to 13 zero.
  i = 16 - tail.size() * 2 - (v4 ? 4 : 0);
  for (uint16_t g : tail) {
    out[i++] = static_cast<uint8_t>(g >> 8);
    out[i++] = static_cast<uint8_t>(g);
  }
  if (v4)
    for (uint8_t b : *v4) out[i++] = b;
  return out;
}

}  // namespace

std::optional<IpAddress> IpAddress::Parse(std::string_view text) {
  if (text.find(':') == std::string_view::npos) {
    auto v4 = ParseV4(text);
    if (!v4) return std::nullopt;
    return V4(*v4);
  }
  auto v6 = ParseV6(text);
  if (!v6) return std::nullopt;
  // ::ffff:a.b.c.d and its hex form both come back as the IPv4 address a.b.c.d.
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (std::equal(std::begin(kMapped), std::end(kMapped), v6->begin()))
    return V4({(*v6)[12], (*v6)[13], (*v6)[14], (*v6)[15]});
  IpAddress a;
  a.v6 = true;
  a.bytes = *v6;
  return a;
}

IpAddress IpAddress::V4(const std::array<uint8_t, 4>& address) {
  IpAddress a;
  std::copy(address.begin(), address.end(), a.bytes.begin());
  return a;
}

std::string IpAddress::Text() const {
  char text[64];
  if (!v6) {
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", bytes[0], bytes[1], bytes[2], bytes[3]);
    return text;
  }
  uint16_t g[8];
  for (int i = 0; i < 8; ++i) g[i] = static_cast<uint16_t>(bytes[2 * i] << 8 | bytes[2 * i + 1]);
  // RFC 5952: the longest run (of two or more) of zero groups becomes "::".
  int bestStart = -1, bestLength = 1;
  for (int i = 0; i < 8;) {
    if (g[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && g[j] == 0) ++j;
    if (j - i > bestLength) {
      bestStart = i;
      bestLength = j - i;
    }
    i = j;
  }
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == bestStart) {
      out += "::";
      // Skips the rest of the run. The next group then sees out ending in ':' and adds no
      // separator.
      i += bestLength - 1;
      continue;
    }
    if (!out.empty() && !out.ends_with(':')) out += ':';
    // %x prints lower-case hex without leading zeros, as RFC 5952 asks.
    std::snprintf(text, sizeof text, "%x", g[i]);
    out += text;
  }
  return out;
}

// Compares the first prefixBits bits one at a time. Mixed families never match, a prefix longer
// than the family's width never matches, and a prefix of 0 matches every address of the same
// family.
bool IpAddress::Within(const IpAddress& network, unsigned prefixBits) const {
  if (v6 != network.v6) return false;
  unsigned total = v6 ? 128 : 32;
  if (prefixBits > total) return false;
  for (unsigned bit = 0; bit < prefixBits; ++bit) {
    uint8_t mask = static_cast<uint8_t>(0x80 >> (bit % 8));
    if ((bytes[bit / 8] & mask) != (network.bytes[bit / 8] & mask)) return false;
  }
  return true;
}

std::string IpAddress::ReversedName() const {
  std::string out;
  if (!v6) {
    char text[32];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", bytes[3], bytes[2], bytes[1], bytes[0]);
    return text;
  }
  // Walks from the last byte back, low nibble first: ::1 starts "1.0.0.0." and gives 32 nibbles in
  // all.
  for (int i = 15; i >= 0; --i) {
    if (!out.empty()) out += '.';
    out += kHexDigits[bytes[i] & 0xF];
    out += '.';
    out += kHexDigits[bytes[i] >> 4];
  }
  return out;
}

std::string IpAddress::SpfMacroText() const {
  if (!v6) return Text();
  std::string out;
  // Gives the 32 nibbles in address order, high nibble first. This is the reverse of
  // ReversedName's order.
  for (int i = 0; i < 16; ++i) {
    if (!out.empty()) out += '.';
    out += kHexDigits[bytes[i] >> 4];
    out += '.';
    out += kHexDigits[bytes[i] & 0xF];
  }
  return out;
}

}  // namespace mailauth
