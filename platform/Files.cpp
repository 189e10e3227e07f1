/*
 * Wraps POSIX file calls: File owns a descriptor and retries calls interrupted by signals,
 * TempFile keeps an already unlinked scratch file, and FileLock holds an flock for pid files. Free
 * functions create files under random hex names, list and resolve directory entries with
 * case-insensitive matching, and create or check directories and files with explicit modes,
 * refusing symbolic links where another account may place entries. Failure shows as false, -1 or
 * nullopt, with errno left by the last system call.
 */
#include "platform/Files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string_view>
#include <utility>

namespace platform {
namespace {

constexpr int kUniqueNameAttempts = 1000;
constexpr size_t kCopyChunkSize = 64 * 1024;

// kReadWrite needs both bits, so kRead alone, or no bits, gives O_RDONLY; kExclusive implies
// O_CREAT. Example: kWrite|kCreate|kTruncate (14) gives O_WRONLY|O_CREAT|O_TRUNC|O_CLOEXEC.
int OpenFlags(unsigned mode) {
  int flags = O_CLOEXEC;
  if ((mode & File::kReadWrite) == File::kReadWrite)
    flags |= O_RDWR;
  else if (mode & File::kWrite)
    flags |= O_WRONLY;
  else
    flags |= O_RDONLY;
  if (mode & File::kCreate) flags |= O_CREAT;
  if (mode & File::kTruncate) flags |= O_TRUNC;
  if (mode & File::kExclusive) flags |= O_CREAT | O_EXCL;
  if (mode & File::kAppend) flags |= O_APPEND;
  return flags;
}

// An empty dir yields the bare name; a dir that already ends in a slash gets no second one.
std::string JoinPath(const std::string& dir, const std::string& name) {
  if (dir.empty() || dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

// ASCII only: every byte outside A-Z, UTF-8 sequences included, must match exactly.
char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  return true;
}

bool PathExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// A symbolic link, or a file system that leaves d_type unknown, falls back to stat, which follows
// links, so a link to a regular file counts as one.
bool IsRegularFile(const std::string& dir, const dirent* entry) {
  if (entry->d_type == DT_REG) return true;
  if (entry->d_type != DT_UNKNOWN && entry->d_type != DT_LNK) return false;
  struct stat st;
  return ::stat(JoinPath(dir, entry->d_name).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Owns an open directory stream.
class DirectoryReader {
 public:
  explicit DirectoryReader(const std::string& path) : dir_(::opendir(path.c_str())) {}
  ~DirectoryReader() {
    if (dir_) ::closedir(dir_);
  }
  DirectoryReader(const DirectoryReader&) = delete;
  DirectoryReader& operator=(const DirectoryReader&) = delete;
  bool Valid() const { return dir_ != nullptr; }
  const dirent* Next() { return ::readdir(dir_); }

 private:
  DIR* dir_;
};

// Splits relative at "/"; nullopt when a component is empty, "." or "..".
std::optional<std::vector<std::string>> SafeComponents(const std::string& relative) {
  // A leading slash would make the path absolute and an embedded NUL would cut the C string short.
  // Example: "a/b" gives {"a","b"}; "a//b", "a/" and "./a" give nullopt.
  if (relative.empty() || relative.front() == '/' || relative.find('\0') != std::string::npos)
    return std::nullopt;
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    size_t end = relative.find('/', start);
    std::string part = relative.substr(start, end == std::string::npos ? end : end - start);
    if (part.empty() || part == "." || part == "..") return std::nullopt;
    parts.push_back(std::move(part));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return parts;
}

// The entry of dir named like name without regard to case, first in
// directory order.
std::optional<std::string> FindIgnoringCase(const std::string& dir, const std::string& name) {
  std::string exact = JoinPath(dir, name);
  // The exact name costs one stat; the directory is scanned only when it is missing.
  if (PathExists(exact)) return exact;
  DirectoryReader reader(dir);
  if (!reader.Valid()) return std::nullopt;
  while (const dirent* entry = reader.Next())
    if (EqualIgnoringCase(entry->d_name, name)) return JoinPath(dir, entry->d_name);
  return std::nullopt;
}

std::string HexName(const std::string& prefix, const std::string& extension) {
  // One generator per thread, seeded from random_device mixed with the process id; names can still
  // clash, which callers detect and retry.
  thread_local std::mt19937 generator{std::random_device{}() ^
                                      static_cast<unsigned>(::getpid())};
  char digits[9];
  std::snprintf(digits, sizeof digits, "%08X", static_cast<unsigned>(generator()));
  return prefix + digits + extension;
}

}  // namespace

std::optional<File> File::Open(const std::string& path, unsigned mode) {
  mode_t permissions = (mode & kPrivate) ? 0600 : 0666;
  int fd;
  do {
    fd = ::open(path.c_str(), OpenFlags(mode), permissions);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::nullopt;
  return File(UniqueFd(fd));
}

// write may store fewer bytes than asked, so the loop resumes after each partial write; a zero
// return counts as failure so the loop cannot spin.
bool File::WriteAll(const void* data, size_t length) {
  const char* p = static_cast<const char*>(data);
  while (length > 0) {
    ssize_t n = ::write(Fd(), p, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

bool File::WriteAllAt(const void* data, size_t length, int64_t offset) {
  const char* p = static_cast<const char*>(data);
  while (length > 0) {
    ssize_t n = ::pwrite(Fd(), p, length, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    offset += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

long File::Read(void* buffer, size_t length) {
  ssize_t n;
  do {
    n = ::read(Fd(), buffer, length);
  } while (n < 0 && errno == EINTR);
  return static_cast<long>(n);
}

long ReadAtDescriptor(int fd, void* buffer, size_t length, int64_t offset) {
  ssize_t n;
  do {
    n = ::pread(fd, buffer, length, offset);
  } while (n < 0 && errno == EINTR);
  return static_cast<long>(n);
}

long File::ReadAt(void* buffer, size_t length, int64_t offset) { return ReadAtDescriptor(Fd(), buffer, length, offset); }

int64_t File::Size() const {
  struct stat st;
  if (::fstat(Fd(), &st) != 0) return -1;
  return st.st_size;
}

bool File::Seek(int64_t offset) { return ::lseek(Fd(), offset, SEEK_SET) >= 0; }

bool File::Truncate(int64_t length) { return ::ftruncate(Fd(), length) == 0; }

bool File::Sync() { return ::fsync(Fd()) == 0; }

bool File::SyncData() { return ::fdatasync(Fd()) == 0; }

void File::StartWriteBack() { ::sync_file_range(Fd(), 0, 0, SYNC_FILE_RANGE_WRITE); }

// pread leaves sourceFd's position alone; the loop ends at the first zero-length read, so an empty
// source writes nothing and returns true.
bool File::CopyFrom(int sourceFd) {
  std::vector<char> buffer(kCopyChunkSize);
  int64_t offset = 0;
  while (true) {
    ssize_t n = ::pread(sourceFd, buffer.data(), buffer.size(), offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    if (!WriteAll(buffer.data(), static_cast<size_t>(n))) return false;
    offset += n;
  }
}

std::optional<TempFile> TempFile::Create(const std::string& prefix) {
  // mkostemp replaces the six X's in place and creates the file with mode 0600, so pattern holds
  // the real name afterwards.
  std::string pattern = TempDirectory() + prefix + "XXXXXX";
  int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  // The name goes at once: the file lives as long as its descriptor, so it
  // vanishes on close and also when the process is killed.
  ::unlink(pattern.c_str());
  TempFile temp;
  temp.path_ = pattern;
  temp.file_ = File(UniqueFd(fd));
  return temp;
}

TempFile::TempFile(TempFile&& other) noexcept
    : path_(std::exchange(other.path_, std::string())), file_(std::move(other.file_)) {}

// The current file is closed before other's is taken; self-assignment is skipped so it cannot
// close the file it would keep.
TempFile& TempFile::operator=(TempFile&& other) noexcept {
  if (this != &other) {
    Close();
    path_ = std::exchange(other.path_, std::string());
    file_ = std::move(other.file_);
  }
  return *this;
}

TempFile::~TempFile() { Close(); }

void TempFile::Close() {
  file_.Close();
  path_.clear();
}

std::optional<std::string> CreateUniqueFile(const std::string& dir, const std::string& prefix,
                                            const std::string& extension) {
  // Each try draws a fresh name and relies on O_EXCL to detect a clash; EEXIST and EINTR retry up
  // to 1000 times, while any other error, such as a missing directory, stops at once.
  for (int attempt = 0; attempt < kUniqueNameAttempts; ++attempt) {
    std::string path = JoinPath(dir, HexName(prefix, extension));
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      UniqueFd created(fd);
      return path;
    }
    if (errno != EEXIST && errno != EINTR) return std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::string> MoveToUniqueName(const std::string& from, const std::string& dir, const std::string& prefix,
                                            const std::string& extension) {
  for (int attempt = 0; attempt < kUniqueNameAttempts; ++attempt) {
    std::string path = JoinPath(dir, HexName(prefix, extension));
    // RENAME_NOREPLACE makes the clash check and the move one atomic step, so an existing file is
    // never overwritten.
    if (RenameFileNoReplace(from, path)) return path;
    if (errno != EEXIST && errno != EINTR) return std::nullopt;
  }
  return std::nullopt;
}

std::vector<std::string> ListFilesByExtension(const std::string& dir,
                                              const std::string& extension) {
  std::vector<std::string> names;
  DirectoryReader reader(dir);
  if (!reader.Valid()) return names;
  while (const dirent* entry = reader.Next()) {
    std::string_view name = entry->d_name;
    // The suffix match ignores case, so ".TMI" matches ".tmi"; a file named just the extension
    // matches too.
    if (name.size() < extension.size()) continue;
    if (!EqualIgnoringCase(name.substr(name.size() - extension.size()), extension)) continue;
    if (IsRegularFile(dir, entry)) names.emplace_back(name);
  }
  return names;
}

std::vector<std::string> ListFilesByPrefix(const std::string& dir, const std::string& prefix) {
  std::vector<std::string> names;
  DirectoryReader reader(dir);
  if (!reader.Valid()) return names;
  while (const dirent* entry = reader.Next()) {
    std::string_view name = entry->d_name;
    if (name.starts_with(prefix) && IsRegularFile(dir, entry)) names.emplace_back(name);
  }
  return names;
}

bool MakeDropDirectory(const std::string& path) {
  // An existing entry is accepted here and checked next, with lstat, so a symbolic link named path
  // is refused rather than followed.
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return false;
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  // Sticky bit, full access for the owner, write and search only for everyone else: they can
  // create and open files by name but not list them.
  constexpr mode_t kDropMode = S_ISVTX | S_IRWXU | S_IWGRP | S_IXGRP | S_IWOTH | S_IXOTH;  // 1733
  // chmod runs only when the mode differs, so a directory already in shape passes even for a
  // process that does not own it.
  return (st.st_mode & 07777) == kDropMode || ::chmod(path.c_str(), kDropMode) == 0;
}

bool OwnsDirectory(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (::geteuid() == 0 || st.st_uid == ::geteuid());
}

std::optional<File> CreateReadableFile(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::nullopt;
  File file{UniqueFd(fd)};
  // fchmod on the descriptor sets 0644 whatever the umask; when it fails the file is closed but
  // its name stays.
  if (::fchmod(fd, 0644) != 0) return std::nullopt;
  return file;
}

std::optional<File> OpenDroppedFile(const std::string& path, int64_t maxSize, uint32_t& owner) {
  int fd;
  do {
    // O_NONBLOCK keeps a FIFO planted under the name from blocking the open, and O_NOCTTY keeps a
    // terminal from becoming the controlling one; the fstat check then rejects both.
    fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::nullopt;
  File file{UniqueFd(fd)};
  struct stat st;
  // The checks apply to the very file opened, not to the name; one link only means a hard link to
  // another account's file is refused.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 || st.st_size > maxSize) return std::nullopt;
  owner = st.st_uid;
  return file;
}

uint32_t CurrentUserId() { return ::getuid(); }

bool CanWriteDirectory(const std::string& path) { return ::access(path.c_str(), W_OK | X_OK) == 0; }

std::optional<std::string> ResolveUnder(const std::string& dir, const std::string& relative) {
  auto parts = SafeComponents(relative);
  if (!parts) return std::nullopt;
  std::string exact = JoinPath(dir, relative);
  // The whole path is tried exactly first; otherwise each component is looked up in turn, so a/B/c
  // can resolve to A/b/C.
  if (PathExists(exact)) return exact;
  std::string current = dir;
  for (const std::string& part : *parts) {
    // The first case-insensitive match in directory order wins, so two entries differing only in
    // case may resolve either way.
    auto found = FindIgnoringCase(current, part);
    if (!found) return std::nullopt;
    current = std::move(*found);
  }
  return current;
}

bool RemoveFile(const std::string& path) { return ::unlink(path.c_str()) == 0; }

bool RenameFile(const std::string& from, const std::string& to) {
  return ::rename(from.c_str(), to.c_str()) == 0;
}

bool RenameFileNoReplace(const std::string& from, const std::string& to) {
  return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0;
}

bool FileExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

std::optional<int64_t> FileSize(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return std::nullopt;
  return static_cast<int64_t>(st.st_size);
}

std::optional<int64_t> LastChangeNs(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  auto ns = [](const timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec; };
  // ctime also moves on a chmod, so attribute changes count as changes.
  return std::max(ns(st.st_mtim), ns(st.st_ctim));
}

int64_t FileClockNowNs() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

bool DirectoryExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool MakeDirectory(const std::string& path) {
  // EEXIST counts as success only when the entry is a directory; stat follows links, so a link to
  // one also passes.
  return ::mkdir(path.c_str(), 0755) == 0 || (errno == EEXIST && DirectoryExists(path));
}

bool MakePrivateDirectory(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) == 0) return true;
  return errno == EEXIST && DirectoryExists(path) && ::chmod(path.c_str(), 0700) == 0;
}

bool SyncDirectory(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  UniqueFd dir(fd);
  // fsync on the directory descriptor makes created, renamed and removed entries durable, which
  // fsync on the files alone does not.
  return ::fsync(dir.Get()) == 0;
}

std::string TempDirectory() {
  const char* fromEnvironment = std::getenv("TMPDIR");
  std::string dir = (fromEnvironment && *fromEnvironment) ? fromEnvironment : "/tmp";
  if (dir.back() != '/') dir += '/';
  return dir;
}

}  // namespace platform

namespace platform {

std::optional<FileLock> FileLock::TryExclusive(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
  if (!fd) return std::nullopt;
  // LOCK_NB makes a held lock fail at once instead of waiting; only an interrupt retries.
  while (::flock(fd.Get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EINTR) return std::nullopt;
  }
  return FileLock(std::move(fd));
}

bool FileLock::IsHeld(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return false;
  // A shared probe: success means no exclusive holder, and the lock goes when fd closes;
  // EWOULDBLOCK means a holder exists, and any other error counts as not held.
  while (::flock(fd.Get(), LOCK_SH | LOCK_NB) != 0) {
    if (errno != EINTR) return errno == EWOULDBLOCK;
  }
  return false;  // closing fd lets the shared lock go
}

bool FileLock::Write(const std::string& text) {
  // Truncates, then writes at offset 0 with pwrite so the file position does not matter; a short
  // write returns false.
  return ::ftruncate(fd_.Get(), 0) == 0 &&
         ::pwrite(fd_.Get(), text.data(), text.size(), 0) == static_cast<ssize_t>(text.size());
}

}  // namespace platform
