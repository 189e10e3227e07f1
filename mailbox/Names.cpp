/*
 * Validates and lower-cases domain names, mailbox local parts, passwords, setting texts and alias
 * lists, and splits addresses. Lower-casing is ASCII only, and the name validators accept only
 * lower-case input, so callers lower-case first. AliasNames splits an alias text at the same
 * separators that IsValidAliasText lets through among control characters.
 */
#include "mailbox/Names.h"

#include <algorithm>

namespace mailbox {
namespace {

// Only ASCII letters change; all other bytes pass through unchanged.
char LowerChar(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool IsLowerAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

bool IsControl(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

bool IsAliasSeparator(char c) {
  return c == ',' || c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

std::string_view TrimBlanks(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace

std::string ToLower(std::string_view text) {
  std::string lowered(text);
  std::transform(lowered.begin(), lowered.end(), lowered.begin(), LowerChar);
  return lowered;
}

std::optional<std::string_view> LowerInto(std::string_view text, char* buffer, size_t capacity) {
  // No NUL is written. With capacity 253, a 254-byte text gives nullopt.
  if (text.size() > capacity) return std::nullopt;
  std::transform(text.begin(), text.end(), buffer, LowerChar);
  return std::string_view(buffer, text.size());
}

bool IsValidDomainName(std::string_view name) {
  if (name.empty() || name.size() > kMaxDomainName) return false;
  // label counts the characters of the current label: "a..b" fails at the second dot, and "a.b."
  // fails at the end with label 0.
  size_t label = 0;
  for (char c : name) {
    if (c == '.') {
      if (label == 0) return false;  // leading dot or ".."
      label = 0;
      continue;
    }
    // Upper-case letters fail here, so callers must lower-case first.
    if (!IsLowerAlnum(c) && c != '-') return false;
    if (++label > kMaxLabel) return false;
  }
  return label != 0;
}

bool IsValidLocalPart(std::string_view name) {
  if (name.empty() || name.size() > kMaxLocalPart) return false;
  // With no leading, trailing or doubled dots, and no "/" among the allowed characters, "." and
  // ".." cannot pass.
  if (name.front() == '.' || name.back() == '.') return false;
  if (name.find("..") != std::string_view::npos) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return IsLowerAlnum(c) || c == '.' || c == '_' || c == '-' || c == '+' || c == '=';
  });
}

bool IsValidPassword(std::string_view password) {
  return !password.empty() && password.size() <= kMaxPassword &&
         std::none_of(password.begin(), password.end(), IsControl);
}

bool IsValidSettingText(std::string_view text) {
  return text.size() <= kMaxSettingText && std::none_of(text.begin(), text.end(), IsControl);
}

bool IsValidAliasText(std::string_view aliases) {
  return aliases.size() <= kMaxAliases && std::none_of(aliases.begin(), aliases.end(), [](char c) {
           // Tab, CR and LF are control characters but separate aliases, so they are allowed;
           // other control characters are refused.
           return IsControl(c) && !IsAliasSeparator(c);
         });
}

std::optional<AddressParts> SplitAddress(std::string_view address) {
  address = TrimBlanks(address);
  if (address.size() >= 2 && address.front() == '<' && address.back() == '>') {
    address = TrimBlanks(address.substr(1, address.size() - 2));
  }
  // rfind splits at the last "@": "a@b@c" gives local "a@b" and domain "c". Neither part is
  // validated here.
  const size_t at = address.rfind('@');
  AddressParts parts;
  if (at == std::string_view::npos) {
    parts.local = address;
  } else {
    parts.local = address.substr(0, at);
    parts.domain = address.substr(at + 1);
    if (parts.domain.empty()) return std::nullopt;
  }
  if (parts.local.empty()) return std::nullopt;
  return parts;
}

std::vector<std::string> AliasNames(std::string_view aliases, std::string_view domain) {
  std::vector<std::string> names;
  size_t pos = 0;
  while (pos < aliases.size()) {
    while (pos < aliases.size() && IsAliasSeparator(aliases[pos])) ++pos;
    size_t end = pos;
    while (end < aliases.size() && !IsAliasSeparator(aliases[end])) ++end;
    if (end > pos) {
      std::string name = ToLower(aliases.substr(pos, end - pos));
      const size_t at = name.rfind('@');
      bool ownDomain = true;
      if (at != std::string::npos) {
        ownDomain = std::string_view(name).substr(at + 1) == domain;
        name.resize(at);
      }
      if (ownDomain && IsValidLocalPart(name)) names.push_back(std::move(name));
    }
    pos = end;
  }
  return names;
}

}  // namespace mailbox
