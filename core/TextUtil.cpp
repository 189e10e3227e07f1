/*
 * Stateless text helpers for addresses, mail-style dates, ASCII-only case handling, form-value
 * decoding, bounded copies for logs, strict integer parsing and standard Base64 with '=' padding.
 * Each takes its input by view and returns a new string or a success flag.
 */
#include "core/TextUtil.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>

#include "platform/Clock.h"

namespace core {

std::string DomainOf(std::string_view address) {
  // Splits at the first '@', so "a@b@c" gives domain "b@c" and local part "a"; without '@' both
  // helpers return an empty string.
  size_t at = address.find('@');
  return at == std::string_view::npos ? std::string() : std::string(address.substr(at + 1));
}

std::string LocalPartOf(std::string_view address) {
  size_t at = address.find('@');
  return at == std::string_view::npos ? std::string() : std::string(address.substr(0, at));
}

std::string MailDateTime() { return MailDateTime(platform::LocalNow()); }

std::string MailDateTime(const platform::LocalTime& t) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char text[64];
  // Weekday and month are folded into table range: month 1 gives index 0 ("Jan"), month 12 gives
  // 11 ("Dec").
  std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d", kDays[t.weekday % 7], t.day,
                kMonths[(t.month + 11) % 12], t.year, t.hour, t.minute, t.second);
  return text;
}

std::string TwoDigits(int n) {
  char text[4];
  // Keeps the last two digits and maps negatives into 0..99: 123 gives "23", -7 gives "93".
  std::snprintf(text, sizeof text, "%02d", ((n % 100) + 100) % 100);
  return text;
}

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string DecodeFormValue(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // A '%' is decoded only when two hex digits follow it, else it is copied as is; '+' becomes a
    // space, so "a%41+b" gives "aA b".
    int high = text[i] == '%' && i + 2 < text.size() ? HexValue(text[i + 1]) : -1;
    int low = high >= 0 ? HexValue(text[i + 2]) : -1;
    if (low >= 0) {
      out += static_cast<char>(high * 16 + low);
      i += 2;
    } else {
      out += text[i] == '+' ? ' ' : text[i];
    }
  }
  return out;
}

std::string LowerCase(std::string_view text) {
  std::string s(text);
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

std::string UpperCase(std::string_view text) {
  std::string s(text);
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
  // The size check runs first, so strings of different length are never lowercased.
  return a.size() == b.size() && LowerCase(a) == LowerCase(b);
}

bool ContainsNoCase(std::string_view haystack, std::string_view needle) {
  return LowerCase(haystack).find(LowerCase(needle)) != std::string::npos;
}

std::string Truncated(std::string_view text, size_t n) {
  return std::string(text.substr(0, std::min(n, text.size())));
}

std::string Printable(std::string_view text, size_t n) {
  std::string shown;
  for (char ch : text.substr(0, std::min(n, text.size()))) {
    auto byte = static_cast<unsigned char>(ch);
    // Control bytes and DEL become '?'; bytes from 0x80 up are kept.
    shown += byte < 0x20 || byte == 0x7F ? '?' : ch;
  }
  return shown;
}

bool ParseInt32(std::string_view text, int32_t& value) {
  size_t i = 0;
  while (i < text.size() && text[i] == ' ') ++i;
  bool negative = false;
  // Only leading spaces are skipped; empty text or a lone sign fails at the next check, and any
  // trailing character, space included, fails in the loop.
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
  if (i == text.size()) return false;
  int64_t v = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    v = v * 10 + (text[i] - '0');
    // The cap of 2147483648 lets "-2147483648" through before the sign is applied; the same
    // positive value is rejected below. On any failure value is left unchanged.
    if (v > 2147483648LL) return false;
  }
  if (negative) v = -v;
  if (v > INT32_MAX || v < INT32_MIN) return false;
  value = static_cast<int32_t>(v);
  return true;
}

namespace {

constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::string EncodeBase64(std::string_view bytes) {
  std::string text;
  // Every 3 input bytes, or a final 1 or 2, become 4 output characters.
  text.reserve((bytes.size() + 2) / 3 * 4);
  for (size_t i = 0; i < bytes.size(); i += 3) {
    uint32_t group = static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
    if (i + 1 < bytes.size()) group |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
    if (i + 2 < bytes.size()) group |= static_cast<unsigned char>(bytes[i + 2]);
    text += kBase64Alphabet[(group >> 18) & 63];
    text += kBase64Alphabet[(group >> 12) & 63];
    // A short last group pads with '=': "A" (65) encodes as "QQ==".
    text += i + 1 < bytes.size() ? kBase64Alphabet[(group >> 6) & 63] : '=';
    text += i + 2 < bytes.size() ? kBase64Alphabet[group & 63] : '=';
  }
  return text;
}

bool DecodeBase64(std::string_view text, std::string& bytes) {
  // Cleared first; on failure bytes may still hold the groups decoded before the bad one.
  bytes.clear();
  if (text.size() % 4 != 0) return false;
  for (size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    // Counts trailing '=': "QQ==" gives 2, "QUI=" gives 1; an '=' in the third place alone is not
    // padding and fails as an invalid character.
    int padding = (text[i + 3] == '=') + (text[i + 2] == '=' && text[i + 3] == '=');
    if (padding && !last) return false;
    uint32_t group = 0;
    for (size_t k = 0; k < 4; ++k) {
      // Padded places count as zero, so "QQ==" builds 16<<18 | 16<<12, whose top byte is 65 ("A").
      int value = k >= 4 - static_cast<size_t>(padding) ? 0 : Base64Value(text[i + k]);
      if (value < 0) return false;
      group = group << 6 | static_cast<uint32_t>(value);
    }
    bytes += static_cast<char>(group >> 16);
    if (padding < 2) bytes += static_cast<char>((group >> 8) & 0xFF);
    if (padding < 1) bytes += static_cast<char>(group & 0xFF);
  }
  return true;
}

}  // namespace core
