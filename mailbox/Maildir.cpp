/*
 * Stores and reads the messages of one Maildir mailbox. A Draft writes incoming text into tmp/
 * through a 64 KiB buffer while a WireSizer counts its sizes. Sync flushes and closes the file,
 * and Publish renames it into new/ or cur/ under a name that carries its number and sizes. Listing
 * reads those numbers and sizes back from the names, and only measures the content of files whose
 * names lack them. WireReader streams the POP3 wire form and keeps its position, so sequential
 * reads continue where they left off; a read that goes backwards starts again. Files renamed by
 * other programs are found again by the part of their name before ":".
 */
#include "mailbox/Maildir.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <filesystem>

#include "mailbox/Folders.h"

namespace mailbox::maildir {
namespace {

// Size of each read, of the Draft buffer and of each WireReader fill; an Append of at least this
// many bytes skips the buffer.
constexpr size_t kChunk = 64 * 1024;
constexpr mode_t kDirMode = 0700;
constexpr mode_t kFileMode = 0600;
// 36 hours, 129600 seconds: a tmp/ file older than this counts as left behind by a crash.
constexpr time_t kStaleTmpSeconds = 36 * 3600;
constexpr const char* kLockFile = "/.lock";
constexpr const char* kSubdirs[] = {"/tmp", "/new", "/cur"};

bool MakeDirectory(const std::string& path) {
  // An existing path counts as success, so Ensure can run again on a mailbox that is already
  // there.
  return ::mkdir(path.c_str(), kDirMode) == 0 || errno == EEXIST;
}

// Loops because write may write fewer bytes than asked; EINTR retries, and any other error returns
// false with an unknown amount already written.
bool WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t done = ::write(fd, data, size);
    if (done < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += done;
    size -= static_cast<size_t>(done);
  }
  return true;
}

ssize_t ReadSome(int fd, char* data, size_t size) {
  for (;;) {
    const ssize_t done = ::read(fd, data, size);
    if (done >= 0 || errno != EINTR) return done;
  }
}

// Up to capacity bytes from offset on: fewer only at the end; -1 on failure.
int64_t ReadAt(int fd, char* out, size_t capacity, int64_t offset) {
  size_t written = 0;
  while (written < capacity) {
    // pread leaves the file position alone, so direct reads can jump to any offset; for example,
    // with offset 100 and 30 bytes read so far, the next read starts at 130.
    const ssize_t got = ::pread(fd, out + written, capacity - written, static_cast<off_t>(offset) + static_cast<off_t>(written));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return -1;
    if (got == 0) break;
    written += static_cast<size_t>(got);
  }
  return static_cast<int64_t>(written);
}

// The value after tag (",S=" or ",W=") in the part of a name before ":".
bool NameField(std::string_view name, std::string_view tag, int64_t& value) {
  // Flags after ":" are cut off first. For "17.1700000000.P4242Q3.host,S=4096,W=4100:2,S", the tag
  // ",S=" gives 4096 and ",W=" gives 4100.
  name = name.substr(0, name.find(':'));
  const size_t at = name.find(tag);
  if (at == std::string_view::npos) return false;
  const char* begin = name.data() + at + tag.size();
  const char* end = name.data() + name.size();
  const auto [next, error] = std::from_chars(begin, end, value);
  // The digits must run to the end or to a comma, so ",S=12x" fails; negative values are refused.
  return error == std::errc() && next != begin && value >= 0 && (next == end || *next == ',');
}

// Digits up to stop; false when there are none or stop does not follow.
bool SkipDigits(std::string_view& text, char stop) {
  size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
  // At least one digit, followed at once by stop; "1700000000.Pxyz" with stop '.' leaves "Pxyz".
  if (digits == 0 || digits >= text.size() || text[digits] != stop) return false;
  text.remove_prefix(digits + 1);
  return true;
}

// This store's names: "<number>.<seconds>.P<pid>Q<sequence>.<host>...".
// Other programs' names may start with digits and a dot too (the time), so
// the whole pattern is checked before the first field is taken as a number.
bool ParseNumber(std::string_view name, uint32_t& number) {
  std::string_view rest = name;
  // Trace for "17.1700000000.P4242Q3.host": "17" and '.', then "1700000000" and '.', then 'P',
  // "4242" and 'Q', then "3" and '.'. A name whose second field is not all digits fails here.
  if (!SkipDigits(rest, '.') || !SkipDigits(rest, '.') || rest.empty() || rest[0] != 'P') return false;
  rest.remove_prefix(1);
  if (!SkipDigits(rest, 'Q') || !SkipDigits(rest, '.')) return false;
  uint64_t value = 0;
  const size_t dot = name.find('.');
  const auto [next, error] = std::from_chars(name.data(), name.data() + dot, value);
  // The first field may have at most 10 digits and must lie between 1 and 2147483647, so 0 stays
  // free to mark unnumbered files.
  if (error != std::errc() || next != name.data() + dot || dot > 10) return false;
  if (value == 0 || value > 0x7fffffff) return false;
  number = static_cast<uint32_t>(value);
  return true;
}

// All sizes of a file, from its content.
bool MeasureFile(const std::string& path, MessageFile& file) {
  // Streams the whole file through a WireSizer in 64 KiB pieces. The sizes are set only after the
  // last read, so a read error leaves file unchanged.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.Valid()) return false;
  WireSizer sizer;
  std::string chunk(kChunk, '\0');
  for (;;) {
    const ssize_t got = ReadSome(fd.Get(), chunk.data(), chunk.size());
    if (got < 0) return false;
    if (got == 0) break;
    sizer.Add(std::string_view(chunk.data(), static_cast<size_t>(got)));
  }
  file.size = sizer.PlainSize();
  file.listSize = sizer.Size();
  file.wireSize = sizer.WireSize();
  return true;
}

}  // namespace

