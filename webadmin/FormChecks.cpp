/*
 * Checks form values before the store or queue is changed; each check returns an empty string to
 * accept, or the sentence the page shows to refuse. Any value quoted in a reason passes through
 * ShownText, which cuts it to 40 characters and masks control characters. ParseQuota and
 * QuotaInputText share the decimal unit table, so a quota within the limit that QuotaInputText
 * writes parses back to the same byte count.
 */
#include "webadmin/FormChecks.h"

#include <algorithm>

#include "core/TextUtil.h"

namespace webadmin {
namespace {

constexpr std::string_view kNoLimit = "no limit";

struct Unit {
  char letter;
  int64_t bytes;
};
// Units run largest first, so QuotaInputText picks the biggest unit that divides a quota exactly;
// the byte counts are decimal, not powers of two.
constexpr Unit kUnits[] = {{'G', 1000000000}, {'M', 1000000}, {'K', 1000}};

// Control means below 0x20 or DEL; bytes from 0x80 up, such as UTF-8 sequences, pass.
bool IsControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

bool HasControl(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) { return IsControl(static_cast<unsigned char>(c)); });
}

bool IsAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// A refused value as its reason quotes it.
std::string Shown(std::string_view text) {
  constexpr size_t kShown = 40;
  return ShownText(text, kShown);
}

}  // namespace

std::string DomainNameProblem(std::string_view name) {
  if (name.empty()) return "enter a domain name";
  if (name.size() > kMaxDomainName) return "a domain name may have at most 253 characters";
  // Holds the length of the current dot-separated part and is reset at each dot.
  size_t label = 0;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c == '.') {
      // A leading dot, two dots in a row and a final dot all leave an empty part: in "a..b" the
      // second dot finds label == 0.
      if (label == 0 || i + 1 == name.size()) return "a domain name has no empty part: \"" + Shown(name) + "\"";
      label = 0;
    } else if (IsAlnum(c) || c == '-') {
      if (++label > kMaxLabel) return "each part of a domain name may have at most 63 characters";
    } else {
      return "a domain name may hold letters, digits, dots and hyphens";
    }
  }
  return {};
}

std::string MailBoxNameProblem(std::string_view name) {
  if (name.empty()) return "enter a mailbox name";
  if (name.size() > kMaxMailBoxName) return "a mailbox name may have at most 64 characters";
  bool valid = std::all_of(name.begin(), name.end(), [](char c) {
    return IsAlnum(c) || std::string_view("._-+=").find(c) != std::string_view::npos;
  });
  if (!valid) return "a mailbox name may hold letters, digits and . _ - + =";
  // Runs after the character test, so this reason appears only for names made entirely of allowed
  // characters.
  if (name.front() == '.' || name.back() == '.' || name.find("..") != std::string_view::npos)
    return "a mailbox name neither begins nor ends with a dot, nor has two in a row";
  return {};
}

std::string MailBoxPasswordProblem(std::string_view password, std::string_view again, bool required) {
  // When no password is required, both fields empty means the current password is kept.
  if (password.empty() && again.empty()) return required ? "enter the new mailbox's password twice" : "";
  if (password != again) return "the two passwords differ";
  if (password.size() > kMaxMailBoxPassword) return "a password may have at most 255 characters";
  if (HasControl(password)) return "a password may not hold control characters";
  return {};
}

std::string TextProblem(std::string_view what, std::string_view text, size_t limit) {
  if (text.size() > limit) return std::string(what) + " may have at most " + std::to_string(limit) + " characters";
  if (HasControl(text)) return std::string(what) + " may not hold control characters";
  return {};
}

std::string AliasListProblem(std::string_view aliases) {
  if (aliases.size() > kMaxAliasList) return "an alias list may have at most 510 characters";
  // Tab, CR and LF are allowed so the list can be typed one alias per line; any other control
  // character refuses it.
  for (char c : aliases)
    if (IsControl(static_cast<unsigned char>(c)) && c != '\r' && c != '\n' && c != '\t')
      return "an alias list may not hold control characters";
  return {};
}

