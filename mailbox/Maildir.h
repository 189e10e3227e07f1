// Messages of one mailbox in Maildir layout: tmp/, new/ and cur/.
//
// A message is written to tmp/, flushed, renamed into new/ and new/ is
// flushed, so that once the storing call returns the message survives a
// crash or power loss. Its file name starts with its number (unique in the
// store, never reused) and carries its size on disk (",S=") and its size with
// CR LF line ends (",W=", as other Maildir readers take it), so listing reads
// no file:
//   17.1700000000.P4242Q3.host,S=4096,W=4096
// Files that other programs put into the mailbox have names of their own;
// the store numbers them when it first lists them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mailbox/Fd.h"
#include "mailbox/WireForm.h"

namespace mailbox::maildir {

struct MessageFile {
  uint32_t number = 0;  // 0: another program's file, not numbered yet
  std::string name;     // in new/ or cur/
  bool inCur = false;
  int64_t size = 0;       // on disk
  int64_t listSize = 0;   // CR LF line ends, no stuffing dots
  int64_t wireSize = -1;  // POP3 wire form; -1 until measured
  bool removed = false;
};

// The part of a file name that stays when flags are added (before ":").
std::string_view BaseName(std::string_view name);
// Whether a name is one this store gave a message.
bool ParsesAsOwnName(std::string_view name);
// The number in a name this store gave; false for other names.
bool OwnNumber(std::string_view name, uint32_t& number);
// A name this store gives a message: its number, a unique part and its two
// sizes.
std::string OwnName(uint32_t number, std::string_view unique, int64_t size, int64_t listSize);
// The path of a listed message's file.
std::string PathOf(const std::string& dir, const MessageFile& file);
// The sizes of a name's ",S=" and ",W=" fields; false when it has none.
bool SizesFromName(std::string_view name, MessageFile& file);
// Sets all sizes of a file from its content.
bool MeasureContent(const std::string& dir, MessageFile& file);

// Creates the mailbox directory with tmp/, new/ and cur/ (mode 0700).
bool Ensure(const std::string& dir);
bool SyncDirectory(const std::string& path);

// The messages in new/ and cur/: this store's files by number, then other
// programs' files (number 0) by name.
std::vector<MessageFile> List(const std::string& dir);
struct Usage {
  int64_t size = 0;  // on disk
  int64_t messages = 0;
  bool operator==(const Usage&) const = default;
};
Usage TotalUsage(const std::string& dir);

// Removes files in tmp/ that a crash left behind.
void CleanTmp(const std::string& dir);

// One message on its way in.
class Draft {
 public:
  explicit Draft(std::string dir) : dir_(std::move(dir)) {}
  // A draft that was never published is removed from tmp/.
  ~Draft();
  Draft(const Draft&) = delete;
  Draft& operator=(const Draft&) = delete;

  bool Open();
  bool Append(std::string_view plain);
  // Writes out and flushes the file to disk.
  bool Sync();
  int64_t Size() const { return sizer_.PlainSize(); }
  int64_t WireSize() const { return sizer_.WireSize(); }
  // Sets the time the message counts as arrived at (its file's mtime).
  bool SetTime(int64_t seconds);
  // Renames the file into new/ under its number, or with flags into cur/
  // with them in its name; SyncPublished() makes that durable.
  bool Publish(uint32_t number, std::optional<uint32_t> flags = std::nullopt);
  // Takes a published message out again (its publication could not be
  // recorded).
  void Withdraw();
  bool SyncPublished() const;

 private:
  bool WriteBuffer();
  std::string dir_;
  std::string unique_;
  std::string tmpPath_;
  std::string publishedPath_;
  std::string publishedDir_;
  Fd fd_;
  std::string buffer_;
  WireSizer sizer_;
  bool failed_ = false;
  bool published_ = false;
};

// Opens the message's file. A message moved between new/ and cur/ (or given
// flags) by another program is found again by its base name (file is
// updated).
Fd OpenMessage(const std::string& dir, MessageFile& file);
// Sets file.wireSize (and the other sizes) from the file's content.
bool Measure(const std::string& dir, MessageFile& file);
// Writes at most capacity bytes of the message's wire form into out. False
// when it cannot be read.
bool ReadWire(const std::string& dir, MessageFile& file, char* out, size_t capacity,
              size_t& written);

// Reads a message's wire form piece by piece. Reading on from where the
// last read ended costs only the piece; any other offset starts again from
// the file's start. Without stuffing it reads the form IMAP sends (CR LF
// line ends only, listSize bytes), straight from the file when that already
// has CR LF line ends.
class WireReader {
 public:
  explicit WireReader(bool stuffDots = true) : stuffDots_(stuffDots), encoder_(stuffDots) {}
  // Bytes written (0 at the end), -1 when the file cannot be read.
  int64_t Read(const std::string& dir, MessageFile& file, int64_t offset, char* out, size_t capacity);

 private:
  bool Restart(const std::string& dir, MessageFile& file);
  bool Fill();
  bool stuffDots_ = true;
  bool direct_ = false;  // the file is the form asked for: read at the offset
  uint32_t number_ = 0;
  std::string name_;
  Fd fd_;
  WireEncoder encoder_;
  std::string pending_;  // encoded, not yet handed out
  size_t pendingAt_ = 0;
  int64_t offset_ = 0;   // wire offset of pending_[pendingAt_]
  bool atEnd_ = false;
};
// Removes the message's file; true when it is gone.
bool Remove(const std::string& dir, MessageFile& file);

enum class LockResult { kLocked, kBusy, kError };
// Takes the mailbox's exclusive lock (a POP3 session), held while lock stays
// open; it is shared with every process that uses the store.
LockResult TryLock(const std::string& dir, Fd& lock);

// Renames path to a fresh name under trashDir so that the name is free at
// once; true also when path does not exist. The moved tree's path is put in
// movedTo (empty when there was nothing to move).
bool MoveAway(const std::string& path, const std::string& trashDir, std::string& movedTo);
void RemoveTree(const std::string& path);

// "<seconds>.P<pid>Q<sequence>.<host>", unique among this machine's files.
std::string UniqueName();

}  // namespace mailbox::maildir
