/*
 * Opens named objects that several processes share, under names made unique per installation by
 * InstanceName. ShmName turns such a name into a shm_open path, and EventAddress turns it into an
 * abstract Unix socket address. SharedMapping maps a whole shared-memory object and keeps only the
 * address and size, not the descriptor, and unmaps on destruction or move-assignment. NamedEvent
 * binds a non-blocking datagram socket on the owning side. Signal sends one byte to it from a
 * fresh socket, and Wait or Drain empty the queue, so any number of signals collapse into one
 * wake-up.
 */
#include "platform/Shared.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "platform/Internal.h"
#include "platform/Process.h"

namespace platform {
namespace {

// Owner and group may use the named objects: the control tool may run under
// another account of the server's group.
constexpr mode_t kSharedMode = 0660;

// shm_open names take one leading slash, so "x" with the suffix "-" plus 16 hex digits becomes
// "/x-" followed by those digits.
std::string ShmName(const std::string& name) { return "/" + InstanceName(name); }

uint8_t* MapWhole(int fd, size_t size) {
  // MAP_SHARED from offset 0 means writes are seen by every process that maps the same object.
  void* address = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  return address == MAP_FAILED ? nullptr : static_cast<uint8_t*>(address);
}

// The abstract-namespace address of a named event; false when too long.
bool EventAddress(const std::string& name, sockaddr_un& address, socklen_t& length) {
  std::string path = "kest-" + InstanceName(name);
  address = sockaddr_un{};
  address.sun_family = AF_UNIX;
  // The name needs the leading zero byte plus its own bytes and no terminator. Linux's 108-byte
  // sun_path therefore holds names of up to 107 bytes.
  if (path.size() + 1 > sizeof address.sun_path) return false;
  std::memcpy(address.sun_path + 1, path.data(), path.size());  // sun_path[0] = 0: abstract
  // The length counts only the bytes used. An abstract name is not NUL-terminated, so any bytes
  // past it would become part of the name.
  length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + path.size());
  return true;
}

}  // namespace

std::string InstanceName(const std::string& name) {
  const char* suffix = std::getenv("KEST_INSTANCE");
  // An empty KEST_INSTANCE counts as unset and falls through to the directory suffix.
  if (suffix && *suffix) return name + suffix;
  // The static is computed once, on the first call that lacks KEST_INSTANCE. The directory is not
  // looked up again after that.
  static const std::string fromDirectory = DirectorySuffix(ExecutableDir());
  return name + fromDirectory;
}

std::string DirectorySuffix(const std::string& programDir) {
  uint64_t hash = 14695981039346656037ull;  // FNV-1a
  for (const char c : programDir) {
    // The unsigned char cast keeps bytes above 0x7F from sign-extending before the XOR.
    hash ^= static_cast<unsigned char>(c);
    hash *= 1099511628211ull;
  }
  // "-", 16 hex digits and the terminator take 18 bytes, so 20 is enough.
  char text[20];
  std::snprintf(text, sizeof text, "-%016llx", static_cast<unsigned long long>(hash));
  return text;
}

// ---------------------------------------------------------- SharedMapping

std::optional<SharedMapping> SharedMapping::OpenOrCreate(const std::string& name, size_t size) {
  // A zero-size mapping cannot be made with mmap, so it is refused before any object is created.
  if (size == 0) return std::nullopt;
  UniqueFd fd(::shm_open(ShmName(name).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, kSharedMode));
  if (!fd) return std::nullopt;
  struct stat info{};
  if (::fstat(fd.Get(), &info) != 0) return std::nullopt;
  // The object only ever grows. A larger existing object keeps its size, and only its first size
  // bytes are mapped.
  if (static_cast<size_t>(info.st_size) < size && ::ftruncate(fd.Get(), static_cast<off_t>(size)) != 0)
    return std::nullopt;
  uint8_t* data = MapWhole(fd.Get(), size);
  if (data == nullptr) return std::nullopt;
  return SharedMapping(data, size);
}

std::optional<SharedMapping> SharedMapping::OpenExisting(const std::string& name, size_t size) {
  if (size == 0) return std::nullopt;
  UniqueFd fd(::shm_open(ShmName(name).c_str(), O_RDWR | O_CLOEXEC, 0));
  if (!fd) return std::nullopt;
  struct stat info{};
  // Mapping past the object's end would make access to those pages fault. A smaller object is
  // therefore refused rather than enlarged.
  if (::fstat(fd.Get(), &info) != 0 || static_cast<size_t>(info.st_size) < size) return std::nullopt;
  uint8_t* data = MapWhole(fd.Get(), size);
  if (data == nullptr) return std::nullopt;
  return SharedMapping(data, size);
}

bool SharedMapping::Remove(const std::string& name) { return ::shm_unlink(ShmName(name).c_str()) == 0; }

SharedMapping::SharedMapping(SharedMapping&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

SharedMapping& SharedMapping::operator=(SharedMapping&& other) noexcept {
  if (this != &other) {
    // This object's own mapping is released before the other's is taken over, so it is not leaked.
    if (data_) ::munmap(data_, size_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

SharedMapping::~SharedMapping() {
  if (data_) ::munmap(data_, size_);
}

// ------------------------------------------------------------- NamedEvent

std::optional<NamedEvent> NamedEvent::Create(const std::string& name) {
  sockaddr_un address;
  socklen_t length;
  if (!EventAddress(name, address, length)) {
    // Setting errno lets callers tell a name that is too long from a socket or bind failure, which
    // leave their own errno.
    errno = ENAMETOOLONG;
    return std::nullopt;
  }
  UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return std::nullopt;
  // Binding an abstract name that another process already holds fails, and that is how a taken
  // name yields nullopt.
  if (::bind(fd.Get(), reinterpret_cast<const sockaddr*>(&address), length) != 0) return std::nullopt;
  return NamedEvent(std::move(fd));
}

bool NamedEvent::Wait(uint32_t timeoutMs) {
  pollfd p{fd_.Get(), POLLIN, 0};
  detail::Deadline deadline(timeoutMs);
  // On a time-out, a poll error, or revents without POLLIN, nothing is drained and the event stays
  // as it is.
  if (detail::PollUntil(&p, 1, deadline) != 1 || !(p.revents & POLLIN)) return false;
  Drain();
  return true;
}

void NamedEvent::Drain() {
  char byte;
  // Each signal is a one-byte datagram, so the loop takes every queued signal. It stops at the
  // first failure other than EINTR, which is EAGAIN once the queue is empty.
  while (::recv(fd_.Get(), &byte, sizeof byte, MSG_DONTWAIT) >= 0 || errno == EINTR) {
  }
}

bool NamedEvent::Signal(const std::string& name) {
  sockaddr_un address;
  socklen_t length;
  if (!EventAddress(name, address, length)) return false;
  // The unbound, short-lived sender needs no name of its own. A sendto to a name nobody has bound
  // fails with something other than EAGAIN, and that gives false.
  UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return false;
  const char byte = 1;
  ssize_t sent;
  do {
    sent = ::sendto(fd.Get(), &byte, 1, MSG_DONTWAIT | MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&address),
                    length);
  } while (sent < 0 && errno == EINTR);
  // A full queue means the event is signalled many times over already.
  return sent == 1 || (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
}

}  // namespace platform
