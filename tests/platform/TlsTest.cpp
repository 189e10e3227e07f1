// TLS sessions on platform sockets, driven only by the socket-event object
// as the servers drive them: the handshake inside sends and receives, bulk
// data in records larger than one read, a read pause in the middle, and a
// peer that sends no TLS at all.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "platform/Clock.h"
#include "platform/Socket.h"
#include "platform/Tls.h"

namespace {

using namespace platform;

// WaitFor gives up once kLong milliseconds of TickCount time have passed, and each Wait inside it
// may block that long too; kDeadlineMs bounds the whole bulk transfer loop.
constexpr uint32_t kLong = 5000;
constexpr uint32_t kDeadlineMs = 20000;

// Each test starts with a fresh temporary directory holding a self-signed certificate, a server
// and a client context, and a connected loopback pair: server_ is the accepted end on
// serverEvents_, client_ the connecting end on clientEvents_.
class TlsSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the six X characters in place, so the pattern must be a writable array.
    char pattern[] = "/tmp/kest-tls-test-XXXXXX";
    ASSERT_NE(nullptr, ::mkdtemp(pattern));
    dir_ = pattern;
    std::string error;
    ASSERT_TRUE(WriteSelfSignedCertificate("test.host", dir_ + "/cert.pem", dir_ + "/key.pem", error)) << error;
    serverContext_ = TlsContext::ForServer(dir_ + "/cert.pem", dir_ + "/key.pem", error);
    ASSERT_TRUE(serverContext_) << error;
    clientContext_ = TlsContext::ForClient(error);
    ASSERT_TRUE(clientContext_) << error;

    listener_ = Socket::CreateTcp();
    ASSERT_TRUE(listener_.Bind(MakeAddress(127, 0, 0, 1)));
    ASSERT_TRUE(listener_.Listen(4));
    ASSERT_TRUE(serverEvents_.Add(listener_, kFdServerMask));
    client_ = Socket::CreateTcp();
    // The client is registered before Connect so that the finished connect is reported as
    // kFdConnect, which SetUp checks last.
    ASSERT_TRUE(clientEvents_.Add(client_, kFdClientMask));
    ASSERT_TRUE(client_.Connect(listener_.LocalAddress()));
    ASSERT_EQ(uint32_t{kFdAccept}, WaitFor(serverEvents_, listener_));
    SocketAddress peer;
    server_ = listener_.Accept(peer);
    ASSERT_TRUE(serverEvents_.Add(server_, kFdServerMask));
    ASSERT_TRUE(WaitFor(clientEvents_, client_) & kFdConnect);
  }

  void TearDown() override { std::system(("rm -rf " + dir_).c_str()); }

  // Enumerate is asked before each Wait, so bits already pending return at once instead of after a
  // sleep; the unsigned difference keeps the elapsed time right when TickCount wraps.
  static uint32_t WaitFor(SocketEvents& events, const Socket& socket) {
    uint32_t start = TickCount();
    for (;;) {
      if (uint32_t bits = events.Enumerate(socket)) return bits;
      if (TickCount() - start >= kLong) return 0;
      events.Wait({}, kLong);
    }
  }

  std::string dir_;
  std::unique_ptr<TlsContext> serverContext_, clientContext_;
  Socket listener_, server_, client_;
  SocketEvents serverEvents_, clientEvents_;
};