std::string ResolveToProblem(std::string_view text) {
  std::string_view rest = text;
  if (rest.empty()) return {};
  for (int part = 0; part < 4; ++part) {
    size_t digits = 0;
    int value = 0;
    while (digits < rest.size() && digits < 4 && rest[digits] >= '0' && rest[digits] <= '9')
      value = value * 10 + (rest[digits++] - '0');
    if (digits == 0 || digits > 3 || value > 255) return "not an IPv4 address: " + Shown(text);
    rest.remove_prefix(digits);
    if (part < 3) {
      if (rest.empty() || rest.front() != '.') return "not an IPv4 address: " + Shown(text);
      rest.remove_prefix(1);
    }
  }
  // Anything after the fourth number, such as a fifth part or a port, refuses the text.
  return rest.empty() ? std::string() : "not an IPv4 address: " + Shown(text);
}

std::optional<int32_t> ParseQuota(std::string_view text, std::string& problem) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  problem.clear();
  // Blank text and "no limit" in any case give 0, meaning no limit; "0" reaches the same result
  // through the digits below.
  if (text.empty() || core::EqualsNoCase(text, kNoLimit)) return 0;
  int64_t unit = 1;
  std::string_view number = text;
  for (const Unit& u : kUnits) {
    // Clearing bit 0x20 upper-cases an ASCII letter, so "50m" and "50M" both take the million
    // unit.
    char last = number.empty() ? '\0' : static_cast<char>(number.back() & ~0x20);
    if (last == u.letter) {
      unit = u.bytes;
      number.remove_suffix(1);
      break;
    }
  }
  // Digits, and for a unit at most three decimals ("2.5M").
  int64_t whole = 0, fraction = 0, scale = 1;
  bool digits = false, point = false;
  for (char c : number) {
    // A decimal point is allowed once, and only with a unit, so "2.5" alone is refused.
    if (c == '.' && !point && unit > 1) {
      point = true;
    } else if (c >= '0' && c <= '9' && whole <= kMaxQuota && scale < 1000) {
      digits = true;
      if (point) {
        fraction = fraction * 10 + (c - '0');
        scale *= 10;
      } else {
        whole = whole * 10 + (c - '0');
      }
    } else {
      problem = "not a quota: " + Shown(text) + " (bytes, or a number with K, M or G; empty or 0 for no limit)";
      return std::nullopt;
    }
  }
  // For "2.5M": whole 2, fraction 5, scale 10, so 2 * 1,000,000 + 5 * 1,000,000 / 10 = 2,500,000
  // bytes; any part below one byte is dropped.
  int64_t bytes = whole * unit + fraction * unit / scale;
  if (!digits) {
    problem = "not a quota: " + Shown(text) + " (bytes, or a number with K, M or G; empty or 0 for no limit)";
    return std::nullopt;
  }
  if (whole > kMaxQuota || bytes > kMaxQuota) {
    problem = "a quota may be at most 2147483647 bytes (2.1G)";
    return std::nullopt;
  }
  return static_cast<int32_t>(bytes);
}

std::string ShownText(std::string_view text, size_t limit) {
  std::string out;
  // Each control character becomes one '?', keeping the length, and "..." marks text longer than
  // limit.
  for (char c : text.substr(0, limit)) out += IsControl(static_cast<unsigned char>(c)) ? '?' : c;
  if (text.size() > limit) out += "...";
  return out;
}

std::string QuotaInputText(int64_t quota) {
  // Zero or a negative quota shows as empty, the form's way of writing no limit.
  if (quota <= 0) return {};
  for (const Unit& u : kUnits)
    if (quota % u.bytes == 0) return std::to_string(quota / u.bytes) + u.letter;
  return std::to_string(quota);
}

}  // namespace webadmin
