// Changes to the files of directories, as the kernel reports them, read
// without blocking. Lets a thread keep an in-memory view of directories
// current without listing them again. One watch (one kernel queue) serves
// any number of directories, so a process needs only one however many it
// follows.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/UniqueFd.h"

namespace platform {

class DirectoryWatch {
 public:
  struct Change {
    std::string name;      // file name within the directory
    bool removed = false;  // gone (deleted or moved away); else created, written or moved in
    int directory = -1;    // what Add returned for the directory
  };
  // Watches dir from the start; nullopt when it cannot be watched.
  static std::optional<DirectoryWatch> Create(const std::string& dir);
  // Watches nothing yet; nullopt when the system has no watch to give.
  static std::optional<DirectoryWatch> Create();

  // Starts watching dir; the number that its changes carry, or -1 when it
  // cannot be watched. The same directory added twice has one number.
  int Add(const std::string& dir);
  void Remove(int directory);
  // Readable while changes wait to be read: a wait may include it.
  int Descriptor() const { return fd_.Get(); }

  // The changes since the last call. Sets lost when the kernel dropped some
  // (its queue overflowed): the caller must then list its directories again.
  // A watched directory that was removed or moved away is reported once as
  // a change with an empty name and removed set.
  std::vector<Change> Read(bool& lost);

 private:
  explicit DirectoryWatch(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

}  // namespace platform
