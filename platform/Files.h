// Files: RAII handles, the "Moo" temporary message file, unique queue names,
// listings and case-insensitive lookups under a known directory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/UniqueFd.h"

namespace platform {

class File {
 public:
  enum Mode : unsigned {
    kRead = 1, kWrite = 2, kReadWrite = 3,
    kCreate = 4,      // create when missing
    kTruncate = 8,
    kExclusive = 16,  // fail when it exists
    kAppend = 32,
    kPrivate = 64,    // a created file is readable by its owner only
  };
  static std::optional<File> Open(const std::string& path, unsigned mode);
  File() = default;
  explicit File(UniqueFd fd) : fd_(std::move(fd)) {}

  bool Valid() const { return fd_.Valid(); }
  int Fd() const { return fd_.Get(); }
  // Whole-buffer write/read helpers; false / -1 on failure.
  bool WriteAll(const void* data, size_t length);
  bool WriteAllAt(const void* data, size_t length, int64_t offset);
  long Read(void* buffer, size_t length);
  long ReadAt(void* buffer, size_t length, int64_t offset);
  int64_t Size() const;
  bool Seek(int64_t offset);
  bool Truncate(int64_t length);
  bool Sync();      // fsync
  bool SyncData();  // fdatasync: the data, and the metadata needed to read it back
  // Starts writing the file's data to the disk without waiting, so that
  // the data of several files are written side by side before each Sync
  // waits for its own; a hint only, nothing is durable before Sync.
  void StartWriteBack();
  // Writes every byte of the open descriptor sourceFd, read with pread from
  // offset 0 (its file position is neither used nor moved), at this file's
  // position. False on a read or write error.
  bool CopyFrom(int sourceFd);
  void Close() { fd_.Reset(); }

 private:
  UniqueFd fd_;
};

// pread on a descriptor the caller holds (retried when interrupted): bytes
// read, 0 at the end, -1 on failure.
long ReadAtDescriptor(int fd, void* buffer, size_t length, int64_t offset);

// The temporary file of one incoming message: created with a unique name
// starting with the prefix in $TMPDIR (else /tmp), open for reading and
// writing. The name is removed at once, so the file is gone when it is
// closed or destroyed, and when the process dies. Path() is the name it had.
class TempFile {
 public:
  static std::optional<TempFile> Create(const std::string& prefix);
  TempFile(TempFile&& other) noexcept;
  TempFile& operator=(TempFile&& other) noexcept;
  ~TempFile();
  const std::string& Path() const { return path_; }
  File& Handle() { return file_; }
  const File& Handle() const { return file_; }
  void Close();

 private:
  TempFile() = default;
  std::string path_;
  File file_;
};

// An exclusive lock on a file (flock), held while the object lives; child
// processes do not inherit it. Used for pid files: a pid file is trusted only
// while its lock is held, so one left by a crash or a reboot is recognised.
class FileLock {
 public:
  // Opens (creating, mode 0644) and locks path; nullopt when another
  // process holds the lock or the file cannot be opened.
  static std::optional<FileLock> TryExclusive(const std::string& path);
  // True when some process holds a lock on path.
  static bool IsHeld(const std::string& path);
  // Replaces the file's content.
  bool Write(const std::string& text);

 private:
  explicit FileLock(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

// Creates an empty file named prefix + hexadecimal digits + extension in dir
// (O_CREAT|O_EXCL, retrying on a clash) and returns its full path; nullopt
// when the directory is missing or no name could be had.
std::optional<std::string> CreateUniqueFile(const std::string& dir, const std::string& prefix,
                                            const std::string& extension);
// Gives the file at from such a name instead (never over another file) and
// returns its new path; nullopt when it could not be moved.
std::optional<std::string> MoveToUniqueName(const std::string& from, const std::string& dir, const std::string& prefix,
                                            const std::string& extension);

// Names (not paths) of the regular files in dir whose extension matches
// without regard to case (extension given with its dot, ".tmi").
std::vector<std::string> ListFilesByExtension(const std::string& dir, const std::string& extension);

// dir + relative when that exists; otherwise each component of relative is
// matched without regard to case. nullopt when nothing matches. relative
// never escapes dir ("..", absolute paths and empty components refuse).
std::optional<std::string> ResolveUnder(const std::string& dir, const std::string& relative);

// Names of the regular files in dir whose names start with prefix.
std::vector<std::string> ListFilesByPrefix(const std::string& dir, const std::string& prefix);

// A directory that every local account may drop files into but not list,
// where only a file's owner (and the directory's owner) may remove it
// (mode 1733). Created when missing; an existing one gets that mode. False
// when it cannot be made so.
bool MakeDropDirectory(const std::string& path);
// Whether the directory belongs to the calling process's user (or the
// process is root): it may remove every file in it.
bool OwnsDirectory(const std::string& path);
// Creates path exclusively, readable by every account (0644 whatever the
// umask), for writing.
std::optional<File> CreateReadableFile(const std::string& path);
// Opens a file another account may have placed, for reading, safely: no
// symbolic link is followed, and only a regular file with one name and at
// most maxSize bytes is opened. owner receives its owner's user id.
std::optional<File> OpenDroppedFile(const std::string& path, int64_t maxSize, uint32_t& owner);
// The user id of the calling process.
uint32_t CurrentUserId();
// Whether the calling process may create files in the directory.
bool CanWriteDirectory(const std::string& path);

bool RemoveFile(const std::string& path);
// Atomically replaces to with from (both on one file system).
bool RenameFile(const std::string& from, const std::string& to);
// The same, but only when nothing is named to yet; false otherwise (and on a
// file system that cannot tell).
bool RenameFileNoReplace(const std::string& from, const std::string& to);
bool FileExists(const std::string& path);
std::optional<int64_t> FileSize(const std::string& path);  // nullopt: no such file
// When the file's data or attributes last changed (the later of its mtime and
// ctime), in nanoseconds since 1970; nullopt when there is no such file.
std::optional<int64_t> LastChangeNs(const std::string& path);
// The same clock now, for telling a change older than the clock's tick.
int64_t FileClockNowNs();
bool DirectoryExists(const std::string& path);
bool MakeDirectory(const std::string& path);  // true when it exists afterwards
// Made readable by its owner only (an existing one is narrowed to that).
bool MakePrivateDirectory(const std::string& path);
bool SyncDirectory(const std::string& path);  // makes its entries durable
std::string TempDirectory();  // $TMPDIR or /tmp, with a trailing "/"

}  // namespace platform