std::string PathOf(const std::string& dir, const MessageFile& file) {
  // If another program moves the file after listing, inCur is stale and this path is missing;
  // OpenMessage and Remove recover from that.
  return dir + (file.inCur ? "/cur/" : "/new/") + file.name;
}

bool SizesFromName(std::string_view name, MessageFile& file) {
  // Both fields are needed. A name with only ",S=" counts as having no sizes, so its content is
  // measured.
  return NameField(name, ",S=", file.size) && NameField(name, ",W=", file.listSize);
}

bool MeasureContent(const std::string& dir, MessageFile& file) { return MeasureFile(PathOf(dir, file), file); }

std::string OwnName(uint32_t number, std::string_view unique, int64_t size, int64_t listSize) {
  // Number 17, unique part "1700000000.P4242Q3.host" and sizes 4096 and 4100 give
  // "17.1700000000.P4242Q3.host,S=4096,W=4100", which ParseNumber and SizesFromName read back.
  return std::to_string(number) + "." + std::string(unique) + ",S=" + std::to_string(size) + ",W=" +
         std::to_string(listSize);
}

namespace {

void ListInto(const std::string& dir, bool cur, std::vector<MessageFile>& files) {
  const std::string path = dir + (cur ? "/cur" : "/new");
  DIR* stream = ::opendir(path.c_str());
  if (!stream) return;
  while (const dirent* entry = ::readdir(stream)) {
    MessageFile file;
    file.name = entry->d_name;
    file.inCur = cur;
    // Skips ".", ".." and hidden files.
    if (file.name[0] == '.') continue;
    if (!ParseNumber(file.name, file.number)) file.number = 0;
    // Names that carry sizes are listed without opening the file. Other files are measured, and a
    // file that cannot be read is left out.
    if (!SizesFromName(file.name, file) && !MeasureFile(path + "/" + file.name, file)) continue;
    files.push_back(std::move(file));
  }
  ::closedir(stream);
}

// Finds the message again after another program renamed it.
bool Relocate(const std::string& dir, MessageFile& file) {
  // Lists the whole mailbox again and compares names without their flag part, so a file that
  // gained flags or moved between new/ and cur/ still matches.
  for (const MessageFile& candidate : List(dir)) {
    if (BaseName(candidate.name) == BaseName(file.name)) {
      file.name = candidate.name;
      file.inCur = candidate.inCur;
      return true;
    }
  }
  return false;
}

std::string HostName() {
  char host[256] = {};
  // One byte less than the buffer is passed, so a truncated name stays NUL-terminated by the zero
  // fill.
  if (::gethostname(host, sizeof host - 1) != 0 || host[0] == '\0') return "localhost";
  std::string name(host);
  // '/' would split the path, ':' starts the flag part and ',' starts the size fields, so each
  // becomes '_'.
  std::replace_if(
      name.begin(), name.end(), [](char c) { return c == '/' || c == ':' || c == ','; }, '_');
  return name;
}

}  // namespace

