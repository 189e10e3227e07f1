// A connection's pending output: buffers handed over by the protocol code and
// sent as far as the socket takes them, in order, never blocking. Small
// buffers queued one after another (the lines of a multi-line reply) join
// into one, so they leave in one send: one TCP segment, one TLS record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string_view>

#include "platform/Socket.h"

namespace core {

struct SendNode {
  std::unique_ptr<uint8_t[]> data;
  uint32_t length = 0;
  uint32_t sent = 0;
  // A send was tried: the bytes are fixed now (a TLS write refused for want
  // of room must be repeated with the same bytes).
  bool attempted = false;
};

// Buffers join while together they stay within one TLS record's payload.
inline constexpr size_t kJoinedSendBytes = 16384;

struct SendQueue {
  std::deque<SendNode> nodes;
  bool Empty() const { return nodes.empty(); }
};

void QueueSendText(SendQueue& queue, std::string_view text);
void QueueSendBytes(SendQueue& queue, const void* bytes, size_t length);
// Takes over the buffer without copying.
void QueueSendOwned(SendQueue& queue, std::unique_ptr<uint8_t[]> buffer, size_t length);
// Sends as much as the socket takes; returns the bytes handed to it. A failed
// send leaves the node in place and counts 0.
size_t FlushSendQueue(platform::Socket& socket, SendQueue& queue);
void FreeSendQueue(SendQueue& queue);

// The same for any connection record with `socket` and `sendQueue` members.
template <typename Connection>
size_t FlushSendQueue(Connection& c) {
  return FlushSendQueue(c.socket, c.sendQueue);
}

}  // namespace core
