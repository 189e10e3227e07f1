// The socket-event object over real loopback connections.
#include <gtest/gtest.h>

#include <ctime>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/Clock.h"
#include "platform/Files.h"
#include "platform/Socket.h"

namespace {

using platform::Event;
using platform::Socket;
using platform::SocketAddress;
using platform::SocketEvents;
using namespace platform;  // kFd... names

constexpr uint32_t kLong = 5000;  // a wait that should end long before this
constexpr uint32_t kQuiet = 200;  // a wait that should run out

std::string Bits(uint32_t bits) {
  std::string text;
  if (bits & kFdRead) text += "READ ";
  if (bits & kFdWrite) text += "WRITE ";
  if (bits & kFdAccept) text += "ACCEPT ";
  if (bits & kFdConnect) text += "CONNECT ";
  if (bits & kFdClose) text += "CLOSE ";
  return text.empty() ? "none" : text;
}

// A listening socket on 127.0.0.1 and an event object the way a server
// thread holds them.
class SocketEventsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    listener_ = Socket::CreateTcp();
    ASSERT_TRUE(listener_.Valid());
    ASSERT_TRUE(listener_.SetReuseAddress());
    ASSERT_TRUE(listener_.Bind(MakeAddress(127, 0, 0, 1)));
    ASSERT_TRUE(listener_.Listen(8));
    address_ = listener_.LocalAddress();
    ASSERT_NE(0, address_.Port());
    ASSERT_TRUE(server_.Add(listener_, kFdServerMask));
  }

  // The events recorded for the socket, waiting until there are some;
  // 0 on time-out.
  uint32_t WaitFor(SocketEvents& events, const Socket& socket, uint32_t timeoutMs = kLong) {
    uint32_t start = TickCount();
    for (;;) {
      if (uint32_t bits = events.Enumerate(socket)) return bits;
      uint32_t elapsed = TickCount() - start;
      if (elapsed >= timeoutMs) return 0;
      events.Wait({}, timeoutMs - elapsed);
    }
  }

  Socket ConnectClient() {
    Socket client = Socket::CreateTcp();
    EXPECT_TRUE(client.Connect(address_));
    return client;
  }

  // Accepts one connection the way the server loop does, and adds it.
  Socket AcceptOne() {
    EXPECT_EQ(uint32_t{kFdAccept}, WaitFor(server_, listener_));
    SocketAddress peer;
    Socket connection = listener_.Accept(peer);
    EXPECT_TRUE(connection.Valid());
    EXPECT_EQ("127.0.0.1", peer.AddressText());
    EXPECT_TRUE(server_.Add(connection, kFdServerMask));
    return connection;
  }

  // Reads from a blocking point of view: waits for data and takes it all.
  static std::string ReadAll(Socket& socket, size_t expected) {
    std::string data;
    char buffer[65536];
    while (data.size() < expected && socket.WaitReadable(kLong)) {
      long n = socket.Receive(buffer, sizeof buffer);
      if (n <= 0) break;
      data.append(buffer, static_cast<size_t>(n));
    }
    return data;
  }

  Socket listener_;
  SocketAddress address_;
  SocketEvents server_;
};

TEST_F(SocketEventsTest, AcceptedConnectionReportsWriteOnceThenSleeps) {
  Socket client = ConnectClient();
  Socket connection = AcceptOne();
  EXPECT_EQ(uint32_t{kFdWrite}, WaitFor(server_, connection));
  EXPECT_EQ(0u, WaitFor(server_, connection, kQuiet));
  EXPECT_EQ(0u, server_.Enumerate(listener_));

  // A send that the socket takes whole does not report FD_WRITE again.
  EXPECT_EQ(5, connection.Send("hello", 5));
  EXPECT_EQ(0u, WaitFor(server_, connection, kQuiet));
  EXPECT_EQ("hello", ReadAll(client, 5));
}

TEST_F(SocketEventsTest, AcceptIsReportedWhileConnectionsWait) {
  Socket first = ConnectClient();
  Socket second = ConnectClient();
  Socket a = AcceptOne();  // one accept per pass, as the server loop does
  Socket b = AcceptOne();
  EXPECT_EQ(0u, WaitFor(server_, listener_, kQuiet));
}

