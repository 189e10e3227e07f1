// The two notices to the sender of a queued message: "Temporary Error" (the
// entry stays queued) and "Returned Mail" (the entry is removed). A sender
// of a hosted domain gets them in its mailbox, any other sender as mail
// from the null sender through the queue; never the null sender, and never
// for a notice.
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
// header line (without one: its leading Return-Path and Received lines),
// the notice's own lines, then the body from there on, without the body's
// terminating "." line. Only the header block is searched.
std::string TemporaryErrorNotice(std::string_view body, std::string_view errorText);
std::string ReturnedMailNotice(std::string_view body, std::string_view lastError);

// Whether the body is itself a notice (its "From:" line is the daemon's).
bool IsNotice(std::string_view body);

// Sends a notice to sender: into its mailbox when its domain is hosted,
// else queued from the null sender. False when it could not be sent.
bool SendNotice(const std::string& sender, const std::string& notice);

// name: an entry name of the queue (see QueueFiles.h).
// Sends the temporary-error notice; false when nothing was sent.
bool SendTemporaryErrorNotice(std::string_view name, std::string_view errorText);
// Sends the returned-mail notice and removes the entry. The entry is
// removed also when no notice can be sent (the null sender, a notice being
// returned, a hosted sender without a mailbox); that is logged.
bool ReturnToSender(std::string_view name);

}  // namespace queue
