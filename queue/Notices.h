// The two notices to the sender of a queued message, stored in the sender's
// local mailbox: "Temporary Error" (the entry stays queued) and "Returned
// Mail" (the entry is removed).
#pragma once

#include <string>
#include <string_view>

namespace queue {

inline constexpr char kNoticeFrom[] = "From: Mail Daemon\r\n";
inline constexpr char kTemporarySubject[] = "Subject: Temporary Error\r\n\r\n";
inline constexpr char kTemporaryIntro[] = "This message had temporary error: ";
inline constexpr char kTemporaryRetrying[] = "The server will keep retrying automatically.\r\n";
inline constexpr char kReturnedSubject[] = "Subject: Returned Mail\r\n\r\n";
inline constexpr char kReturnedIntro[] = "This message had permanent fatal error: ";
inline constexpr char kCopyFollows[] = "A copy of the original message follows...\r\n\r\n";
inline constexpr char kNoticeSeparator[] = "-----------------------------------------\r\n\r\n";

// The notice texts for a queued body: its header lines before its "From:"
// line, the notice's own lines, then the body from its "From:" line on.
std::string TemporaryErrorNotice(std::string_view body, std::string_view errorText);
std::string ReturnedMailNotice(std::string_view body, std::string_view lastError);

// Whether the body is itself a notice (its "From:" line is the daemon's).
bool IsNotice(std::string_view body);

// name: an entry name of the queue (see QueueFiles.h).
// Stores the temporary-error notice; false when nothing was stored.
bool SendTemporaryErrorNotice(std::string_view name, std::string_view errorText);
// Stores the returned-mail notice and removes the entry. The entry is
// removed also when no notice can be stored (the null sender, a notice
// being returned, a sender without a local mailbox); that is logged.
bool ReturnToSender(std::string_view name);

}  // namespace queue
