// Lookups from a server thread on the shared listening-server loop, as the
// receiving side will make them: the resolver's sockets in the loop's
// socket-event object, its work done after every wait, its deadlines
// shortening the wait. A session whose lookup waits for a silent DNS server
// holds nothing up: another session's lookup is answered meanwhile.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <optional>
#include <thread>

#include "core/ServerLoop.h"
#include "dns/Resolver.h"
#include "platform/Files.h"
#include "tests/support/ScriptedDns.h"

namespace {

using namespace std::chrono_literals;

struct LookupConnection : core::ConnectionBase {};

// "txt NAME" is answered with "found TEXT" or "failed DETAIL" once the TXT
// lookup has ended; lines are taken while lookups are under way.
class LookupHandler {
 public:
  using Connection = LookupConnection;
  static constexpr unsigned kHooks = core::kAttachHook | core::kOnWakeHook | core::kNextDueMsHook;
  explicit LookupHandler(dns::ResolverOptions options) : options_(options) {}

  void Attach(platform::SocketEvents& events) { resolver_.emplace(events, options_); }
  std::unique_ptr<Connection> NewConnection() { return std::make_unique<Connection>(); }
  std::string Greeting() { return "ready\r\n"; }
  std::string LogPrefix(const Connection& c) { return "LOOKUP [" + c.peerIPText + "] "; }
  void ProcessInput(Connection& c) {
    while (auto line = c.input.TakeLine())
      if (line->command == "txt") waiting_[resolver_->Start(dns::LookupKind::kTXT, line->argument)] = &c;
  }
  bool HoldsInput(const Connection&) { return false; }
  void OnWake(std::vector<std::unique_ptr<Connection>>&) {
    resolver_->Service();
    for (const dns::LookupResult& r : resolver_->TakeFinished()) {
      Connection* c = waiting_[r.id];
      waiting_.erase(r.id);
      std::string reply = r.status == dns::Status::kFound ? "found " + r.texts.at(0) : "failed " + r.detail;
      core::QueueSendText(c->sendQueue, reply + "\r\n");
      core::FlushSendQueue(*c);
    }
  }
  uint32_t NextDueMs(const std::vector<std::unique_ptr<Connection>>&, uint32_t) { return resolver_->NextDueMs(); }
  void Free(Connection& c) {
    std::erase_if(waiting_, [&](const auto& entry) {
      if (entry.second == &c) resolver_->Cancel(entry.first);
      return entry.second == &c;
    });
    c.socket.Close();
    c.removed = true;
  }

 private:
  dns::ResolverOptions options_;
  std::optional<dns::Resolver> resolver_;
  std::map<dns::LookupId, Connection*> waiting_;
};

core::Checkpoint checkpointName;

int Connect(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 ? fd : (::close(fd), -1);
}

// The next line from the server, or "" after the limit.
std::string ReadLine(int fd, std::chrono::milliseconds limit) {
  std::string line;
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20) != 1) continue;
    char ch;
    if (::recv(fd, &ch, 1, 0) != 1) return "";
    if (ch == '\n') return line.substr(0, line.size() - 1);
    line += ch;
  }
  return "";
}

TEST(ServerLoopLookups, ASilentLookupHoldsUpNoOtherSession) {
  dnstest::ScriptedDnsServer dns({127, 0, 92, 70}, R"({"zone": "test", "records": [
      ["_dmarc.example.test", "TXT", "v=DMARC1; p=reject"]], "silent": ["silent.test"]})");
  ASSERT_TRUE(dns.Ready());
  core::StopEvent().Reset();
  std::string dir = platform::TempDirectory() + "kest-loop-lookup-" + std::to_string(getpid()) + "/";
  platform::MakeDirectory(dir);
  ASSERT_TRUE(core::OpenLog(dir));
  int probe = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t length = sizeof a;
  ::getsockname(probe, reinterpret_cast<sockaddr*>(&a), &length);
  ::close(probe);
  uint16_t port = ntohs(a.sin_port);
  core::TAddressList list;
  list.Add(platform::MakeAddress(127, 0, 0, 1, port));

  dns::ResolverOptions options;
  options.server = dns.Address();
  options.port = dns.Port();
  options.questionWaitMs = 300;
  options.deadlineMs = 2000;
  LookupHandler handler(options);
  std::thread loop([&] {
    core::ServerLoop<LookupHandler>(
        core::ServerVariant{.name = "LOOKUP",
                            .listen = {.list = &list},
                            .timing = {.waitMs = 60000},
                            .recovery = {.checkpoint = &checkpointName}},
        handler)
        .Run();
  });
  int silent = -1, answered = -1;
  for (int i = 0; i < 100 && silent < 0; ++i, std::this_thread::sleep_for(20ms)) silent = Connect(port);
  ASSERT_GE(silent, 0);
  EXPECT_EQ(ReadLine(silent, 2s), "ready");
  ::send(silent, "txt silent.test\r\n", 17, 0);
  answered = Connect(port);
  EXPECT_EQ(ReadLine(answered, 2s), "ready");
  ::send(answered, "txt _dmarc.example.test\r\n", 25, 0);

  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ReadLine(answered, 1500ms), "found v=DMARC1; p=reject");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
  // The loop waits up to a minute between passes; the lookup's deadline
  // shortens that wait.
  EXPECT_EQ(ReadLine(silent, 5s), "failed No answer from the DNS server 127.0.92.70 within 2 s.");

  core::StopEvent().Set();
  loop.join();
  ::close(silent);
  ::close(answered);
  core::CloseLog();
  std::filesystem::remove_all(dir);
}

}  // namespace
