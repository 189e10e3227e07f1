// What the store knows of one folder's messages while IMAP selections hold
// it: the files by UID, kept current from the kernel's reports on the
// folder's new/ and cur/ (so that nothing is listed again to find what
// changed), and a serial number that grows with every change.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "mailbox/Maildir.h"

namespace mailbox {

struct FolderIndex {
  int64_t mailboxId = 0;
  std::string folder;  // its name
  std::string dir;     // its Maildir
  std::vector<maildir::MessageFile> messages;  // by number, the UID
  std::unordered_map<std::string, uint32_t> byBase;  // base name -> UID
  uint64_t serial = 1;
  int watchNew = -1, watchCur = -1;  // -1: not watched, listed again at each use
  bool current = false;              // false: list again before use

  bool Watched() const { return watchNew >= 0 && watchCur >= 0; }
  maildir::MessageFile* Find(uint32_t uid);
  // Takes a fresh listing; the serial grows only when it differs.
  void Rebuild(std::vector<maildir::MessageFile> files);
  // Puts a file in its place by number; false when the number is taken.
  bool Insert(maildir::MessageFile file);
  void Erase(uint32_t uid);
  uint32_t MaxUid() const { return messages.empty() ? 0 : messages.back().number; }
};

}  // namespace mailbox
