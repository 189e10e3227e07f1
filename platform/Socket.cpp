// Windows event-select semantics on epoll. Each socket is watched only for
// what it can report next (see the table in Socket.h), so that idle sockets
// leave epoll quiet and a Wait sleeps; the level-triggered conditions (data
// waiting, a connection waiting) are re-examined by every Wait, the
// one-shot ones (FD_WRITE, FD_CONNECT, FD_CLOSE) stop being watched once
// reported.
#include "platform/Socket.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <linux/sockios.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

#include "platform/Internal.h"

namespace platform {
namespace {

// Peer half-close, full hangup and error are treated alike by Examine for a connected socket.
constexpr uint32_t kHangup = EPOLLRDHUP | EPOLLHUP | EPOLLERR;

bool IsWouldBlock(int e) { return e == EAGAIN || e == EWOULDBLOCK; }

// The fallback is returned when getsockopt fails. For example, PhaseOf then treats an unreadable
// SO_TYPE as a stream socket.
int SocketOption(int fd, int option, int fallback) {
  int value = 0;
  socklen_t length = sizeof value;
  if (::getsockopt(fd, SOL_SOCKET, option, &value, &length) != 0) return fallback;
  return value;
}

// getpeername succeeds only on a connected socket. This tells a finished connect from a failed
// one, and classifies sockets added without a known history.
bool HasPeer(int fd) {
  sockaddr_storage peer{};
  socklen_t length = sizeof peer;
  return ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0;
}

// FIONREAD gives the bytes in the receive queue. A failed ioctl counts as none, so a hangup is
// then reported as FD_CLOSE.
int BytesWaiting(int fd) {
  int bytes = 0;
  return ::ioctl(fd, FIONREAD, &bytes) == 0 ? bytes : 0;
}

}  // namespace

// ---------------------------------------------------------------- Socket

Socket::Socket(Socket&& other) noexcept
    : fd_(std::move(other.fd_)),
      events_(std::exchange(other.events_, nullptr)),
      connectStarted_(std::exchange(other.connectStarted_, false)),
      accepted_(std::exchange(other.accepted_, false)),
      connectError_(std::exchange(other.connectError_, 0)),
      tls_(std::move(other.tls_)) {
  // The event object's entry is keyed by descriptor but points at a Socket object. After a move it
  // is redirected to this object, so Examine and Wanted reach the live owner.
  if (events_) events_->Moved(fd_.Get(), this);
}

Socket& Socket::operator=(Socket&& other) noexcept {
  if (this != &other) {
    // Close releases this socket's own descriptor and its entry before the other's state is taken
    // over.
    Close();
    fd_ = std::move(other.fd_);
    events_ = std::exchange(other.events_, nullptr);
    connectStarted_ = std::exchange(other.connectStarted_, false);
    accepted_ = std::exchange(other.accepted_, false);
    connectError_ = std::exchange(other.connectError_, 0);
    tls_ = std::move(other.tls_);
    if (events_) events_->Moved(fd_.Get(), this);
  }
  return *this;
}

Socket::~Socket() { Close(); }

// Sockets are non-blocking from creation, so connect, accept and recv never stall the server
// thread.
Socket Socket::CreateTcp() { return Socket(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP)); }

Socket Socket::CreateUdp() { return Socket(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_UDP)); }