bool Ensure(const std::string& dir) {
  if (!MakeDirectory(dir)) return false;
  // all_of stops at the first subdirectory that cannot be made.
  return std::all_of(std::begin(kSubdirs), std::end(kSubdirs),
                     [&](const char* sub) { return MakeDirectory(dir + sub); });
}

bool SyncDirectory(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // An fsync on the directory makes renames into it durable.
  return fd.Valid() && ::fsync(fd.Get()) == 0;
}

std::string_view BaseName(std::string_view name) { return name.substr(0, name.find(':')); }

bool ParsesAsOwnName(std::string_view name) {
  uint32_t number = 0;
  return ParseNumber(name, number);
}

bool OwnNumber(std::string_view name, uint32_t& number) { return ParseNumber(name, number); }

std::vector<MessageFile> List(const std::string& dir) {
  std::vector<MessageFile> files;
  ListInto(dir, false, files);
  ListInto(dir, true, files);
  std::sort(files.begin(), files.end(), [](const MessageFile& a, const MessageFile& b) {
    // Numbered files sort first by number; unnumbered files (0) come after them, by name.
    if ((a.number == 0) != (b.number == 0)) return b.number == 0;
    return a.number != b.number ? a.number < b.number : a.name < b.name;
  });
  return files;
}

Usage TotalUsage(const std::string& dir) {
  Usage total;
  for (const MessageFile& file : List(dir)) {
    total.size += file.size;
    ++total.messages;
  }
  return total;
}

void CleanTmp(const std::string& dir) {
  const std::string tmp = dir + "/tmp";
  DIR* stream = ::opendir(tmp.c_str());
  if (!stream) return;
  // With now = 1000000 the cutoff is 870400. lstat restricts removal to regular files, so
  // directories and symlinks are left.
  const time_t cutoff = ::time(nullptr) - kStaleTmpSeconds;
  while (const dirent* entry = ::readdir(stream)) {
    if (entry->d_name[0] == '.') continue;
    const std::string path = tmp + "/" + entry->d_name;
    struct stat info {};
    if (::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && info.st_mtime < cutoff) {
      ::unlink(path.c_str());
    }
  }
  ::closedir(stream);
}

Draft::~Draft() {
  // Withdraw clears tmpPath_, so a withdrawn draft unlinks nothing here.
  if (!tmpPath_.empty() && !published_) ::unlink(tmpPath_.c_str());
}

bool Draft::Open() {
  unique_ = UniqueName();
  const std::string path = dir_ + "/tmp/" + unique_;
  // Never creates the mailbox's directory: a missing one belongs to a
  // mailbox being removed.
  fd_ = Fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kFileMode));
  // O_EXCL makes open fail if the name exists, instead of writing over another file. tmpPath_ is
  // set only on success, so the destructor unlinks nothing after a failed Open.
  if (!fd_.Valid()) return false;
  tmpPath_ = path;
  buffer_.reserve(kChunk);
  return true;
}

bool Draft::Append(std::string_view plain) {
  // The sizer counts every appended byte before any write, so Size covers the text even when a
  // write fails.
  sizer_.Add(plain);
  // Flushes the buffer first to keep byte order. With 60000 bytes buffered and a 10000-byte piece,
  // 70000 > 65536, so the 60000 are written and the piece is then buffered.
  if (buffer_.size() + plain.size() > kChunk && !WriteBuffer()) return false;
  if (plain.size() >= kChunk) {
    // failed_ is sticky: after one failed write, later writes are skipped and every Append returns
    // false.
    failed_ = failed_ || !WriteAll(fd_.Get(), plain.data(), plain.size());
  } else {
    buffer_.append(plain);
  }
  return !failed_;
}

bool Draft::WriteBuffer() {
  // The buffer is cleared even on failure; failed_ then stays true.
  failed_ = failed_ || !WriteAll(fd_.Get(), buffer_.data(), buffer_.size());
  buffer_.clear();
  return !failed_;
}

