// The listening-server loop with a small echo handler on loopback: the input
// bound, the peer that never reads, quiet and stuck connections, running out
// of descriptors, and the respawn after a failure.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "core/ServerLoop.h"
#include "platform/Files.h"

namespace {

using namespace std::chrono_literals;

struct EchoConnection : core::ConnectionBase {};

// Answers every line "ok <line>"; a line "fail" throws out of the loop, a
// line "flood N" queues N KiB of output at once, a line "quiet" gets no
// answer, a line "later N" is answered "done" N ms later (Defer).
class EchoHandler {
 public:
  using Connection = EchoConnection;
  std::unique_ptr<Connection> NewConnection() { return std::make_unique<Connection>(); }
  std::string Greeting() { return "hello\r\n"; }
  std::string LogPrefix(const Connection& c) { return "ECHO [" + c.peerIPText + "] "; }
  void ProcessInput(Connection& c) {
    while (!c.deferred) {
      auto line = c.input.TakeLine();
      if (!line) break;
      ++lines;
      if (line->command == "fail") throw std::runtime_error("asked to fail");
      if (line->command == "quiet") continue;
      if (line->command == "later") {
        c.Defer(std::stoul(line->argument), [&c] { core::QueueSendText(c.sendQueue, "done\r\n"); });
        continue;
      }
      if (line->command == "flood") {
        core::QueueSendText(c.sendQueue, std::string(std::stoul(line->argument) * 1024, 'f'));
      } else {
        core::QueueSendText(c.sendQueue, "ok " + line->command + "\r\n");
      }
      core::FlushSendQueue(c);
    }
  }
  bool HoldsInput(const Connection&) { return false; }
  void Free(Connection& c) {
    c.socket.Close();
    c.removed = true;
  }
  std::atomic<int> lines{0};
};

// A hook the loop would never call does not compile: listed under a
// misspelt name, listed with another shape, or there but not listed.
struct TickListed : EchoHandler {
  static constexpr unsigned kHooks = core::kTickHook;
  void Tick(core::ConnectionList<TickListed>&, uint32_t) {}
};
struct TickMisspelt : EchoHandler {
  static constexpr unsigned kHooks = core::kTickHook;
  void Tik(core::ConnectionList<TickMisspelt>&, uint32_t) {}
};
struct TickWithoutNow : EchoHandler {
  static constexpr unsigned kHooks = core::kTickHook;
  void Tick(core::ConnectionList<TickWithoutNow>&) {}
};
struct BusyNotListed : EchoHandler {
  bool Busy(const Connection&) { return false; }
};
struct BusyOnAMutableConnection : EchoHandler {
  static constexpr unsigned kHooks = core::kBusyHook;
  bool Busy(Connection&) { return false; }
};
struct NextDueInSeconds : EchoHandler {
  static constexpr unsigned kHooks = core::kNextDueMsHook;
  double NextDueMs(const core::ConnectionList<NextDueInSeconds>&, uint32_t) { return 0; }
};
struct NoFree {
  using Connection = EchoConnection;
  std::unique_ptr<Connection> NewConnection();
  std::string Greeting();
  std::string LogPrefix(const Connection&);
  void ProcessInput(Connection&);
  bool HoldsInput(const Connection&);
  void Release(Connection&);
};
static_assert(core::ServerHandler<EchoHandler>);
static_assert(core::ServerHandler<TickListed>);
static_assert(!core::ServerHandler<TickMisspelt>);
static_assert(!core::ServerHandler<TickWithoutNow>);
static_assert(!core::ServerHandler<BusyNotListed>);
static_assert(!core::ServerHandler<BusyOnAMutableConnection>);
static_assert(!core::ServerHandler<NextDueInSeconds>);
static_assert(!core::ServerHandler<NoFree>);

TEST(LineInput, SplitsOnCrLfOnlyAndLowerCasesTheWord) {
  core::LineInput input;
  input.Append("HeLo Some.Host\r\nNOOP\nstill\r\n\r\npartial");
  auto line = input.TakeLine();
  ASSERT_TRUE(line);
  EXPECT_EQ(line->command, "helo");
  EXPECT_EQ(line->argument, "Some.Host");
  line = input.TakeLine();
  ASSERT_TRUE(line);
  EXPECT_EQ(line->command, "noop\nstill");
  EXPECT_EQ(line->argument, "");
  line = input.TakeLine();
  ASSERT_TRUE(line);
  EXPECT_EQ(line->command, "");
  EXPECT_FALSE(input.TakeLine());
  EXPECT_EQ(input.TakeAll(), "partial");
}

// The bound is on the line, wherever TCP cut the stream: a line of exactly
// the limit is taken, one byte more is not, and held bytes that can no
// longer end a line within it are over the bound.
TEST(LineInput, BoundIsTheLineLength) {
  struct Case {
    std::string held;
    bool taken;
    bool overBound;
  } cases[] = {
      {std::string(10, 'x') + "\r\n", true, false},
      {std::string(11, 'x') + "\r\n", false, true},
      {std::string(12, 'x'), false, false},  // may still end as CR LF
      {std::string(13, 'x'), false, true},
      {"NOOP\r\nNOOP\r\nNOOP\r\n", true, false},  // short lines never count together
  };
  for (const Case& k : cases) {
    core::LineInput input;
    input.SetBound(10);
    input.Append(k.held);
    EXPECT_EQ(input.OverBound(), k.overBound) << k.held;
    EXPECT_EQ(input.TakeLine().has_value(), k.taken) << k.held;
  }
}

core::Checkpoint checkpointName;

class ServerLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    core::StopEvent().Reset();
    dir_ = platform::TempDirectory() + "kest-loop-" + std::to_string(getpid()) + "/";
    platform::MakeDirectory(dir_);
    ASSERT_TRUE(core::OpenLog(dir_));
    port_ = FreePort();
    list_.Add(platform::MakeAddress(127, 0, 0, 1, port_));
  }
  void TearDown() override {
    core::StopEvent().Set();
    if (thread_.joinable()) thread_.join();
    core::CloseLog();
    std::system(("rm -rf " + dir_).c_str());
  }

  static uint16_t FreePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t length = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
    ::close(fd);
    return ntohs(a.sin_port);
  }

  core::ServerVariant Variant() {
    return core::ServerVariant{.name = "ECHO",
                               .listen = {.list = &list_},
                               .timing = {.waitMs = 100,
                                          .connectionsFirst = onePerPass_,
                                          .endPassAfterIO = onePerPass_,
                                          .firstIdleCheckMs = 200,
                                          .idleCheckPeriodMs = 200,
                                          .idleLimitMs = idleLimitMs_},
                               .input = {.bound = 100},
                               .texts = {.lineTooLongReply = "too long\r\n",
                                         .lineTooLongLog = "Line too long",
                                         .idleLog = "Idle",
                                         .connectedLog = "Connected via ",
                                         .errorAccepting = "ECHO Error accepting on ",
                                         .attached = "ECHO attached to ",
                                         .respawn = "Respawning"},
                               .recovery = {.checkpoint = &checkpointName},
                               .peers = peers_};
  }

  void StartLoop() {
    thread_ = std::thread([this] { core::ServerLoop<EchoHandler>(Variant(), handler_).Run(); });
    ASSERT_TRUE(WaitForLog("ECHO attached to "));
  }

  std::string LogText() {
    core::FlushLog();
    std::ifstream in(core::LogFilePath(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  bool WaitForLog(const std::string& text, std::chrono::milliseconds limit = 5s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (LogText().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  // A blocking client socket; -1 when the connect failed.
  int Connect() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port_);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      return -1;
    }
    timeval timeout{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    return fd;
  }
  static void SendText(int fd, const std::string& text) { ::send(fd, text.data(), text.size(), MSG_NOSIGNAL); }
  static std::string ReadSome(int fd) {
    char buffer[4096];
    long n = ::recv(fd, buffer, sizeof buffer, 0);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
  }
  static std::string ReadUntil(int fd, const std::string& end) {
    std::string got;
    while (got.find(end) == std::string::npos) {
      std::string more = ReadSome(fd);
      if (more.empty()) break;
      got += more;
    }
    return got;
  }
  // True when the server closed (or reset) the connection within the time.
  static bool WaitClosed(int fd, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    char buffer[65536];
    while (std::chrono::steady_clock::now() < deadline) {
      long n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN)) return true;
      if (n < 0) std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  std::string dir_;
  core::PeerLimitSetup peers_{};
  uint32_t idleLimitMs_ = 1500;
  bool onePerPass_ = false;
  uint16_t port_ = 0;
  core::TAddressList list_;
  EchoHandler handler_;
  std::thread thread_;
};

TEST_F(ServerLoopTest, LinesAnsweredAndTheBoundIsTheLine) {
  StartLoop();
  int fd = Connect();
  EXPECT_EQ(ReadUntil(fd, "\r\n"), "hello\r\n");
  std::string longest(100, 'x');
  SendText(fd, "a\r\nb\r\n" + longest + "\r\n");
  EXPECT_EQ(ReadUntil(fd, longest + "\r\n"), "ok a\r\nok b\r\nok " + longest + "\r\n");
  std::string over(101, 'y');
  SendText(fd, over + "\r\n");
  EXPECT_EQ(ReadUntil(fd, "too long\r\n"), "too long\r\n");
  EXPECT_TRUE(WaitClosed(fd, 5s));
  EXPECT_TRUE(WaitForLog("ECHO [127.0.0.1] Line too long"));
  ::close(fd);
}

// A peer that sends without reading: once its output is held back, its
// input stays in the socket (so its own sends stall), and when the output
// makes no progress for the idle limit the connection is dropped.
TEST_F(ServerLoopTest, PeerThatNeverReadsIsHeldBackAndDropped) {
  StartLoop();
  int fd = Connect();
  int small = 16 * 1024;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  timeval timeout{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  std::string commands;
  for (int i = 0; i < 1000; ++i) commands += "flood 64\r\n";  // 64 MB of output if all were read
  size_t sent = 0;
  while (sent < commands.size()) {
    long n = ::send(fd, commands.data() + sent, commands.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  // The system buffers take some of the output before the pause: far from
  // all 64 MB, however.
  EXPECT_LT(handler_.lines.load(), 500);
  EXPECT_TRUE(WaitForLog("ECHO [127.0.0.1] Idle", 10s));
  ::close(fd);
}

// A loop that serves one connection per pass must still come round to every
// connection: newer clients that always have more to send never starve an
// older one.
TEST_F(ServerLoopTest, BusyNewerConnectionsDoNotStarveAnOlderOne) {
  onePerPass_ = true;
  idleLimitMs_ = 60000;
  StartLoop();
  int old = Connect();
  ASSERT_EQ(ReadUntil(old, "\r\n"), "hello\r\n");
  std::atomic<bool> stop{false};
  std::vector<std::thread> flooders;
  std::vector<int> busy;
  for (int i = 0; i < 3; ++i) {
    busy.push_back(Connect());
    flooders.emplace_back([fd = busy.back(), &stop] {
      timeval timeout{0, 200000};
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
      std::string lines;
      for (int n = 0; n < 2000; ++n) lines += "quiet\r\n";
      while (!stop) ::send(fd, lines.data(), lines.size(), MSG_NOSIGNAL);
    });
  }
  std::this_thread::sleep_for(300ms);
  SendText(old, "ping\r\n");
  EXPECT_EQ(ReadUntil(old, "\r\n"), "ok ping\r\n");  // gives up after 5 s
  stop = true;
  for (auto& t : flooders) t.join();
  for (int fd : busy) ::close(fd);
  ::close(old);
}

TEST_F(ServerLoopTest, QuietConnectionIsDropped) {
  StartLoop();
  int fd = Connect();
  EXPECT_EQ(ReadUntil(fd, "\r\n"), "hello\r\n");
  EXPECT_TRUE(WaitClosed(fd, 10s));
  EXPECT_TRUE(WaitForLog("ECHO [127.0.0.1] Idle"));
  ::close(fd);
}

// With no descriptor left, connections wait in the listen queue and the
// listener stays ready; the loop must neither spin nor stop serving once
// descriptors are free again. The failure is logged once.
TEST_F(ServerLoopTest, OutOfDescriptorsNeitherSpinsNorStops) {
  idleLimitMs_ = 60000;
  StartLoop();
  int first = Connect();
  ASSERT_EQ(ReadUntil(first, "\r\n"), "hello\r\n");

  // Leave the process a few descriptors, taken by clients that then wait
  // in the listen queue.
  rlimit original{};
  ::getrlimit(RLIMIT_NOFILE, &original);
  int lowest = ::open("/dev/null", O_RDONLY);
  ::close(lowest);
  rlimit low = original;
  low.rlim_cur = static_cast<rlim_t>(lowest + 32);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> filler;
  for (int fd; (fd = ::open("/dev/null", O_RDONLY)) >= 0;) filler.push_back(fd);
  for (int i = 0; i < 3; ++i) {
    ::close(filler.back());
    filler.pop_back();
  }
  std::vector<int> waiting;
  for (int i = 0; i < 3; ++i) waiting.push_back(Connect());

  rusage before{}, after{};
  ::getrusage(RUSAGE_SELF, &before);
  std::this_thread::sleep_for(1500ms);
  ::getrusage(RUSAGE_SELF, &after);
  auto cpuMs = [](const rusage& u) {
    return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1000 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1000;
  };
  long used = cpuMs(after) - cpuMs(before);

  for (int fd : filler) ::close(fd);
  for (int fd : waiting) ::close(fd);
  ::setrlimit(RLIMIT_NOFILE, &original);
  EXPECT_LT(used, 500) << "ms of CPU in 1.5 s while out of descriptors";
  std::string log = LogText();
  size_t at = log.find("ECHO Error accepting on 127.0.0.1(10024)");
  EXPECT_NE(at, std::string::npos) << log;
  EXPECT_EQ(log.find("ECHO Error accepting", at + 1), std::string::npos) << log;

  int later = Connect();
  EXPECT_EQ(ReadUntil(later, "\r\n"), "hello\r\n");
  SendText(later, "x\r\n");
  EXPECT_EQ(ReadUntil(later, "\r\n"), "ok x\r\n");
  ::close(first);
  ::close(later);
}

// A step put off by the protocol runs on the loop's timer: the connection
// reads nothing meanwhile (the line after it waits), others are served at
// once, and it is never dropped as idle while it waits.
TEST_F(ServerLoopTest, DeferredStepRunsOnTheTimerWhileOthersAreServed) {
  idleLimitMs_ = 300;
  StartLoop();
  int waiting = Connect(), other = Connect();
  ASSERT_EQ(ReadUntil(waiting, "\r\n"), "hello\r\n");
  ASSERT_EQ(ReadUntil(other, "\r\n"), "hello\r\n");
  auto start = std::chrono::steady_clock::now();
  SendText(waiting, "later 800\r\nafter\r\n");
  std::this_thread::sleep_for(50ms);
  SendText(other, "x\r\n");
  EXPECT_EQ(ReadUntil(other, "\r\n"), "ok x\r\n");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 700ms);
  EXPECT_EQ(ReadUntil(waiting, "ok after\r\n"), "done\r\nok after\r\n");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 700ms);
  ::close(waiting);
  ::close(other);
}

// Over the per-peer limit a connection gets the refusal and is closed, and
// the line says so; a connection that ends makes room again, and an exempt
// peer is never refused.
TEST_F(ServerLoopTest, PeerLimitsRefuseAndMakeRoomAgain) {
  idleLimitMs_ = 60000;
  peers_ = {.limits = {.simultaneous = 2, .perMinute = 0}, .refusal = "busy\r\n"};
  StartLoop();
  int first = Connect(), second = Connect();
  ASSERT_EQ(ReadUntil(first, "\r\n"), "hello\r\n");
  ASSERT_EQ(ReadUntil(second, "\r\n"), "hello\r\n");
  int third = Connect();
  EXPECT_EQ(ReadUntil(third, "\r\n"), "busy\r\n");
  EXPECT_TRUE(WaitClosed(third, 5s));
  EXPECT_TRUE(WaitForLog("ECHO [127.0.0.1] Refused: too many connections from this address"));
  ::close(third);
  ::close(first);
  std::this_thread::sleep_for(300ms);
  int fourth = Connect();
  EXPECT_EQ(ReadUntil(fourth, "\r\n"), "hello\r\n");
  ::close(second);
  ::close(fourth);
}

TEST_F(ServerLoopTest, ExemptPeerIsNeverRefused) {
  idleLimitMs_ = 60000;
  peers_ = {.limits = {.simultaneous = 1, .perMinute = 1},
            .refusal = "busy\r\n",
            .exempt = [](const std::array<uint8_t, 4>& peer) { return peer[0] == 127; }};
  StartLoop();
  std::vector<int> clients;
  for (int i = 0; i < 5; ++i) {
    clients.push_back(Connect());
    EXPECT_EQ(ReadUntil(clients.back(), "\r\n"), "hello\r\n") << i;
  }
  for (int fd : clients) ::close(fd);
}

// Handlers that record when they come and go, to see that a failed thread
// is gone before its successor starts.
std::mutex orderMutex;
std::vector<std::string> order;
void Record(const std::string& what) {
  std::lock_guard lock(orderMutex);
  order.push_back(what);
}

std::atomic<int> generation{0};

struct RecordingHandler : EchoHandler {
  RecordingHandler() : n(++generation) { Record("start " + std::to_string(n)); }
  ~RecordingHandler() { Record("end " + std::to_string(n)); }
  int n;
};

TEST_F(ServerLoopTest, RespawnStartsAfterTheFailedThreadIsGone) {
  core::ServerThreadSlot slot;
  core::ServerVariant variant = Variant();
  variant.recovery.respawnWaitMs = 50;
  variant.recovery.respawn = [&] { slot.Start([&] { core::RunServerThread<RecordingHandler>(variant); }); };
  slot.Start([&] { core::RunServerThread<RecordingHandler>(variant); });
  ASSERT_TRUE(WaitForLog("ECHO attached to "));
  int fd = Connect();
  SendText(fd, "fail\r\n");
  ASSERT_TRUE(WaitForLog("Respawning"));
  ::close(fd);
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (generation.load() < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  core::StopEvent().Set();
  EXPECT_TRUE(slot.WaitEnded(5000));
  EXPECT_TRUE(WaitForLog("ECHO Exception: asked to fail ERRP: "));
  std::lock_guard lock(orderMutex);
  ASSERT_GE(order.size(), 3u);
  EXPECT_EQ(order[0], "start 1");
  EXPECT_EQ(order[1], "end 1");
  EXPECT_EQ(order[2], "start 2");
}

}  // namespace
