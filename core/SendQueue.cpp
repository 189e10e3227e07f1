/*
 * Queues a connection's output and sends it front to back. A new buffer merges into the last node
 * while that node was never offered to the socket and the sum fits kJoinedSendBytes. A partly sent
 * node stays at the head until the socket takes the rest.
 */
#include "core/SendQueue.h"

#include <cstring>

namespace core {

void QueueSendText(SendQueue& queue, std::string_view text) {
  QueueSendBytes(queue, text.data(), text.size());
}

void QueueSendBytes(SendQueue& queue, const void* bytes, size_t length) {
  if (!queue.nodes.empty()) {
    SendNode& last = queue.nodes.back();
    // Once a send was attempted, the node's bytes must stay fixed, so new bytes start a node of
    // their own. Example: 100 queued plus 200 new gives one 300-byte node.
    if (!last.attempted && last.length + length <= kJoinedSendBytes) {
      std::unique_ptr<uint8_t[]> joined(new uint8_t[last.length + length]);
      std::memcpy(joined.get(), last.data.get(), last.length);
      if (length) std::memcpy(joined.get() + last.length, bytes, length);
      last.data = std::move(joined);
      last.length += static_cast<uint32_t>(length);
      return;
    }
  }
  // Not zero-filled: every byte is copied over at once.
  std::unique_ptr<uint8_t[]> buffer(new uint8_t[length ? length : 1]);
  if (length) std::memcpy(buffer.get(), bytes, length);
  QueueSendOwned(queue, std::move(buffer), length);
}

void QueueSendOwned(SendQueue& queue, std::unique_ptr<uint8_t[]> buffer, size_t length) {
  queue.nodes.push_back(SendNode{std::move(buffer), static_cast<uint32_t>(length), 0});
}

size_t FlushSendQueue(platform::Socket& socket, SendQueue& queue) {
  size_t total = 0;
  while (!queue.nodes.empty()) {
    SendNode& node = queue.nodes.front();
    uint32_t pending = node.length - node.sent;
    long sent = 0;
    if (pending > 0) {
      node.attempted = true;
      sent = socket.Send(node.data.get() + node.sent, pending);
      if (sent < 0) sent = 0;
      node.sent += static_cast<uint32_t>(sent);
      total += static_cast<size_t>(sent);
    }
    // A zero-length node has nothing pending and is dropped here without a send.
    if (pending > 0 && node.sent < node.length) break;  // the socket is full
    queue.nodes.pop_front();
  }
  return total;
}

void FreeSendQueue(SendQueue& queue) { queue.nodes.clear(); }

}  // namespace core
