// Names of domains and mailboxes, addresses and alias lists.
//
// Stored names are lower case and double as directory names, so a valid name
// can never climb out of the store: no "/", no "..", no leading dot.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mailbox {

inline constexpr size_t kMaxDomainName = 253;
inline constexpr size_t kMaxLabel = 63;
inline constexpr size_t kMaxLocalPart = 64;
inline constexpr size_t kMaxAddress = kMaxLocalPart + 1 + kMaxDomainName + 2;
inline constexpr size_t kMaxPassword = 255;
inline constexpr size_t kMaxSettingText = 255;
inline constexpr size_t kMaxAliases = 510;

std::string ToLower(std::string_view text);
// Lower-cases into a caller's buffer, for lookups that must not allocate;
// nullopt when the text does not fit.
std::optional<std::string_view> LowerInto(std::string_view text, char* buffer, size_t capacity);

// Both expect lower-case input.
bool IsValidDomainName(std::string_view name);
bool IsValidLocalPart(std::string_view name);

bool IsValidPassword(std::string_view password);
// Webmaster account, relay-to host and copy-to address of a domain.
bool IsValidSettingText(std::string_view text);
bool IsValidAliasText(std::string_view aliases);

struct AddressParts {
  std::string_view local;
  std::string_view domain;  // empty when the address names no domain
};

// Splits "local@domain" (blanks and one pair of angle brackets around it are
// dropped) at the last "@". nullopt for an empty local part or an "@" with
// nothing after it.
std::optional<AddressParts> SplitAddress(std::string_view address);

// The local parts an alias list adds, lower case. Names are separated by
// commas, blanks or line ends; "name@domain" counts only for the mailbox's own
// domain; names that could not be mailbox names are left out.
std::vector<std::string> AliasNames(std::string_view aliases, std::string_view domain);

}  // namespace mailbox