TEST_F(TlsSocketTest, BulkDataArrivesWholeThroughHandshakeAndReadPause) {
  ASSERT_TRUE(server_.StartTls(*serverContext_));
  ASSERT_TRUE(client_.StartTls(*clientContext_));
  std::string payload;
  for (int i = 0; payload.size() < (1u << 20); ++i) payload += std::to_string(i) + " abcdefghijklmnopqrstuvwxyz\r\n";
  // Whole records to the end: the last one is read in pieces after the
  // socket has nothing left, from the session alone.
  payload.resize(1u << 20);
  // sendMore stops at the first Send that returns zero or less and runs again on later read or
  // write events; sent marks where it resumes.
  size_t sent = 0;
  std::string received;
  char buffer[4096];  // smaller than a TLS record: the rest waits in the session
  auto sendMore = [&] {
    while (sent < payload.size()) {
      long n = server_.Send(payload.data() + sent, payload.size() - sent);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
  };
  sendMore();                                  // waits for the handshake
  EXPECT_EQ(-1, client_.Receive(buffer, sizeof buffer));  // sends the ClientHello
  bool paused = false, pausedOnce = false;
  uint32_t resumeAt = 0, start = TickCount();
  while (received.size() < payload.size() && TickCount() - start < kDeadlineMs) {
    serverEvents_.Wait({}, 5);
    uint32_t bits = serverEvents_.Enumerate(server_);
    // The server reads only so that its side of the handshake can progress; whatever this returns
    // is not kept.
    if (bits & kFdRead) server_.Receive(buffer, sizeof buffer);  // handshake input
    if (bits & (kFdRead | kFdWrite)) sendMore();
    clientEvents_.Wait({}, 5);
    bits = clientEvents_.Enumerate(client_);
    if (!paused && (bits & kFdRead)) {
      long n = client_.Receive(buffer, sizeof buffer);
      if (n > 0) received.append(buffer, static_cast<size_t>(n));
    }
    // With the 1 MiB payload the pause starts once more than 524288 bytes have arrived and lasts
    // 200 ms; re-adding client_ with a mask without kFdRead stops read reports.
    if (!pausedOnce && received.size() > payload.size() / 2) {
      paused = pausedOnce = true;
      resumeAt = TickCount() + 200;
      clientEvents_.Add(client_, kFdClientMask & ~kFdRead);
    }
    // The signed cast keeps the comparison right across a TickCount wrap: it is non-negative once
    // resumeAt has passed.
    if (paused && static_cast<int32_t>(TickCount() - resumeAt) >= 0) {
      paused = false;
      clientEvents_.Add(client_, kFdClientMask);
    }
  }
  EXPECT_TRUE(pausedOnce);
  ASSERT_EQ(payload.size(), received.size());
  EXPECT_TRUE(received == payload);
  EXPECT_TRUE(client_.TlsHandshakeDone());
  // rfind at position 0 returns 0 only when the description starts with the text.
  EXPECT_EQ(0u, server_.TlsDescription().rfind("TLSv1.3 ", 0)) << server_.TlsDescription();
}

TEST_F(TlsSocketTest, PlainTextIntoATlsServerFailsTheSessionWithAReason) {
  ASSERT_TRUE(server_.StartTls(*serverContext_));
  // A plain command line padded with 600 repeated bytes; the server's session is expected to
  // reject it at its first Receive.
  std::string garbage = "EHLO not-tls\r\n" + std::string(600, '\x16');
  ASSERT_EQ(static_cast<long>(garbage.size()), client_.Send(garbage.data(), garbage.size()));
  ASSERT_TRUE(WaitFor(serverEvents_, server_) & kFdRead);
  char buffer[256];
  EXPECT_EQ(-1, server_.Receive(buffer, sizeof buffer));
  // The failure must be a real error, not the would-block case that a pending handshake gives.
  EXPECT_NE(kWouldBlock, LastSocketError());
  EXPECT_FALSE(server_.TlsError().empty());
  EXPECT_FALSE(server_.TlsHandshakeDone());
  EXPECT_EQ(-1, server_.Receive(buffer, sizeof buffer));  // stays failed
}

TEST(TlsContextTest, UnreadableFilesAreClearErrors) {
  std::string error;
  EXPECT_EQ(nullptr, TlsContext::ForServer("/nonexistent/cert.pem", "/nonexistent/key.pem", error));
  EXPECT_NE(std::string::npos, error.find("cannot read the certificate file /nonexistent/cert.pem")) << error;
}

}  // namespace
