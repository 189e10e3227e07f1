/*
 * Keeps one folder's message files sorted by UID, with a map from each file's base name to its
 * UID. Find and Erase use binary search over that vector. Insert keeps the vector and the map in
 * step. Rebuild replaces both from a fresh listing, marks the index current and bumps the serial
 * only when the result differs.
 */
#include "mailbox/FolderIndex.h"

#include <algorithm>

namespace mailbox {
namespace {

// This is the lower_bound comparator: a file sorts before a UID by number alone.
bool ByNumber(const maildir::MessageFile& file, uint32_t uid) { return file.number < uid; }

}  // namespace

maildir::MessageFile* FolderIndex::Find(uint32_t uid) {
  auto found = std::lower_bound(messages.begin(), messages.end(), uid, ByNumber);
  return found != messages.end() && found->number == uid ? &*found : nullptr;
}

void FolderIndex::Rebuild(std::vector<maildir::MessageFile> files) {
  std::vector<maildir::MessageFile> before = std::move(messages);
  messages.clear();
  byBase.clear();
  // Insert drops a file whose number is already taken, so the first one listed wins.
  for (maildir::MessageFile& file : files) Insert(std::move(file));
  current = true;
  const auto same = [](const maildir::MessageFile& a, const maildir::MessageFile& b) {
    return a.number == b.number && a.name == b.name && a.inCur == b.inCur;
  };
  // Lists are compared after sorting, so only a different number, name or new/cur place at some
  // position bumps the serial.
  if (!std::equal(before.begin(), before.end(), messages.begin(), messages.end(), same)) ++serial;
}

bool FolderIndex::Insert(maildir::MessageFile file) {
  auto at = std::lower_bound(messages.begin(), messages.end(), file.number, ByNumber);
  if (at != messages.end() && at->number == file.number) return false;
  byBase[std::string(maildir::BaseName(file.name))] = file.number;
  messages.insert(at, std::move(file));
  return true;
}

void FolderIndex::Erase(uint32_t uid) {
  auto at = std::lower_bound(messages.begin(), messages.end(), uid, ByNumber);
  if (at == messages.end() || at->number != uid) return;
  byBase.erase(std::string(maildir::BaseName(at->name)));
  messages.erase(at);
}

}  // namespace mailbox
