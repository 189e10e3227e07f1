/*
 * Wraps one nonblocking inotify descriptor: Create opens it, Add and Remove register directories
 * on it, and Read drains every queued event into Change records tagged with the number Add
 * returned. Read never blocks, so callers wait on Descriptor first and then call Read until it
 * comes back empty.
 */
#include "platform/DirectoryWatch.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform {
namespace {

// A file written is reported once, when its writer closes it (not at each
// write: a rewritten record would be read once for every write it took).
constexpr uint32_t kFileEvents = IN_CREATE | IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE;
constexpr uint32_t kDirectoryGone = IN_DELETE_SELF | IN_MOVE_SELF;

}  // namespace

std::optional<DirectoryWatch> DirectoryWatch::Create() {
  UniqueFd fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!fd) return std::nullopt;
  return DirectoryWatch(std::move(fd));
}

std::optional<DirectoryWatch> DirectoryWatch::Create(const std::string& dir) {
  std::optional<DirectoryWatch> watch = Create();
  // A directory that cannot be watched discards the whole watch, closing its descriptor, instead
  // of returning one that watches nothing.
  if (watch && watch->Add(dir) < 0) return std::nullopt;
  return watch;
}

int DirectoryWatch::Add(const std::string& dir) {
  int wd = ::inotify_add_watch(fd_.Get(), dir.c_str(), kFileEvents | kDirectoryGone | IN_ONLYDIR);
  return wd < 0 ? -1 : wd;
}

void DirectoryWatch::Remove(int directory) {
  if (directory >= 0) ::inotify_rm_watch(fd_.Get(), directory);
}

std::vector<DirectoryWatch::Change> DirectoryWatch::Read(bool& lost) {
  lost = false;
  std::vector<Change> changes;
  alignas(inotify_event) char buffer[16384];
  for (;;) {
    ssize_t got = ::read(fd_.Get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    // Each record is a fixed header followed by event.len bytes of NUL-padded name; the header is
    // copied out with memcpy so no aligned access into the buffer is assumed, and the loop stops
    // once a whole header no longer fits.
    for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= got;) {
      inotify_event event;
      std::memcpy(&event, buffer + at, sizeof event);
      const char* name = buffer + at + sizeof(inotify_event);
      at += static_cast<ssize_t>(sizeof(inotify_event) + event.len);
      if (event.mask & IN_Q_OVERFLOW) lost = true;
      if (event.mask & kDirectoryGone) {
        changes.push_back({std::string(), true, event.wd});
        continue;
      }
      // Nameless events concern the watched directory itself or a queue overflow, so they name no
      // file to report.
      if (event.len == 0) continue;
      changes.push_back({std::string(name, ::strnlen(name, event.len)),
                         (event.mask & (IN_DELETE | IN_MOVED_FROM)) != 0, event.wd});
    }
  }
  return changes;
}

}  // namespace platform
