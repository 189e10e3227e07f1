/*
 * Writes and reads drop files, which hold a magic line, one "S sender" line, one "R recipient"
 * line per recipient, a blank line, and then the message bytes as given. EncodeDrop and DecodeDrop
 * build and check that form. WriteDrop checks the addresses, writes the encoding under a temporary
 * name, syncs it and renames it to its drop name. ReadDrops lists the drop names, opens each
 * within a size limit, reads it whole and decodes it. A file that fails to open or decode comes
 * back as an entry with an error rather than being skipped, and each decoded message carries the
 * file owner's id.
 */
#include "queue/Maildrop.h"

#include <algorithm>

#include "platform/Files.h"
#include "platform/Random.h"

namespace queue {
namespace {

constexpr std::string_view kMagic = "KEST-DROP 1\r\n";
constexpr std::string_view kSenderMark = "S ";
constexpr std::string_view kRecipientMark = "R ";
constexpr std::string_view kLineEnd = "\r\n";
constexpr size_t kMaxAddress = 255;
constexpr size_t kNameBytes = 16;
constexpr size_t kReadChunk = 64 * 1024;

// An address is at most 255 bytes with no byte below 0x20 and no DEL, so it cannot break a line of
// the file; an empty address passes here.
bool CleanAddress(std::string_view address) {
  return address.size() <= kMaxAddress && std::none_of(address.begin(), address.end(), [](char c) {
           return static_cast<unsigned char>(c) < 0x20 || c == 0x7F;
         });
}

// Turns 16 random bytes into 32 lowercase hex digits, high nibble first: byte 0xA3 gives "a3".
std::string RandomHex() {
  uint8_t bytes[kNameBytes];
  platform::SecureRandom(bytes, sizeof bytes);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  for (uint8_t b : bytes) {
    text += kHex[b >> 4];
    text += kHex[b & 15];
  }
  return text;
}

// One "X value\r\n" line at the front of rest; false when it is not one.
bool TakeLine(std::string_view& rest, std::string_view mark, std::string& value) {
  // rest is advanced only when a whole line is found; value is set even when CleanAddress refuses
  // it, so callers go by the result.
  if (!rest.starts_with(mark)) return false;
  size_t end = rest.find(kLineEnd);
  if (end == std::string_view::npos) return false;
  value = std::string(rest.substr(mark.size(), end - mark.size()));
  rest.remove_prefix(end + kLineEnd.size());
  return CleanAddress(value);
}

}  // namespace

// For sender "a@x", recipients {"b@y"} and message "Hi", the result is "KEST-DROP 1\r\nS a@x\r\nR
// b@y\r\n\r\nHi".
std::string EncodeDrop(std::string_view sender, const std::vector<std::string>& recipients, std::string_view message) {
  std::string bytes(kMagic);
  bytes.append(kSenderMark).append(sender).append(kLineEnd);
  for (const std::string& r : recipients) bytes.append(kRecipientMark).append(r).append(kLineEnd);
  bytes.append(kLineEnd).append(message);
  return bytes;
}

std::optional<DroppedMessage> DecodeDrop(std::string_view bytes, std::string& error) {
  if (!bytes.starts_with(kMagic)) {
    error = "not a drop file";
    return std::nullopt;
  }
  bytes.remove_prefix(kMagic.size());
  DroppedMessage drop;
  if (!TakeLine(bytes, kSenderMark, drop.sender)) {
    error = "no valid sender line";
    return std::nullopt;
  }
  std::string recipient;
  // Recipient lines are read while they follow; once kMaxDropRecipients are held, one more fails
  // the whole file instead of being dropped. An empty sender is accepted, but an empty recipient
  // is not.
  while (bytes.starts_with(kRecipientMark)) {
    if (!TakeLine(bytes, kRecipientMark, recipient) || recipient.empty() ||
        drop.recipients.size() == kMaxDropRecipients) {
      error = "a recipient line is not valid";
      return std::nullopt;
    }
    drop.recipients.push_back(recipient);
  }
  if (drop.recipients.empty() || !bytes.starts_with(kLineEnd)) {
    error = "no recipients, or no blank line before the message";
    return std::nullopt;
  }
  bytes.remove_prefix(kLineEnd.size());
  // Everything after the blank line is the message, kept byte for byte.
  drop.message = std::string(bytes);
  return drop;
}

bool WriteDrop(const std::string& dir, std::string_view sender, const std::vector<std::string>& recipients,
               std::string_view message, std::string& error) {
  // These are the same address rules DecodeDrop applies, so every file written here can be read
  // back.
  if (!CleanAddress(sender) ||
      std::any_of(recipients.begin(), recipients.end(), [](const std::string& r) { return !CleanAddress(r) || r.empty(); })) {
    error = "an address holds control characters or is longer than 255 characters";
    return false;
  }
  // The final name shares the random part of the temporary one; the file gets the drop prefix
  // ReadDrops lists only after the whole write and the sync.
  std::string name = RandomHex();
  std::string temporary = dir + kDropTemporaryPrefix + name;
  std::optional<platform::File> file = platform::CreateReadableFile(temporary);
  if (!file) {
    error = "cannot write into " + dir;
    return false;
  }
  std::string bytes = EncodeDrop(sender, recipients, message);
  bool whole = file->WriteAll(bytes.data(), bytes.size()) && file->Sync();
  file->Close();
  // A failed write or rename removes the temporary file, so no partial copy is left behind.
  if (!whole || !platform::RenameFile(temporary, dir + kDropPrefix + name)) {
    platform::RemoveFile(temporary);
    error = "cannot write the message into " + dir + " (disk full?)";
    return false;
  }
  // An account that may not read the directory cannot sync it either: the
  // file itself is durable, and the file system commits the rename shortly.
  platform::SyncDirectory(dir);
  return true;
}

std::vector<DropFile> ReadDrops(const std::string& dir, int64_t maxSize) {
  std::vector<DropFile> drops;
  for (const std::string& name : platform::ListFilesByPrefix(dir, kDropPrefix)) {
    // The path is set first; message and error are filled in below, and an entry without a message
    // carries its error.
    DropFile drop{dir + name, std::nullopt, {}};
    uint32_t owner = 0;
    std::optional<platform::File> file = platform::OpenDroppedFile(drop.path, maxSize, owner);
    if (!file) {
      drop.error = "not a plain file of at most " + std::to_string(maxSize) + " bytes";
      drops.push_back(std::move(drop));
      continue;
    }
    std::string bytes;
    std::vector<char> chunk(kReadChunk);
    // Each read starts at offset bytes.size() and appends a chunk until ReadAt gives 0 or less;
    // the size limit used at open bounds the total.
    for (long n; (n = file->ReadAt(chunk.data(), chunk.size(), static_cast<int64_t>(bytes.size()))) > 0;)
      bytes.append(chunk.data(), static_cast<size_t>(n));
    drop.message = DecodeDrop(bytes, drop.error);
    // The owner id reported at open is attached for the trace line of the dropped message.
    if (drop.message) drop.message->owner = owner;
    drops.push_back(std::move(drop));
  }
  return drops;
}

}  // namespace queue