TEST_F(SocketEventsTest, ReadIsLevelTriggeredAndCloseComesAfterTheData) {
  Socket client = ConnectClient();
  Socket connection = AcceptOne();
  const std::string message(10000, 'x');
  ASSERT_EQ(static_cast<long>(message.size()), client.Send(message.data(), message.size()));
  client.Close();

  // The server reads 4000 bytes per pass, as the SMTP loop does.
  size_t received = 0;
  int closes = 0;
  for (int pass = 0; pass < 50 && closes == 0; ++pass) {
    uint32_t bits = WaitFor(server_, connection) & ~kFdWrite;
    SCOPED_TRACE(Bits(bits));
    ASSERT_NE(0u, bits) << "woken no more after " << received << " bytes";
    if (bits & kFdClose) {
      EXPECT_EQ(message.size(), received) << "FD_CLOSE while data was still waiting";
      EXPECT_FALSE(bits & kFdRead);
      ++closes;
      continue;
    }
    ASSERT_EQ(uint32_t{kFdRead}, bits);
    char buffer[4000];
    long n = connection.Receive(buffer, sizeof buffer);
    ASSERT_GT(n, 0);
    received += static_cast<size_t>(n);
  }
  EXPECT_EQ(1, closes);
  EXPECT_EQ(0u, WaitFor(server_, connection, kQuiet));  // reported once
  char byte;
  EXPECT_EQ(0, connection.Receive(&byte, 1));  // end of stream
}

TEST_F(SocketEventsTest, ReceiveWithoutDataIsWouldBlock) {
  Socket client = ConnectClient();
  Socket connection = AcceptOne();
  char buffer[16];
  EXPECT_EQ(-1, connection.Receive(buffer, sizeof buffer));
  EXPECT_EQ(10035, LastSocketError());
}

TEST_F(SocketEventsTest, WriteIsReportedAgainOnlyAfterASendThatCouldNotFinish) {
  Socket client = ConnectClient();
  client.SetReceiveBufferSize(4096);
  Socket connection = AcceptOne();
  connection.SetSendBufferSize(4096);
  ASSERT_EQ(uint32_t{kFdWrite}, WaitFor(server_, connection));

  // Fill the connection until a send cannot take every byte. While the
  // queue still moves into the peer's window the socket may become writable
  // again (and say so); once both buffers are full it stays silent.
  const std::string chunk(65536, 'y');
  size_t sent = 0;
  uint32_t afterFull = kFdWrite;
  for (int round = 0; round < 20 && afterFull != 0; ++round) {
    for (;;) {
      long n = connection.Send(chunk.data(), chunk.size());
      if (n > 0) sent += static_cast<size_t>(n);
      if (n < 0) {
        ASSERT_EQ(10035, LastSocketError());
        break;
      }
    }
    afterFull = WaitFor(server_, connection, kQuiet);
    EXPECT_TRUE(afterFull == 0 || afterFull == kFdWrite) << Bits(afterFull);
  }
  ASSERT_EQ(0u, afterFull) << "FD_WRITE kept coming while nobody read";

  EXPECT_EQ(sent, ReadAll(client, sent).size());
  EXPECT_EQ(uint32_t{kFdWrite}, WaitFor(server_, connection));
  EXPECT_EQ(0u, WaitFor(server_, connection, kQuiet));
}

TEST_F(SocketEventsTest, WaitSleepsUntilTheTimeOutWhenNothingHappens) {
  std::vector<Socket> clients, connections;
  for (int i = 0; i < 20; ++i) {
    clients.push_back(ConnectClient());
    connections.push_back(AcceptOne());
  }
  for (Socket& c : connections) EXPECT_EQ(uint32_t{kFdWrite}, WaitFor(server_, c));

  std::clock_t cpuBefore = std::clock();
  uint32_t start = TickCount();
  SocketEvents::WaitResult result = server_.Wait({}, 300);
  uint32_t elapsed = TickCount() - start;
  double cpuMs = 1000.0 * static_cast<double>(std::clock() - cpuBefore) / CLOCKS_PER_SEC;
  EXPECT_TRUE(result.TimedOut());
  EXPECT_GE(elapsed, 300u);
  EXPECT_LT(cpuMs, 100.0) << "the wait spun instead of sleeping";
}

