// Queue files: one entry per recipient, made of a body file ("Que" + hex +
// ".tmp", the message bytes exactly as they will be sent after DATA) and an
// index file (same base name, ".tmi", one 1041-byte QueueRecord).
//
// The SMTP thread adds entries, the queue thread and the web administration
// read, rewrite and delete them, all without a lock. What keeps them apart is
// the order of file operations: an entry becomes visible only when its index
// file appears, which happens after the body is complete and durable; a
// record is always written whole at offset 0 and only into an index file that
// already exists; deleting removes the body first and the index last.
//
// Entry names: "Que", hexadecimal digits and ".tmp" (the body) or ".tmi"
// (the index), in any case; either file names the entry. An operation takes a
// bare entry name, looked up in core::QueueDir() without regard to case, or
// the queue directory's path followed by one (the form the queue thread
// keeps). Anything else names no entry, so a name that arrives from a web
// form or a command line can never reach a file outside the queue.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform {
class Event;
}

namespace queue {

// Layout of the index file, little-endian, no padding.
inline constexpr size_t kQueueRecordSize = 1041;
inline constexpr size_t kDateSentOffset = 0;
inline constexpr size_t kNextRetryOffset = 8;
inline constexpr size_t kDestinationOffset = 16;
inline constexpr size_t kSourceOffset = 272;
inline constexpr size_t kResolveToOffset = 528;
inline constexpr size_t kLastErrorOffset = 784;
inline constexpr size_t kRetryCountOffset = 1040;
inline constexpr size_t kCountedStringSize = 256;
inline constexpr size_t kCountedStringMaxLength = 255;

inline constexpr char kBodyExtension[] = ".tmp";
inline constexpr char kIndexExtension[] = ".tmi";

// A 256-byte counted string as stored: a length byte and up to 255
// characters. All 256 bytes are kept so that a record read and written back
// leaves the bytes after the text (stale text of a longer predecessor) as
// they were; readers go by the length byte only.
class CountedString {
 public:
  std::string Text() const;
  // Stores the first 255 characters of text; later bytes stay untouched.
  void Set(std::string_view text);
  std::array<uint8_t, kCountedStringSize>& Bytes() { return bytes_; }
  const std::array<uint8_t, kCountedStringSize>& Bytes() const { return bytes_; }

