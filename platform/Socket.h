// Non-blocking TCP sockets, and the per-server socket-event object that
// reports FD_READ / FD_WRITE / FD_ACCEPT / FD_CONNECT / FD_CLOSE per socket.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <span>
#include <unordered_map>
#include <vector>

#include "platform/Event.h"
#include "platform/Net.h"
#include "platform/Shared.h"
#include "platform/Tls.h"
#include "platform/UniqueFd.h"

namespace platform {

enum NetworkEvent : uint32_t {
  kFdRead = 0x01,
  kFdWrite = 0x02,
  kFdAccept = 0x08,
  kFdConnect = 0x10,
  kFdClose = 0x20,
};
constexpr uint32_t kFdServerMask = kFdRead | kFdWrite | kFdAccept | kFdClose;  // 0x2B
constexpr uint32_t kFdClientMask = kFdRead | kFdWrite | kFdConnect | kFdClose;

// Winsock code of ConnectError() while a connect has not finished.
constexpr int kConnectPending = 10035;

class SocketEvents;

class Socket {
 public:
  Socket() = default;
  Socket(Socket&& other) noexcept;
  Socket& operator=(Socket&& other) noexcept;
  ~Socket();

  // All return false / -1 on failure; LastSocketError() gives the code.
  // Sockets are non-blocking and close-on-exec; sends never raise SIGPIPE.
  static Socket CreateTcp();
  static Socket CreateUdp();
  bool Valid() const { return fd_.Valid(); }
  int Handle() const { return fd_.Get(); }  // shown in log lines
  bool SetReuseAddress();
  // SO_SNDBUF / SO_RCVBUF (the system may round the size).
  bool SetSendBufferSize(int bytes);
  bool SetReceiveBufferSize(int bytes);
  bool Bind(const SocketAddress& address);
  bool Listen(int backlog);
  // Starts a non-blocking connect: true once it is under way (or done),
  // false when it failed at once. FD_CONNECT reports the outcome later, and
  // ConnectError() then tells it.
  bool Connect(const SocketAddress& address);
  // How the last Connect ended, as a Winsock code: 0 = connected,
  // kConnectPending while under way, else the failure (10061 refused, 10060
  // timed out, ...). Known once its socket-event object has reported
  // FD_CONNECT (whether or not FD_CONNECT is in the mask), or at once when
  // Connect returned false.
  int ConnectError() const { return connectError_; }
  // Accepts one connection as a non-blocking socket; peer is filled.
  Socket Accept(SocketAddress& peer);
  // Bytes sent (possibly fewer than asked), or -1. A send that could not
  // take every byte arms FD_WRITE for this socket, as Windows does.
  long Send(const void* data, size_t length);
  // Bytes received, 0 at end of stream, -1 on failure (also when no data:
  // LastSocketError() is then 10035).
  long Receive(void* buffer, size_t length);
  // Datagrams (UDP).
  long SendTo(const void* data, size_t length, const SocketAddress& to);
  // A datagram socket that talks to one peer only: Send goes there, and the
  // system drops datagrams from any other address or port before they are
  // received. False when it could not be set.
  bool SetDatagramPeer(const SocketAddress& peer);
  long ReceiveFrom(void* buffer, size_t length, SocketAddress& from);
  // Waits until data can be read, at most timeoutMs; false on time-out.
  bool WaitReadable(uint32_t timeoutMs) const;
  // getsockname / getpeername; all zero when unknown.
  SocketAddress LocalAddress() const;
  SocketAddress PeerAddress() const;
  // Bytes handed to the socket that the peer has not acknowledged yet (the
  // kernel's output queue, SIOCOUTQ); -1 when unknown. A peer that reads
  // slowly shows as this number going down between two looks.
  long UnacknowledgedBytes() const;
  // TLS on this connected socket from now on: Send and Receive carry
  // plaintext, and the handshake runs inside them (see platform/Tls.h).
  // Bytes already received stay as received. False when no session could
  // be set up.
  bool StartTls(const TlsContext& context);
  bool IsTls() const { return tls_ != nullptr; }
  bool TlsHandshakeDone() const { return tls_ && tls_->HandshakeDone(); }
  // Protocol and cipher once the handshake is done, else "".
  std::string TlsDescription() const { return tls_ ? tls_->Description() : std::string(); }
  // Why TLS failed on this socket; "" while it has not.
  std::string TlsError() const { return tls_ ? tls_->Error() : std::string(); }
  // Decrypted input is waiting in the session (reported as FD_READ).
  bool HasBufferedInput() const { return tls_ && tls_->HasBufferedInput(); }
  void ShutdownBoth();
  // Ends the output (the peer reads end of stream) while input still arrives.
  void ShutdownSend();
  void Close();  // leaves the socket-event object too