TEST_F(SocketEventsTest, EventsEndTheWaitAndAutoResetOnesAreConsumed) {
  Event stop(true), wake(false);
  Event* events[] = {&stop, &wake};
  wake.Set();
  SocketEvents::WaitResult result = server_.Wait(events, kLong);
  EXPECT_EQ(1, result.event);
  EXPECT_FALSE(result.sockets);
  EXPECT_FALSE(wake.IsSet());
  EXPECT_TRUE(server_.Wait(events, 50).TimedOut());

  stop.Set();
  wake.Set();
  EXPECT_EQ(0, server_.Wait(events, kLong).event);
  EXPECT_TRUE(stop.IsSet());
  EXPECT_TRUE(wake.IsSet());  // not the one reported, so not consumed

  // A socket event and a signalled event in one wait: both are told.
  stop.Reset();
  wake.Reset();
  Socket client = ConnectClient();
  platform::SleepMs(50);
  wake.Set();
  result = server_.Wait(events, kLong);
  EXPECT_EQ(1, result.event);
  EXPECT_TRUE(result.sockets);
  EXPECT_EQ(uint32_t{kFdAccept}, server_.Enumerate(listener_));
}

// A wait's events are watched only while it lasts: an event set by another
// thread during the wait ends it, an event replaced by a new one on the same
// descriptor number is watched anew, and a descriptor the kernel's watch
// refuses (a regular file, always readable) is still looked at.
TEST_F(SocketEventsTest, EachWaitWatchesTheEventsItIsGiven) {
  {
    Event wake(false);
    Event* events[] = {&wake};
    std::thread setter([&] {
      platform::SleepMs(50);
      wake.Set();
    });
    uint32_t start = TickCount();
    EXPECT_EQ(0, server_.Wait(events, kLong).event);
    EXPECT_LT(TickCount() - start, kLong);
    setter.join();
  }
  {
    Event replacement(false);
    Event* events[] = {&replacement};
    EXPECT_TRUE(server_.Wait(events, 50).TimedOut());
    replacement.Set();
    EXPECT_EQ(0, server_.Wait(events, kLong).event);
  }
  auto file = platform::TempFile::Create("kest-wait");
  ASSERT_TRUE(file);
  Event fileEvent = Event::WhileReadable(file->Handle().Fd());
  Event quiet(false);
  Event* events[] = {&quiet, &fileEvent};
  uint32_t start = TickCount();
  EXPECT_EQ(1, server_.Wait(events, kLong).event);
  EXPECT_LT(TickCount() - start, kLong);
}

TEST_F(SocketEventsTest, ClosedAndMovedSocketsKeepTheSetSound) {
  Socket client = ConnectClient();
  Socket connection = AcceptOne();
  EXPECT_EQ(uint32_t{kFdWrite}, WaitFor(server_, connection));

  // Moving keeps the registration: data is reported for the new owner.
  std::vector<Socket> owners;
  owners.push_back(std::move(connection));
  owners.reserve(100);  // and again, as the vector grows
  ASSERT_EQ(1, client.Send("a", 1));
  EXPECT_EQ(uint32_t{kFdRead}, WaitFor(server_, owners[0]));
  char byte;
  EXPECT_EQ(1, owners[0].Receive(&byte, 1));

  // Closing leaves the set: a new connection that gets the same descriptor
  // number starts afresh, and nothing of the old one is reported.
  int oldHandle = owners[0].Handle();
  ASSERT_EQ(1, client.Send("b", 1));
  Socket second = ConnectClient();
  platform::SleepMs(50);
  owners[0].Close();
  EXPECT_EQ(0u, server_.Enumerate(owners[0]));
  Socket reused = AcceptOne();
  EXPECT_EQ(oldHandle, reused.Handle());
  EXPECT_EQ(uint32_t{kFdWrite}, WaitFor(server_, reused));
  EXPECT_EQ(0u, WaitFor(server_, reused, kQuiet));
}

TEST_F(SocketEventsTest, SocketsOutliveTheirEventObject) {
  Socket client = ConnectClient();
  std::optional<SocketEvents> events(std::in_place);
  Socket connection = Socket::CreateTcp();
  ASSERT_TRUE(events->Add(connection, kFdClientMask));
  events.reset();  // the order of a server thread's shutdown
  connection.Close();
  EXPECT_FALSE(connection.Valid());
}