 private:
  std::array<uint8_t, kCountedStringSize> bytes_{};
};

struct QueueRecord {
  double DateSent = 0;   // local days since 1899-12-30
  double NextRetry = 0;  // not attempted before this time
  CountedString Destination;  // recipient, without angle brackets
  CountedString Source;       // sender, may be empty
  CountedString ResolveTo;    // dotted IPv4 address to deliver to, empty = resolve
  CountedString LastError;    // text of the last failure
  uint8_t RetryCount = 0;     // delayed attempts, wraps from 255 to 0
};

using QueueRecordBytes = std::array<uint8_t, kQueueRecordSize>;

// True for a bare entry name: "Que", one to sixteen hexadecimal digits,
// ".tmp" or ".tmi", in any case.
bool IsEntryName(std::string_view name);
// The body and index file names of an entry named by either file (a bare
// name or a path): the last character becomes "p" or "i".
std::string BodyNameOf(std::string_view name);
std::string IndexNameOf(std::string_view name);
// The path of an entry's body or index file as it exists in the queue
// directory; nullopt when the name names no entry (see above) or the file
// is not there.
std::optional<std::string> BodyPathOf(std::string_view name);
std::optional<std::string> IndexPathOf(std::string_view name);
void EncodeQueueRecord(const QueueRecord& record, std::span<uint8_t, kQueueRecordSize> out);
QueueRecord DecodeQueueRecord(std::span<const uint8_t, kQueueRecordSize> in);

// Why a recipient cannot be queued, as a sentence; "" when it can: an
// address without "@", with nothing before it, with a domain that cannot be
// looked up, or longer than the record holds (255 characters).
std::string UnqueueableRecipient(std::string_view recipient);

// Creates an entry for one recipient: the body is headerText followed by
// every byte of the open file messageFd (read with pread from offset 0; the
// descriptor's position is neither used nor moved), stored in the one wire
// form of core/WireForm.h (CR LF lines, dot-stuffed, folded at 998
// characters, ending with the "." line): the bytes as they will be sent.
// The entry is due at once.
// Returns true only when both files are complete and durable; on false
// nothing of the entry is left behind and the message must not be taken as
// queued. A recipient UnqueueableRecipient refuses is logged and not queued.
// Wakes the queue thread on success.
//
// With Signing::kAuthor, a message whose From domain is hosted here gets
// that domain's DKIM signatures, made over the message in that wire form
// and written between headerText and the message: they cover the bytes
// that go out.
enum class Signing : uint8_t { kNone, kAuthor };
bool QueueMessage(int messageFd, std::string_view recipient, std::string_view sender,
                  std::string_view headerText = {}, Signing signing = Signing::kNone);
// The same from bytes in memory.
bool QueueMessageFromBuffer(std::string_view recipient, std::string_view sender,
                            std::string_view headerText, std::span<const uint8_t> data,
                            Signing signing = Signing::kNone);

// Reads the index file; a file shorter than a record reads as if padded with
// zero bytes. False (record untouched) when it cannot be opened or read.
bool ReadQueueEntry(std::string_view name, QueueRecord& record);
// Rewrites an existing index file whole; never creates one, so an entry
// deleted meanwhile stays deleted. False when nothing was written.
bool WriteQueueEntry(std::string_view name, const QueueRecord& record);
// Removes the body file, then the index file. Failures are ignored.
void DeleteQueueEntry(std::string_view name);

// Makes every entry due now; retry count and last error stay.
void ReleaseAllQueueEntries();
// Sets the address to deliver to (cut to 255 characters). False when the
// entry cannot be read or written.
bool SetQueueEntryResolveTo(std::string_view name, std::string_view text);
// Stores errorText as the entry's last error (cut to 255 characters). False
// when the entry cannot be read or written.
bool SetQueueEntryLastError(std::string_view name, std::string_view errorText);
// Records a temporary failure: raises the retry count (255 wraps to 0), sets
// the next attempt by the retry schedule (NextAttemptTime) and stores
// errorText as the last error. An entry that cannot be read is logged and
// left alone (false).
bool DelayQueueEntry(std::string_view name, std::string_view errorText);

// When the sender is warned that the entry is still waiting: the
// delaywarningtime setting after DateSent (infinity when warnings are off).
double WarningTime(const QueueRecord& record);
// The next attempt intervalDays from now, but never past the warning time
// while it is ahead: so one attempt is due at that very time, and the one
// attempt whose due time is at or before it and that runs at or after it
// warns the sender (no field of the record needs to say it was done).
double NextAttemptTime(const QueueRecord& record, double now, double intervalDays);

// The body file's bytes; nullopt when it cannot be opened.
std::optional<std::string> ReadQueueBody(std::string_view name);

// One enumerated entry: the index file's name (no directory) and its record.
struct QueueEntry {
  std::string Name;
  QueueRecord Record;
};

// Enumerates the index files of the queue directory in directory order, as
// listed when the search starts. Entries whose index file can no longer be
// read (deleted meanwhile), and files that are no entry, are passed over.
class QueueSearch {
 public:
  QueueSearch();
  std::optional<QueueEntry> Next();

 private:
  std::string dir_;
  std::vector<std::string> names_;
  size_t next_ = 0;
};

// The queue thread's wake-up event. Registering nullptr unregisters; once that
// call returns, the old event is no longer touched, so its owner may destroy
// it. Signalling with no event registered does nothing.
void SetNewQueueEntryEvent(platform::Event* event);
void SignalNewQueueEntry();

// Prefix of the queue's log lines: the local time and " MAIL ".
std::string MailLogPrefix();

}  // namespace queue
