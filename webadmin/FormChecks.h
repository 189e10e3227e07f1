// What the forms may set, checked before anything is changed, with the
// reason the page shows when a value is refused. The limits are the
// store's and the queue record's, so nothing is cut on the way in.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace webadmin {

inline constexpr size_t kMaxDomainName = 253;
inline constexpr size_t kMaxLabel = 63;
inline constexpr size_t kMaxMailBoxName = 64;
inline constexpr size_t kMaxMailBoxPassword = 255;
inline constexpr size_t kMaxSettingText = 255;
inline constexpr size_t kMaxAliasList = 510;
inline constexpr size_t kMaxQueueText = 255;
inline constexpr int64_t kMaxQuota = INT32_MAX;

// Each is empty when the value may be taken, else the reason it may not.
std::string DomainNameProblem(std::string_view name);
std::string MailBoxNameProblem(std::string_view name);
// A new password and its repetition; an empty pair is a problem only when
// a password is required (a new mailbox).
std::string MailBoxPasswordProblem(std::string_view password, std::string_view again, bool required);
// A domain setting or a queue entry's address or text: at most limit
// characters, no control characters. what names it in the reason.
std::string TextProblem(std::string_view what, std::string_view text, size_t limit);
std::string AliasListProblem(std::string_view aliases);
// Empty, or a dotted IPv4 address.
std::string ResolveToProblem(std::string_view text);

// A quota as typed: empty, "0" or "no limit" for none, else bytes with an
// optional K, M or G (decimal: 50M is 50,000,000 bytes, as the pages show
// sizes). nullopt with the reason in problem otherwise.
std::optional<int32_t> ParseQuota(std::string_view text, std::string& problem);
// Outside text for a page or a log line: cut to limit characters (and
// "..." after), control characters shown as "?".
std::string ShownText(std::string_view text, size_t limit);

// The quota as the form shows it for editing: empty for none, "50M" when it
// is a whole number of such units, else the bytes.
std::string QuotaInputText(int64_t quota);

}  // namespace webadmin