bool Draft::Sync() {
  if (!fd_.Valid() || !WriteBuffer()) return false;
  // Release takes the descriptor out of fd_, so it is closed here once and its close result is
  // checked. Both calls run even if fsync fails. A second Sync returns false because fd_ is no
  // longer valid.
  const int fd = fd_.Release();
  const bool synced = ::fsync(fd) == 0;
  const bool closed = ::close(fd) == 0;  // NFS reports write errors here
  return synced && closed;
}

bool Draft::SetTime(int64_t seconds) {
  const timespec times[2] = {{static_cast<time_t>(seconds), 0}, {static_cast<time_t>(seconds), 0}};
  // Sets both access and modification time on the tmp/ path, so it must come before Publish.
  return ::utimensat(AT_FDCWD, tmpPath_.c_str(), times, 0) == 0;
}

bool Draft::Publish(uint32_t number, std::optional<uint32_t> flags) {
  std::string name = OwnName(number, unique_, Size(), sizer_.Size());
  publishedDir_ = dir_ + (flags ? "/cur" : "/new");
  if (flags) name = folders::WithFlags(name, *flags);
  const std::string target = publishedDir_ + "/" + name;
  // On failure the draft stays unpublished, and its destructor removes the tmp/ file.
  if (::rename(tmpPath_.c_str(), target.c_str()) != 0) return false;
  publishedPath_ = target;
  published_ = true;
  return true;
}

void Draft::Withdraw() {
  // The tmp/ path no longer exists after a rename, and clearing it stops the destructor from
  // unlinking anything.
  if (published_) ::unlink(publishedPath_.c_str());
  published_ = false;
  tmpPath_.clear();
}

bool Draft::SyncPublished() const { return SyncDirectory(publishedDir_); }

Fd OpenMessage(const std::string& dir, MessageFile& file) {
  Fd fd(::open(PathOf(dir, file).c_str(), O_RDONLY | O_CLOEXEC));
  // Only ENOENT starts the search; other errors return the invalid Fd. After a successful search,
  // file holds the new name and directory.
  if (!fd.Valid() && errno == ENOENT && Relocate(dir, file)) {
    fd = Fd(::open(PathOf(dir, file).c_str(), O_RDONLY | O_CLOEXEC));
  }
  return fd;
}

bool Measure(const std::string& dir, MessageFile& file) {
  // Opening first lets OpenMessage relocate the file, so the PathOf below uses the updated name.
  // Only wireSize is taken; the other sizes keep their values.
  if (!OpenMessage(dir, file).Valid()) return false;
  MessageFile measured;
  if (!MeasureFile(PathOf(dir, file), measured)) return false;
  file.wireSize = measured.wireSize;
  return true;
}

bool ReadWire(const std::string& dir, MessageFile& file, char* out, size_t capacity,
              size_t& written) {
  written = 0;
  // Each call uses a fresh reader, so out gets the form from offset 0 and every call encodes from
  // the start of the file.
  WireReader reader;
  while (written < capacity) {
    const int64_t got = reader.Read(dir, file, static_cast<int64_t>(written), out + written, capacity - written);
    if (got < 0) return false;
    if (got == 0) break;
    written += static_cast<size_t>(got);
  }
  return true;
}

bool WireReader::Restart(const std::string& dir, MessageFile& file) {
  fd_ = OpenMessage(dir, file);
  number_ = file.number;
  name_ = std::string(BaseName(file.name));
  // Direct mode runs only without stuffing and when the file already has CR LF line ends: a
  // 4096-byte file with listSize 4096 is read directly, one with listSize 4100 is encoded.
  direct_ = !stuffDots_ && file.size == file.listSize;
  // The encoder carries state across pieces, so it is replaced whenever reading starts over.
  encoder_ = WireEncoder(stuffDots_);
  pending_.clear();
  pendingAt_ = 0;
  offset_ = 0;
  atEnd_ = false;
  return fd_.Valid();
}

// Encodes the next chunk of the file; false when it cannot be read.
bool WireReader::Fill() {
  pending_.clear();
  pendingAt_ = 0;
  std::string chunk(kChunk, '\0');
  const ssize_t got = ReadSome(fd_.Get(), chunk.data(), chunk.size());
  if (got < 0) return false;
  if (got == 0) {
    // Finish hands out the encoder's last bytes. atEnd_ then keeps Read from restarting after the
    // descriptor is closed.
    encoder_.Finish(pending_);
    atEnd_ = true;
    fd_.Reset();
    return true;
  }
  encoder_.Add(std::string_view(chunk.data(), static_cast<size_t>(got)), pending_);
  return true;
}