class ConnectTest : public SocketEventsTest, public ::testing::WithParamInterface<bool> {
 protected:
  // Connect before or after Add, per parameter.
  Socket StartConnect(SocketEvents& events, const SocketAddress& to, uint32_t mask) {
    Socket socket = Socket::CreateTcp();
    if (GetParam()) {
      EXPECT_TRUE(events.Add(socket, mask));
    }
    socket.Connect(to);
    if (!GetParam()) {
      EXPECT_TRUE(events.Add(socket, mask));
    }
    return socket;
  }

  // A loopback port with nobody listening.
  static SocketAddress ClosedPort() {
    Socket probe = Socket::CreateTcp();
    probe.Bind(MakeAddress(127, 0, 0, 1));
    return probe.LocalAddress();  // closed when probe goes away
  }
};

TEST_P(ConnectTest, SuccessReportsConnectAndWrite) {
  SocketEvents client;
  Socket socket = StartConnect(client, address_, kFdClientMask);
  EXPECT_EQ(kFdConnect | kFdWrite, WaitFor(client, socket));
  EXPECT_EQ(0, socket.ConnectError());
  EXPECT_EQ(0u, WaitFor(client, socket, kQuiet));

  Socket connection = AcceptOne();
  ASSERT_EQ(7, connection.Send("220 hi\n", 7));
  EXPECT_EQ(uint32_t{kFdRead}, WaitFor(client, socket));
}

TEST_P(ConnectTest, RefusedReportsConnectWithTheErrorAndNothingElse) {
  SocketEvents client;
  Socket socket = StartConnect(client, ClosedPort(), kFdClientMask);
  EXPECT_EQ(uint32_t{kFdConnect}, WaitFor(client, socket));
  EXPECT_EQ(10061, socket.ConnectError());
  EXPECT_EQ(0u, WaitFor(client, socket, kQuiet));
}

TEST_P(ConnectTest, RefusedWithoutConnectInTheMaskReportsNothing) {
  SocketEvents client;
  Socket socket = StartConnect(client, ClosedPort(), kFdRead | kFdWrite | kFdClose);
  EXPECT_TRUE(client.Wait({}, kQuiet).TimedOut());
  EXPECT_EQ(0u, client.Enumerate(socket));
  EXPECT_EQ(10061, socket.ConnectError());
}

INSTANTIATE_TEST_SUITE_P(AddFirstOrConnectFirst, ConnectTest, ::testing::Bool());

TEST(SocketEvents, AnUnconnectedSocketReportsNothing) {
  SocketEvents events;
  Socket socket = Socket::CreateTcp();
  ASSERT_TRUE(events.Add(socket, kFdServerMask | kFdConnect));
  EXPECT_TRUE(events.Wait({}, kQuiet).TimedOut());
  EXPECT_EQ(0u, events.Enumerate(socket));
}

TEST(Socket, DatagramsOverLoopback) {
  Socket receiver = Socket::CreateUdp();
  ASSERT_TRUE(receiver.Bind(MakeAddress(127, 0, 0, 1)));
  SocketEvents events;
  ASSERT_TRUE(events.Add(receiver, kFdRead));
  Socket sender = Socket::CreateUdp();
  EXPECT_FALSE(receiver.WaitReadable(50));
  ASSERT_EQ(3, sender.SendTo("abc", 3, receiver.LocalAddress()));

  EXPECT_TRUE(receiver.WaitReadable(kLong));
  EXPECT_FALSE(events.Wait({}, kLong).TimedOut());
  EXPECT_EQ(uint32_t{kFdRead}, events.Enumerate(receiver));
  char buffer[16];
  SocketAddress from;
  EXPECT_EQ(3, receiver.ReceiveFrom(buffer, sizeof buffer, from));
  EXPECT_EQ("127.0.0.1", from.AddressText());
  EXPECT_EQ(sender.LocalAddress().Port(), from.Port());
  EXPECT_EQ(-1, receiver.ReceiveFrom(buffer, sizeof buffer, from));
  EXPECT_EQ(10035, LastSocketError());
  EXPECT_TRUE(events.Wait({}, 50).TimedOut());
}

TEST(Socket, BindingATakenAddressFailsWithAddressInUse) {
  Socket first = Socket::CreateTcp();
  ASSERT_TRUE(first.Bind(MakeAddress(127, 0, 0, 1)));
  ASSERT_TRUE(first.Listen(3));
  Socket second = Socket::CreateTcp();
  EXPECT_FALSE(second.Bind(first.LocalAddress()));
  EXPECT_EQ(10048, LastSocketError());
}

}  // namespace
