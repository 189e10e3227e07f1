// Non-blocking TCP sockets, and the per-server socket-event object that
// reports FD_READ / FD_WRITE / FD_ACCEPT / FD_CONNECT / FD_CLOSE per socket.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <unordered_map>

#include "platform/Event.h"
#include "platform/Net.h"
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

class SocketEvents;

class Socket {
 public:
  Socket() = default;
  Socket(Socket&& other) noexcept;
  Socket& operator=(Socket&& other) noexcept;
  ~Socket();

  // All return false / -1 on failure; LastSocketError() gives the code.
  static Socket CreateTcp();
  bool Valid() const { return fd_.Valid(); }
  int Handle() const { return fd_.Get(); }  // shown in log lines
  bool SetReuseAddress();
  bool Bind(const SocketAddress& address);
  bool Listen(int backlog);
  // Starts a non-blocking connect; FD_CONNECT reports the outcome.
  bool Connect(const SocketAddress& address);
  // Accepts one connection as a non-blocking socket; peer is filled.
  Socket Accept(SocketAddress& peer);
  // Bytes sent (possibly fewer than asked), or -1. A send that could not
  // take every byte arms FD_WRITE for this socket, as Windows does.
  long Send(const void* data, size_t length);
  // Bytes received, 0 at end of stream, -1 on failure (also when no data).
  long Receive(void* buffer, size_t length);
  void ShutdownBoth();
  void Close();  // leaves the socket-event object too

 private:
  friend class SocketEvents;
  explicit Socket(int fd) : fd_(fd) {}
  UniqueFd fd_;
  SocketEvents* events_ = nullptr;
};

// One per server thread: knows its sockets and their event masks. Wait polls
// them all together with other events; Enumerate then returns the events
// found for one socket and clears them.
class SocketEvents {
 public:
  SocketEvents();
  SocketEvents(const SocketEvents&) = delete;
  SocketEvents& operator=(const SocketEvents&) = delete;
  ~SocketEvents();

  bool Add(Socket& socket, uint32_t mask);
  void Remove(Socket& socket);

  struct WaitResult {
    bool sockets = false;  // at least one socket has events
    int event = -1;        // index of a signalled event, -1 when none
    bool TimedOut() const { return !sockets && event < 0; }
  };
  WaitResult Wait(std::span<Event* const> events, uint32_t timeoutMs);
  uint32_t Enumerate(const Socket& socket);

 private:
  friend class Socket;
  void ArmWrite(int fd);
  void Forget(int fd);
  struct Entry {
    uint32_t mask = 0;
    uint32_t found = 0;
    bool writeArmed = false;
    bool connecting = false;
    bool listening = false;
  };
  UniqueFd epoll_;
  std::unordered_map<int, Entry> entries_;
};

}  // namespace platform