bool Socket::SetReuseAddress() {
  int on = 1;
  return ::setsockopt(fd_.Get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0;
}

bool Socket::SetSendBufferSize(int bytes) {
  return ::setsockopt(fd_.Get(), SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes) == 0;
}

bool Socket::SetReceiveBufferSize(int bytes) {
  return ::setsockopt(fd_.Get(), SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes) == 0;
}

bool Socket::Bind(const SocketAddress& address) {
  sockaddr_in native = detail::ToSockaddr(address);
  return ::bind(fd_.Get(), reinterpret_cast<const sockaddr*>(&native), sizeof native) == 0;
}

bool Socket::Listen(int backlog) {
  if (::listen(fd_.Get(), backlog) != 0) return false;
  if (events_) events_->Listening(fd_.Get());
  return true;
}

bool Socket::Connect(const SocketAddress& address) {
  // Like accepted sockets, a client sends without Nagle's delay: a command
  // or a message's last piece must not wait for the peer's delayed ACK.
  int on = 1;
  ::setsockopt(fd_.Get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  sockaddr_in native = detail::ToSockaddr(address);
  int rc = ::connect(fd_.Get(), reinterpret_cast<const sockaddr*>(&native), sizeof native);
  // An interrupted connect goes on in the background, as EINPROGRESS does.
  if (rc != 0 && errno != EINPROGRESS && errno != EINTR) {
    // The failure is stored at once, so ConnectError tells it without any FD_CONNECT ever being
    // reported.
    connectError_ = LastSocketError();
    return false;
  }
  detail::ErrnoKeeper keep;
  connectError_ = kConnectPending;
  // Inside an event object, the entry switches to connecting and is watched for EPOLLOUT. Outside
  // one, connectStarted_ records the connect, so a later Add classifies the socket as connecting.
  if (events_)
    events_->ConnectStarted(fd_.Get());
  else
    connectStarted_ = true;
  return true;
}

Socket Socket::Accept(SocketAddress& peer) {
  sockaddr_in native{};
  socklen_t length = sizeof native;
  int fd;
  do {
    fd = ::accept4(fd_.Get(), reinterpret_cast<sockaddr*>(&native), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  // The peer is all zeros when accept failed or returned an address shorter than sockaddr_in.
  peer = fd >= 0 && length >= sizeof native ? detail::FromSockaddr(native) : SocketAddress{};
  if (fd >= 0) {
    // Replies are whole lines sent as they are ready; holding a second reply
    // back until the first is acknowledged only adds the peer's delayed-ACK
    // time to every exchange.
    int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  }
  Socket accepted(fd);
  // accepted_ lets PhaseOf classify the socket as connected without asking the kernel.
  accepted.accepted_ = fd >= 0;
  return accepted;
}

bool Socket::StartTls(const TlsContext& context) {
  if (!fd_.Valid()) return false;
  // A null session (Start failed) makes this return false.
  tls_ = TlsSession::Start(context, fd_.Get());
  return tls_ != nullptr;
}

long Socket::Send(const void* data, size_t length) {
  ssize_t sent;
  if (tls_) {
    sent = tls_->Write(data, length);
    // A session that waits for input is woken by FD_READ, not FD_WRITE.
    if (sent < 0 && IsWouldBlock(errno) && tls_->WriteWantsRead()) {
      detail::ErrnoKeeper keep;
      // Refresh re-runs Wanted, which adds EPOLLIN while WriteWantsRead holds, even when FD_READ
      // is not in the mask. The early return skips ArmWrite, because EPOLLOUT would not unblock
      // this write.
      if (events_) events_->Refresh(fd_.Get());
      return -1;
    }
  } else {
    do {
      sent = ::send(fd_.Get(), data, length, MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
  }
  // Both a blocked send and a short one arm FD_WRITE. For example, 1000 bytes asked and 600 taken
  // arms it, so the caller learns when the remaining 400 can go.
  if ((sent < 0 && IsWouldBlock(errno)) || (sent >= 0 && static_cast<size_t>(sent) < length)) {
    detail::ErrnoKeeper keep;
    if (events_) events_->ArmWrite(fd_.Get());
  }
  return static_cast<long>(sent);
}

long Socket::Receive(void* buffer, size_t length) {
  if (tls_) {
    long received = tls_->Read(buffer, length);
    if (received < 0 && IsWouldBlock(errno) && tls_->ReadWantsWrite() && events_) {
      detail::ErrnoKeeper keep;
      // Arming write here makes the next writability report FD_WRITE, and Examine then adds
      // FD_READ because ReadWantsWrite holds, which wakes the reader.
      events_->ArmWrite(fd_.Get());
    }
    return received;
  }
  ssize_t received;
  do {
    received = ::recv(fd_.Get(), buffer, length, 0);
  } while (received < 0 && errno == EINTR);
  return static_cast<long>(received);
}

long Socket::SendTo(const void* data, size_t length, const SocketAddress& to) {
  sockaddr_in native = detail::ToSockaddr(to);
  ssize_t sent;
  do {
    sent = ::sendto(fd_.Get(), data, length, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&native),
                    sizeof native);
  } while (sent < 0 && errno == EINTR);
  return static_cast<long>(sent);
}

bool Socket::SetDatagramPeer(const SocketAddress& peer) {
  sockaddr_in native = detail::ToSockaddr(peer);
  int rc;
  do {
    rc = ::connect(fd_.Get(), reinterpret_cast<const sockaddr*>(&native), sizeof native);
  } while (rc != 0 && errno == EINTR);
  return rc == 0;
}

long Socket::ReceiveFrom(void* buffer, size_t length, SocketAddress& from) {
  sockaddr_in native{};
  socklen_t nativeLength = sizeof native;
  ssize_t received;
  do {
    received = ::recvfrom(fd_.Get(), buffer, length, 0, reinterpret_cast<sockaddr*>(&native), &nativeLength);
  } while (received < 0 && errno == EINTR);
  // from is all zeros on failure or when the sender's address is shorter than sockaddr_in.
  from = received >= 0 && nativeLength >= sizeof native ? detail::FromSockaddr(native) : SocketAddress{};
  return static_cast<long>(received);
}

bool Socket::WaitReadable(uint32_t timeoutMs) const {
  pollfd p{fd_.Get(), POLLIN, 0};
  detail::Deadline deadline(timeoutMs);
  // An error or hangup counts as readable. The caller's next Receive then sees the failure or end
  // of stream instead of waiting out the time-out.
  return detail::PollUntil(&p, 1, deadline) == 1 && (p.revents & (POLLIN | POLLERR | POLLHUP));
}

SocketAddress Socket::LocalAddress() const {
  sockaddr_in native{};
  socklen_t length = sizeof native;
  if (::getsockname(fd_.Get(), reinterpret_cast<sockaddr*>(&native), &length) != 0 || native.sin_family != AF_INET)
    return SocketAddress{};
  return detail::FromSockaddr(native);
}

long Socket::UnacknowledgedBytes() const {
  int queued = 0;
  // Returns -1 both for an invalid socket and for a failed ioctl.
  if (!fd_.Valid() || ::ioctl(fd_.Get(), SIOCOUTQ, &queued) != 0) return -1;
  return queued;
}

SocketAddress Socket::PeerAddress() const {
  sockaddr_in native{};
  socklen_t length = sizeof native;
  if (::getpeername(fd_.Get(), reinterpret_cast<sockaddr*>(&native), &length) != 0 || native.sin_family != AF_INET)
    return SocketAddress{};
  return detail::FromSockaddr(native);
}

void Socket::ShutdownBoth() {
  if (tls_) tls_->Shutdown();
  if (fd_.Valid()) ::shutdown(fd_.Get(), SHUT_RDWR);
}

void Socket::ShutdownSend() {
  if (fd_.Valid()) ::shutdown(fd_.Get(), SHUT_WR);
}

void Socket::Close() {
  detail::ErrnoKeeper keep;
  // The socket leaves its event object first, while fd_ still holds the descriptor that the entry
  // is keyed by.
  if (events_) events_->Remove(*this);
  if (tls_) {
    // The session was started on this descriptor, so it is shut down and destroyed before the
    // descriptor is reset.
    tls_->Shutdown();
    tls_.reset();
  }
  fd_.Reset();
  // Clearing both flags means a reused Socket object starts unclassified at its next Add.
  connectStarted_ = false;
  accepted_ = false;
}

// ---------------------------------------------------------- SocketEvents

SocketEvents::SocketEvents() : epoll_(::epoll_create1(EPOLL_CLOEXEC)) {}

// Sockets left in the object keep their descriptors. Clearing events_ stops them from calling into
// a destroyed object, and a connect still under way is handed back to connectStarted_ so that a
// later Add resumes it.
SocketEvents::~SocketEvents() {
  for (auto& [fd, entry] : entries_) {
    if (entry.owner == nullptr) continue;
    entry.owner->events_ = nullptr;
    if (entry.phase == Phase::kConnecting) entry.owner->connectStarted_ = true;
  }
}

// The order of checks matters. Datagram comes first, then the recorded flags, then kernel state. A
// stream socket that neither listens nor has a peer is idle and is watched for nothing.
SocketEvents::Phase SocketEvents::PhaseOf(const Socket& socket) {
  int fd = socket.Handle();
  if (SocketOption(fd, SO_TYPE, SOCK_STREAM) == SOCK_DGRAM) return Phase::kDatagram;
  if (socket.connectStarted_) return Phase::kConnecting;
  if (socket.accepted_) return Phase::kConnected;
  if (SocketOption(fd, SO_ACCEPTCONN, 0)) return Phase::kListening;
  if (HasPeer(fd)) return Phase::kConnected;
  return Phase::kIdle;
}

bool SocketEvents::Add(Socket& socket, uint32_t mask) {
  if (!socket.Valid()) {
    errno = ENOTSOCK;
    return false;
  }
  if (!epoll_.Valid()) {
    errno = ENOBUFS;
    return false;
  }
  // A socket in another object leaves it first, so it is only ever in one object.
  if (socket.events_ != nullptr && socket.events_ != this) socket.events_->Remove(socket);
  int fd = socket.Handle();
  // try_emplace keeps an existing entry's phase, found and pending state. Re-adding only changes
  // mask and owner, so re-adding a connected socket does not queue another FD_WRITE.
  auto [it, inserted] = entries_.try_emplace(fd);
  Entry& entry = it->second;
  if (inserted) {
    entry.phase = PhaseOf(socket);
    // The flag is consumed here, because the entry's phase now tracks the connect.
    socket.connectStarted_ = false;
    // As on Windows, a connected socket can be written to from the start.
    if (entry.phase == Phase::kConnected) {
      // The pending FD_WRITE is delivered by the next Wait through TakePending, without asking
      // epoll.
      entry.pending |= kFdWrite;
      pendingFds_.push_back(fd);
    }
  }
  entry.mask = mask;
  entry.owner = &socket;
  if (!Watch(fd, entry)) {
    detail::ErrnoKeeper keep;
    // When Watch fails, the connect is handed back to the flag before the entry is forgotten, so
    // it is not lost.
    if (entry.phase == Phase::kConnecting) socket.connectStarted_ = true;
    Forget(fd);
    socket.events_ = nullptr;
    return false;
  }
  socket.events_ = this;
  return true;
}

void SocketEvents::Remove(Socket& socket) {
  if (socket.events_ != this) return;
  auto it = entries_.find(socket.Handle());
  // The connect is handed back to connectStarted_ so a later Add still sees the socket as
  // connecting.
  if (it != entries_.end() && it->second.phase == Phase::kConnecting) socket.connectStarted_ = true;
  Forget(socket.Handle());
  socket.events_ = nullptr;
}

void SocketEvents::Forget(int fd) {
  auto it = entries_.find(fd);
  if (it == entries_.end()) return;
  // Zero watching means the descriptor was never put in epoll, so no delete is needed.
  if (it->second.watching != 0) {
    detail::ErrnoKeeper keep;
    ::epoll_ctl(epoll_.Get(), EPOLL_CTL_DEL, fd, nullptr);
  }
  entries_.erase(it);
}

void SocketEvents::Moved(int fd, Socket* owner) {
  auto it = entries_.find(fd);
  if (it != entries_.end()) it->second.owner = owner;
}

void SocketEvents::ArmWrite(int fd) {
  auto it = entries_.find(fd);
  if (it == entries_.end()) return;
  Entry& entry = it->second;
  // Only connected or ended sockets are armed. A connecting socket already watches EPOLLOUT, and
  // arming twice changes nothing.
  if (entry.writeArmed || (entry.phase != Phase::kConnected && entry.phase != Phase::kEnded)) return;
  entry.writeArmed = true;
  Watch(fd, entry);
}

void SocketEvents::Refresh(int fd) {
  auto it = entries_.find(fd);
  if (it != entries_.end()) Watch(fd, it->second);
}

void SocketEvents::ConnectStarted(int fd) {
  auto it = entries_.find(fd);
  if (it == entries_.end()) return;
  it->second.phase = Phase::kConnecting;
  // Any write armed for an earlier connection on this descriptor is dropped.
  it->second.writeArmed = false;
  Watch(fd, it->second);
}

void SocketEvents::Listening(int fd) {
  auto it = entries_.find(fd);
  if (it == entries_.end()) return;
  it->second.phase = Phase::kListening;
  Watch(fd, it->second);
}

// Maps phase and mask to epoll events. For example, a connected socket with mask 0x2B, no armed
// write and no TLS gets EPOLLIN from kFdRead and EPOLLRDHUP from kFdRead or kFdClose, and nothing
// else. epoll reports EPOLLHUP and EPOLLERR without being asked.
uint32_t SocketEvents::Wanted(const Entry& entry) {
  uint32_t want = 0;
  switch (entry.phase) {
    case Phase::kIdle:
      break;
    case Phase::kListening:
      if (entry.mask & kFdAccept) want = EPOLLIN;
      break;
    case Phase::kConnecting:
      want = EPOLLOUT;  // completion is watched whatever the mask
      break;
    case Phase::kConnected:
      if (entry.mask & kFdRead) want |= EPOLLIN;
      if (entry.mask & (kFdRead | kFdClose)) want |= EPOLLRDHUP;
      if (entry.writeArmed && (entry.mask & kFdWrite)) want |= EPOLLOUT;
      // A TLS write that waits for input needs the socket's input watched even when FD_READ is not
      // in the mask.
      if ((entry.mask & kFdWrite) && entry.owner && entry.owner->tls_ && entry.owner->tls_->WriteWantsRead())
        want |= EPOLLIN;
      break;
    case Phase::kDatagram:
      if (entry.mask & kFdRead) want = EPOLLIN;
      break;
    case Phase::kEnded:
      if (entry.writeArmed && (entry.mask & kFdWrite)) want = EPOLLOUT;
      break;
  }
  return want;
}

// Brings the epoll registration in line with Wanted, and makes no call when nothing changed.
bool SocketEvents::Watch(int fd, Entry& entry) {
  uint32_t want = Wanted(entry);
  if (want == entry.watching) return true;
  epoll_event change{};
  change.events = want;
  change.data.fd = fd;
  // An unregistered descriptor is added, one that wants nothing is deleted, and any other is
  // modified. Zero wanted with zero watched has already returned above.
  int op = entry.watching == 0 ? EPOLL_CTL_ADD : want == 0 ? EPOLL_CTL_DEL : EPOLL_CTL_MOD;
  int rc = ::epoll_ctl(epoll_.Get(), op, fd, &change);
  // The two retries reconcile the kernel's set with watching when the two disagree.
  if (rc != 0 && op == EPOLL_CTL_ADD && errno == EEXIST) rc = ::epoll_ctl(epoll_.Get(), EPOLL_CTL_MOD, fd, &change);
  if (rc != 0 && op == EPOLL_CTL_MOD && errno == ENOENT) rc = ::epoll_ctl(epoll_.Get(), EPOLL_CTL_ADD, fd, &change);
  // A delete that fails counts as done. Closing the descriptor removes it from epoll anyway.
  if (rc != 0 && op == EPOLL_CTL_DEL) rc = 0;  // gone already
  if (rc != 0) return false;
  // watching changes only on success, so a failed change is tried again by the next Watch.
  entry.watching = want;
  return true;
}

// What epoll's readiness means for one socket; updates what it is watched
// for next. Returns the events recorded (those in its mask).
uint32_t SocketEvents::Examine(int fd, Entry& entry, uint32_t ready) {
  uint32_t found = 0;
  switch (entry.phase) {
    case Phase::kIdle:
      break;
    case Phase::kListening:
      if (ready & EPOLLIN)
        found |= kFdAccept;
      else if (ready & (EPOLLHUP | EPOLLERR))
        entry.phase = Phase::kEnded;  // shut down: nothing more to accept
      break;
    case Phase::kDatagram:
      if (ready & (EPOLLIN | EPOLLERR)) found |= kFdRead;
      break;
    case Phase::kConnecting: {
      // SO_ERROR is read once the connect is reported writable, with errno as the fallback when it
      // cannot be read. Writable with no error but no peer is still treated as a failure,
      // ENOTCONN.
      int error = SocketOption(fd, SO_ERROR, errno);
      if (error == 0 && !HasPeer(fd)) error = ENOTCONN;
      // The state change happens whatever the mask, so ConnectError is known even when FD_CONNECT
      // is not asked for.
      if (entry.owner) entry.owner->connectError_ = error == 0 ? 0 : WinsockCode(error);
      found |= kFdConnect;
      if (error == 0) {
        entry.phase = Phase::kConnected;
        entry.writeArmed = false;
        // A successful connect reports FD_CONNECT and FD_WRITE together, as the socket's first
        // writability.
        found |= kFdWrite;
      } else {
        entry.phase = Phase::kEnded;  // never established: nothing else to report
      }
      break;
    }
    case Phase::kConnected:
      // A graceful close is reported once the data before it has been read.
      if (ready & kHangup) {
        // With unread bytes or decrypted input left, only FD_READ is reported and the phase stays
        // connected. EPOLLRDHUP stays ready, so a Wait after the reader has taken everything
        // reports FD_CLOSE once.
        if ((entry.mask & kFdRead) && (BytesWaiting(fd) > 0 || (entry.owner && entry.owner->HasBufferedInput()))) {
          found |= kFdRead;
        } else {
          found |= kFdClose;
          entry.phase = Phase::kEnded;
        }
      } else if (ready & EPOLLIN) {
        found |= kFdRead;
      }
      // Error and hangup also satisfy an armed write, so the sender's next Send sees the failure.
      if (entry.writeArmed && (ready & (EPOLLOUT | EPOLLERR | EPOLLHUP))) {
        found |= kFdWrite;
        entry.writeArmed = false;
      }
      if (const TlsSession* tls = entry.owner ? entry.owner->tls_.get() : nullptr) {
        // A TLS read that waited for room to send is woken when the socket becomes writable, and a
        // TLS write that waited for input is woken when input arrives.
        if ((found & kFdWrite) && tls->ReadWantsWrite()) found |= kFdRead;
        if ((ready & EPOLLIN) && tls->WriteWantsRead()) found |= kFdWrite;
      }
      break;
    case Phase::kEnded:
      if (entry.writeArmed) {
        found |= kFdWrite;
        entry.writeArmed = false;
      }
      break;
  }
  // Re-watching after the phase or armed-write changes drops EPOLLOUT once it is reported, and
  // drops everything for ended sockets.
  Watch(fd, entry);
  // State changes above happen whatever the mask. Only the events in the mask are recorded for
  // Enumerate.
  found &= entry.mask;
  entry.found |= found;
  return found;
}

bool SocketEvents::TakePending() {
  bool any = false;
  for (int fd : pendingFds_) {
    auto it = entries_.find(fd);
    if (it == entries_.end()) continue;
    Entry& entry = it->second;
    // Pending events are consumed even when the mask no longer holds them.
    uint32_t found = entry.pending & entry.mask;
    entry.pending = 0;
    if (found == 0) continue;
    entry.found |= found;
    any = true;
  }
  pendingFds_.clear();
  // Decrypted input held by a TLS session is waiting data, as bytes in the
  // socket are, though the descriptor may have nothing more to read.
  for (auto& [fd, entry] : entries_) {
    // This is re-checked on every Wait, so while a session holds decrypted input, Wait returns at
    // once with FD_READ.
    if (!(entry.mask & kFdRead) || !entry.owner || !entry.owner->HasBufferedInput()) continue;
    entry.found |= kFdRead;
    any = true;
  }
  return any;
}

namespace {

// The events of one Wait carry this mark in their epoll data; a socket's data
// is its descriptor alone.
constexpr uint64_t kWakeMark = uint64_t{1} << 32;

// The events of one Wait, in the epoll set while it lasts. The thread then
// sleeps in epoll_wait itself, so a peer's bytes wake it directly, as one
// thread handing over to another; a sleep in poll on the epoll descriptor is
// woken second-hand and the scheduler loses that hint, which costs a
// cross-processor wake-up on every command of a conversation.
class WakeSources {
 public:
  // Index i refers to fds, which Wait builds with its events first and then the named events. The
  // same indices are used in signalled.
  WakeSources(int epoll, std::span<const int> fds) : epoll_(epoll) {
    for (size_t i = 0; i < fds.size(); ++i) {
      epoll_event change{};
      change.events = EPOLLIN;
      change.data.u64 = kWakeMark | i;
      // A descriptor already in the set is neither recorded as added nor polled separately, and is
      // left in the set afterwards.
      if (::epoll_ctl(epoll, EPOLL_CTL_ADD, fds[i], &change) == 0)
        added_.push_back(fds[i]);
      else if (errno != EEXIST)
        unwatched_.push_back({pollfd{fds[i], POLLIN, 0}, i});
    }
  }
  ~WakeSources() {
    // Only the descriptors this object added are removed. Socket entries and already-present
    // descriptors stay.
    for (int fd : added_) ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
  }
  WakeSources(const WakeSources&) = delete;
  WakeSources& operator=(const WakeSources&) = delete;

  // A source epoll refuses (a regular file, or no watches left) is looked
  // at after every wait, and waits are kept short while there is one.
  int LimitTimeout(int timeout) const {
    constexpr int kUnwatchedLookMs = 10;
    if (unwatched_.empty()) return timeout;
    // For example, an infinite time-out (-1) becomes 10 ms, 50 becomes 10, and 5 stays 5.
    return timeout < 0 ? kUnwatchedLookMs : std::min(timeout, kUnwatchedLookMs);
  }
  void MarkUnwatchedReady(std::vector<bool>& signalled) {
    // Each unwatched source is polled with a zero time-out, which never blocks.
    for (auto& [p, index] : unwatched_)
      if (::poll(&p, 1, 0) == 1 && (p.revents & POLLIN)) signalled[index] = true;
  }

 private:
  int epoll_;
  std::vector<int> added_;
  std::vector<std::pair<pollfd, size_t>> unwatched_;
};

}  // namespace

SocketEvents::WaitResult SocketEvents::Wait(std::span<Event* const> events, uint32_t timeoutMs) {
  return Wait(events, {}, timeoutMs);
}

SocketEvents::WaitResult SocketEvents::Wait(std::span<Event* const> events, std::span<NamedEvent* const> named,
                                            uint32_t timeoutMs) {
  WaitResult result;
  detail::Deadline deadline(timeoutMs);
  std::vector<int> fds;
  // Events come first and named events second, so that index events.size() + i in signalled is
  // named event i.
  for (Event* e : events) fds.push_back(e->Fd());
  for (NamedEvent* e : named) fds.push_back(e->Fd());
  WakeSources wakes(epoll_.Get(), fds);
  std::vector<epoll_event> ready;
  std::vector<bool> signalled(fds.size());
  for (;;) {
    bool any = TakePending();
    // The buffer has room for every socket and wake source, with at least 16 slots, so one call
    // can return everything that is ready.
    ready.resize(std::max<size_t>(entries_.size() + fds.size(), 16));
    int n = ::epoll_wait(epoll_.Get(), ready.data(), static_cast<int>(ready.size()),
                         any ? 0 : wakes.LimitTimeout(deadline.PollTimeout()));
    // EINTR only repeats the loop. Any other failure still has its results processed, then ends
    // the wait.
    bool failed = n < 0 && errno != EINTR;
    for (int i = 0; i < n; ++i) {
      uint64_t data = ready[i].data.u64;
      if (data & kWakeMark) {
        // Clearing the mark bit leaves the index into fds.
        signalled[data & ~kWakeMark] = true;
        continue;
      }
      auto it = entries_.find(static_cast<int>(data));
      // A ready descriptor with no entry is ignored.
      if (it != entries_.end() && Examine(it->first, it->second, ready[i].events) != 0) any = true;
    }
    wakes.MarkUnwatchedReady(signalled);
    // One event and one named event at most are chosen per call, each the lowest signalled index.
    // The others stay signalled, or keep their queued datagrams, for a later Wait.
    for (size_t i = 0; i < events.size() && result.event < 0; ++i)
      if (signalled[i] && events[i]->TryConsume()) result.event = static_cast<int>(i);
    for (size_t i = 0; i < named.size() && result.named < 0; ++i) {
      if (!signalled[events.size() + i]) continue;
      named[i]->Drain();
      result.named = static_cast<int>(i);
    }
    // Readiness is gathered again on each pass, so the flags are reset.
    std::fill(signalled.begin(), signalled.end(), false);
    result.sockets = any;
    // The loop repeats only after EINTR, or after wake-ups that yielded nothing, until the
    // deadline passes.
    if (any || result.event >= 0 || result.named >= 0 || failed || deadline.Passed()) return result;
  }
}

uint32_t SocketEvents::Enumerate(const Socket& socket) {
  if (socket.events_ != this) return 0;
  auto it = entries_.find(socket.Handle());
  if (it == entries_.end()) return 0;
  // The found events are returned and cleared together. A socket in another object, or without an
  // entry, yields 0.
  return std::exchange(it->second.found, 0);
}

}  // namespace platform