int64_t WireReader::Read(const std::string& dir, MessageFile& file, int64_t offset, char* out,
                         size_t capacity) {
  // A message counts as the same by number and base name, so one that only gained flags keeps the
  // reader's position.
  const bool sameMessage = number_ == file.number && name_ == BaseName(file.name);
  // Restarts for another message, for a backward offset in encoded mode, or for a descriptor
  // closed before the end. Forward offsets are reached by skipping, and direct mode serves any
  // offset with pread.
  if (!sameMessage || (!direct_ && offset < offset_) || (!fd_.Valid() && !atEnd_)) {
    if (!Restart(dir, file)) return -1;
  }
  if (direct_) return ReadAt(fd_.Get(), out, capacity, offset);
  size_t written = 0;
  while (written < capacity) {
    if (pendingAt_ == pending_.size()) {
      if (atEnd_) break;
      if (!Fill()) return -1;
      continue;
    }
    const size_t available = pending_.size() - pendingAt_;
    // From offset_ 0 to an asked offset of 100000 with 70000 bytes pending: skip 70000, fill, skip
    // 30000, then copy.
    if (offset_ < offset) {  // skipping forward to the asked offset
      const size_t skip = static_cast<size_t>(std::min<int64_t>(offset - offset_, static_cast<int64_t>(available)));
      pendingAt_ += skip;
      offset_ += static_cast<int64_t>(skip);
      continue;
    }
    const size_t copied = std::min(available, capacity - written);
    std::memcpy(out + written, pending_.data() + pendingAt_, copied);
    pendingAt_ += copied;
    offset_ += static_cast<int64_t>(copied);
    written += copied;
  }
  return static_cast<int64_t>(written);
}

bool Remove(const std::string& dir, MessageFile& file) {
  // If the file is missing, it may have been renamed. A file found nowhere, or one gone by the
  // second unlink, counts as removed.
  if (::unlink(PathOf(dir, file).c_str()) == 0) return true;
  if (errno != ENOENT) return false;
  if (!Relocate(dir, file)) return true;
  return ::unlink(PathOf(dir, file).c_str()) == 0 || errno == ENOENT;
}

LockResult TryLock(const std::string& dir, Fd& lock) {
  const std::string path = dir + kLockFile;
  // Creates the lock file if missing. LOCK_NB reports kBusy instead of waiting, and the lock lasts
  // as long as the open descriptor.
  Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, kFileMode));
  if (!fd.Valid()) return LockResult::kError;
  while (::flock(fd.Get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    return errno == EWOULDBLOCK ? LockResult::kBusy : LockResult::kError;
  }
  lock = std::move(fd);
  return LockResult::kLocked;
}

bool MoveAway(const std::string& path, const std::string& trashDir, std::string& movedTo) {
  movedTo.clear();
  struct stat info {};
  // Nothing to move counts as success, with movedTo empty. lstat makes a symlink be moved itself.
  if (::lstat(path.c_str(), &info) != 0) return errno == ENOENT;
  if (!MakeDirectory(trashDir)) return false;
  // A fresh unique name keeps repeated removals of the same name from clashing in the trash.
  const std::string target = trashDir + "/" + UniqueName();
  if (::rename(path.c_str(), target.c_str()) == 0) {
    movedTo = target;
    return true;
  }
  // ENOENT means the path vanished after lstat: success, with movedTo still empty.
  return errno == ENOENT;
}

void RemoveTree(const std::string& path) {
  std::error_code ignored;
  // Errors are ignored; the Store constructor empties the trash again on the next start.
  std::filesystem::remove_all(path, ignored);
}

std::string UniqueName() {
  // The counter is shared by the process's threads and atomic, so each call gets its own value,
  // starting at 1. The host name is computed once.
  static std::atomic<uint64_t> sequence{0};
  static const std::string host = HostName();
  return std::to_string(::time(nullptr)) + ".P" + std::to_string(::getpid()) + "Q" +
         std::to_string(sequence.fetch_add(1) + 1) + "." + host;
}

}  // namespace mailbox::maildir
