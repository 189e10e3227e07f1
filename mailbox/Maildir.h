// Messages of one mailbox in Maildir layout: tmp/, new/ and cur/.
//
// A message is written to tmp/, flushed, renamed into new/ and new/ is
// flushed, so that once the storing call returns the message survives a
// crash or power loss. Its file name starts with its number within the
// mailbox and carries its size on disk (",S=") and its size in POP3 wire
// form (",W="), so listing reads no file:
//   17.1700000000.P4242Q3.host,S=4096,W=4102
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "mailbox/Fd.h"
#include "mailbox/WireForm.h"

namespace mailbox::maildir {

struct MessageFile {
  uint32_t number = 0;
  std::string name;  // in new/ or cur/
  bool inCur = false;
  int64_t size = 0;
  int64_t wireSize = 0;
};

// Creates the mailbox directory with tmp/, new/ and cur/ (mode 0700).
bool Ensure(const std::string& dir);
bool SyncDirectory(const std::string& path);

// The messages in new/ and cur/, by number. Files whose names do not start
// with a number were not stored here and are left out.
std::vector<MessageFile> List(const std::string& dir);
int64_t TotalSize(const std::string& dir);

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
  // Renames the file into new/ under its number; SyncNew() makes that
  // durable.
  bool Publish(uint32_t number);
  // Takes a published message out again (its publication could not be
  // recorded).
  void Withdraw();
  bool SyncNew() const;

 private:
  bool WriteBuffer();
  std::string dir_;
  std::string unique_;
  std::string tmpPath_;
  std::string publishedPath_;
  Fd fd_;
  std::string buffer_;
  WireSizer sizer_;
  bool failed_ = false;
  bool published_ = false;
};

// Writes at most capacity bytes of the message's wire form into out. A
// message moved between new/ and cur/ by another program is found again by
// its number (file is updated). False when it cannot be read.
bool ReadWire(const std::string& dir, MessageFile& file, char* out, size_t capacity,
              size_t& written);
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
