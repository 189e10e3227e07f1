#include <gtest/gtest.h>

#include <thread>

#include "core/SendQueue.h"
#include "platform/Socket.h"

namespace {

// A connected loopback pair: the sender is non-blocking, the peer reads only
// when told to.
struct Pair {
  platform::Socket listener, sender, peer;
  Pair() {
    listener = platform::Socket::CreateTcp();
    platform::SocketAddress a = platform::MakeAddress(127, 0, 0, 1, 0);
    EXPECT_TRUE(listener.Bind(a));
    EXPECT_TRUE(listener.Listen(4));
    sender = platform::Socket::CreateTcp();
    platform::SocketAddress bound = LocalAddress();
    sender.Connect(bound);
    for (int i = 0; i < 200 && !peer.Valid(); ++i) {
      platform::SocketAddress who;
      peer = listener.Accept(who);
      if (!peer.Valid()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(peer.Valid());
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // connect completes
  }
  platform::SocketAddress LocalAddress();
  std::string Drain() {
    std::string got;
    char buffer[65536];
    for (int idle = 0; idle < 20;) {
      long n = peer.Receive(buffer, sizeof buffer);
      if (n > 0) {
        got.append(buffer, static_cast<size_t>(n));
        idle = 0;
      } else {
        ++idle;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
    return got;
  }
};

platform::SocketAddress Pair::LocalAddress() { return listener.LocalAddress(); }

TEST(SendQueue, FlushStopsWhenThePeerStopsReadingAndResumesInOrder) {
  Pair p;
  std::string big(8 << 20, 'x');
  for (size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>('a' + (i / 4096) % 26);
  core::SendQueue q;
  core::QueueSendText(q, "HEAD");
  core::QueueSendBytes(q, big.data(), big.size());
  core::QueueSendBytes(q, "", 0);
  core::QueueSendText(q, "TAIL");

  size_t first = core::FlushSendQueue(p.sender, q);
  EXPECT_GT(first, 0u);
  EXPECT_LT(first, big.size() + 8);  // the socket buffers cannot take 8 MB
  EXPECT_FALSE(q.Empty());

  std::string received;
  size_t total = first;
  for (int rounds = 0; rounds < 2000 && !q.Empty(); ++rounds) {
    received += p.Drain();
    total += core::FlushSendQueue(p.sender, q);
  }
  received += p.Drain();
  EXPECT_TRUE(q.Empty());
  EXPECT_EQ(total, big.size() + 8);
  EXPECT_EQ(received, "HEAD" + big + "TAIL");
}

TEST(SendQueue, EmptyNodeIsDroppedWithoutSending) {
  Pair p;
  core::SendQueue q;
  core::QueueSendBytes(q, "", 0);
  EXPECT_EQ(core::FlushSendQueue(p.sender, q), 0u);
  EXPECT_TRUE(q.Empty());
}

// The lines of a multi-line reply leave in one send (one TLS record), but
// bytes a send was tried with stay as they were: a TLS write refused for
// want of room must be repeated with the same bytes.
TEST(SendQueue, SmallBuffersJoinUntilASendIsTried) {
  platform::Socket closed;  // never connected: every send is refused
  core::SendQueue q;
  core::QueueSendText(q, "250-one\r\n");
  core::QueueSendText(q, "250 two\r\n");
  ASSERT_EQ(q.nodes.size(), 1u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(q.nodes[0].data.get()), q.nodes[0].length),
            "250-one\r\n250 two\r\n");
  core::FlushSendQueue(closed, q);
  core::QueueSendText(q, "next\r\n");
  EXPECT_EQ(q.nodes.size(), 2u);
  core::QueueSendText(q, std::string(core::kJoinedSendBytes, 'x'));  // past one record
  EXPECT_EQ(q.nodes.size(), 3u);
}

TEST(SendQueue, FailedSendKeepsTheNode) {
  platform::Socket closed;  // never connected
  core::SendQueue q;
  core::QueueSendText(q, "data");
  EXPECT_EQ(core::FlushSendQueue(closed, q), 0u);
  EXPECT_EQ(q.nodes.size(), 1u);
  core::FreeSendQueue(q);
  EXPECT_TRUE(q.Empty());
}

}  // namespace
