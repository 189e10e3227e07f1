// Changes to the files of one directory, as the kernel reports them, read
// without blocking. Lets a thread keep an in-memory view of a directory
// current without listing it again.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/UniqueFd.h"

namespace platform {

class DirectoryWatch {
 public:
  struct Change {
    std::string name;  // file name within the directory
    bool removed = false;  // gone (deleted or moved away); else created, written or moved in
  };
  // nullopt when the directory cannot be watched.
  static std::optional<DirectoryWatch> Create(const std::string& dir);
  // The changes since the last call. Sets lost when the kernel dropped some
  // (its queue overflowed): the caller must then list the directory again.
  std::vector<Change> Read(bool& lost);

 private:
  explicit DirectoryWatch(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

}  // namespace platform