 private:
  friend class SocketEvents;
  explicit Socket(int fd) : fd_(fd) {}
  UniqueFd fd_;
  SocketEvents* events_ = nullptr;
  bool connectStarted_ = false;  // Connect done while in no socket-event object
  bool accepted_ = false;        // came from Accept: a connection from the start
  int connectError_ = 0;
  std::unique_ptr<TlsSession> tls_;
};

// One per server thread: knows its sockets and their event masks. Wait polls
// them all together with other events; Enumerate then returns the events
// found for one socket and clears them.
//
// What is reported, per socket and only when in its mask:
// - FD_ACCEPT while a listening socket has a connection waiting (level).
// - FD_READ while received data is waiting (level: a reader that leaves
//   bytes behind is woken again).
// - FD_CLOSE once, when the peer has closed or reset the connection and no
//   received data is left; while data is left only FD_READ is reported.
// - FD_WRITE once for a connected socket on the first Wait after Add (after
//   accept), once when a Connect succeeds, and after that only when a Send
//   could not take every byte and the socket has become writable again.
// - With TLS on the socket: FD_READ also while decrypted input waits in the
//   session, and whenever the session's last receive waited for room to
//   send (its FD_WRITE); FD_WRITE also when data arrives that the session's
//   last send waited for. A send refused only for want of input arms
//   nothing else.
// - FD_CONNECT once when a Connect ends, successfully or not (see
//   Socket::ConnectError). A connect that fails produces nothing else; a
//   socket that never connected produces nothing at all.
// Sockets are watched through epoll and only for what can be reported, so
// a Wait over any number of idle connections sleeps.
class SocketEvents {
 public:
  SocketEvents();
  SocketEvents(const SocketEvents&) = delete;
  SocketEvents& operator=(const SocketEvents&) = delete;
  ~SocketEvents();  // the sockets still in it stay open and leave it

  // Adds the socket (or changes its mask); a socket is in one object at a
  // time and leaves it when closed, destroyed or Removed.
  bool Add(Socket& socket, uint32_t mask);
  void Remove(Socket& socket);

  struct WaitResult {
    bool sockets = false;  // at least one socket has events
    int event = -1;        // index of a signalled event, -1 when none
    int named = -1;        // index of a signalled named event, -1 when none
    bool TimedOut() const { return !sockets && event < 0 && named < 0; }
  };
  // Waits at most timeoutMs (kInfinite: no limit) until a socket has events
  // or one of the events is signalled (the lowest index is given, and an
  // auto-reset event is reset). Events found are kept per socket until
  // Enumerate.
  WaitResult Wait(std::span<Event* const> events, uint32_t timeoutMs);
  // The same, also ending when one of the named events (signalled by another
  // process) is; that one is drained.
  WaitResult Wait(std::span<Event* const> events, std::span<NamedEvent* const> named, uint32_t timeoutMs);
  uint32_t Enumerate(const Socket& socket);

 private:
  friend class Socket;
  enum class Phase { kIdle, kListening, kConnecting, kConnected, kDatagram, kEnded };
  struct Entry {
    uint32_t mask = 0;
    uint32_t found = 0;
    uint32_t pending = 0;    // reported by the next Wait without asking epoll
    uint32_t watching = 0;   // epoll events registered; 0 = not in epoll
    Phase phase = Phase::kIdle;
    bool writeArmed = false;
    Socket* owner = nullptr;
  };
  void ArmWrite(int fd);
  void Refresh(int fd);  // what the socket is watched for may have changed
  void ConnectStarted(int fd);
  void Listening(int fd);
  void Moved(int fd, Socket* owner);
  void Forget(int fd);
  bool Watch(int fd, Entry& entry);
  bool TakePending();
  uint32_t Examine(int fd, Entry& entry, uint32_t ready);
  static Phase PhaseOf(const Socket& socket);
  static uint32_t Wanted(const Entry& entry);
  UniqueFd epoll_;
  std::unordered_map<int, Entry> entries_;
  std::vector<int> pendingFds_;
};

}  // namespace platform
