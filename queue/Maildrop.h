// Local submission through the drop directory: "Maildrop/" beside the
// program, which every local account may write into but not list (mode
// 1733, owned by the server's account). sendmail and "kestctl send" write
// one file per message there, whether the server runs or not; the queue
// thread takes the files up (at its start, when signalled, and at every
// rescan), stores or queues the message for each recipient, and removes
// the file. A message is thus never lost because the server is down or
// starting, and no account needs more than to write one file.
//
// A file is written as "tmp." + 32 hexadecimal digits and renamed to
// "msg." + the same digits once it is whole and durable; only "msg." files
// are taken. Its bytes:
//   "KEST-DROP 1\r\n"
//   "S " sender "\r\n"              (the sender may be empty: the null sender)
//   "R " recipient "\r\n"           (one line per recipient, at least one)
//   "\r\n"
//   the message in wire form (CR LF lines, dot-stuffed), no terminating line
// Addresses hold no control bytes and at most 255 characters.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace queue {

inline constexpr char kDropDirectory[] = "Maildrop/";
inline constexpr char kDropPrefix[] = "msg.";
inline constexpr char kDropTemporaryPrefix[] = "tmp.";
// Signalled (best effort) after a drop, so that a running server takes it
// at once.
inline constexpr char kDropEvent[] = "ev_KestDropEvent";
inline constexpr size_t kMaxDropRecipients = 1000;

struct DroppedMessage {
  std::string sender;
  std::vector<std::string> recipients;
  std::string message;
  uint32_t owner = 0;  // the user id of the account that dropped it
};

std::string EncodeDrop(std::string_view sender, const std::vector<std::string>& recipients, std::string_view message);
// nullopt, with the reason in error, when the bytes are not a drop file.
std::optional<DroppedMessage> DecodeDrop(std::string_view bytes, std::string& error);

// Writes one drop file into dir (the drop directory); false with the reason
// in error when it could not be made whole and durable.
bool WriteDrop(const std::string& dir, std::string_view sender, const std::vector<std::string>& recipients,
               std::string_view message, std::string& error);

// The drop files of dir, each read and decoded; a file that is not one is
// reported (error set, message empty) so it can be removed.
struct DropFile {
  std::string path;
  std::optional<DroppedMessage> message;
  std::string error;
};
std::vector<DropFile> ReadDrops(const std::string& dir, int64_t maxSize);

}  // namespace queue
