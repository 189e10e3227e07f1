// DNS figures, run by hand on a release build (see CMakeLists.txt):
//   responses parsed and judged per second, routing lookups per second with
//   100,000 cache records,
//   lookups per second through the asynchronous resolver against a loopback
//   responder (A lookups and whole MX resolutions, one and many under way,
//   answered from the cache), also while the responder floods every
//   question's port with junk datagrams,
//   and the queue's delivery rate (every entry to its own domain, so every
//   one needs an MX resolution) with and without such a flood.
//
//   dns_bench [entries]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/queue/BenchSupport.h"
#include "core/Paths.h"
#include "dns/DnsPacket.h"
#include "dns/Resolver.h"
#include "dns/Response.h"
#include "mailbox/MailBoxAdmin.h"
#include "queue/MailThread.h"
#include "queue/QueueFiles.h"
#include "queue/Routing.h"
#include "tests/dns/DnsTestPackets.h"

using namespace dnstest;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

constexpr char kResponderAddress[] = "127.0.28.1";
constexpr char kFloodAddress[] = "127.0.28.2";
constexpr char kSinkAddress[] = "127.0.27.1";
constexpr uint16_t kSinkPort = 2526;

double Since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// CPU seconds the calling thread has used: unlike the wall clock, not
// stretched by what else runs on a shared machine.
double ThreadCpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_THREAD, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

template <typename Body>
void Report(const char* what, long count, Body&& body) {
  auto start = Clock::now();
  long checksum = 0;
  for (long i = 0; i < count; ++i) checksum += body(i);
  double seconds = Since(start);
  std::printf("%-52s %12.0f /s  (%ld in %.2f s, check %ld)\n", what, count / seconds, count, seconds, checksum);
}

int BoundUdp(const char* address, uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int size = 4 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_port = htons(port);
  ::inet_pton(AF_INET, address, &in.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&in), sizeof in) != 0) {
    std::perror("responder");
    std::exit(1);
  }
  return fd;
}

// Answers every question after delayMs: A with the sink's address, MX with
// one exchanger "mx." + the name; questions for names that start with
// "silent" are never answered. Meanwhile a flood thread sends junk, at
// floodPerSecond in all, to the ports of the questions not yet answered
// (the silent ones for the three seconds the resolver waits on each):
// half from the responder's own address and port (which passes the check a
// connected socket makes in the system, as a forger who knows the port and
// spoofs the server would), half from another address.
class Responder {
 public:
  Responder(long floodPerSecond, uint32_t delayMs) : floodPerSecond_(floodPerSecond), delay_(delayMs) {
    fd_ = BoundUdp(kResponderAddress, 0);
    floodFd_ = BoundUdp(kFloodAddress, 0);
    sockaddr_in local{};
    socklen_t length = sizeof local;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &length);
    port_ = ntohs(local.sin_port);
    threads_.emplace_back([this] { Serve(); });
    if (floodPerSecond_ > 0) threads_.emplace_back([this] { Flood(); });
  }
  ~Responder() {
    stop_ = true;
    for (auto& t : threads_) t.join();
    ::close(fd_);
    ::close(floodFd_);
  }
  uint16_t Port() const { return port_; }
  dns::Address4 Address() const { return {127, 0, 28, 1}; }
  long JunkSent() const { return junk_; }

 private:
  struct Pending {
    sockaddr_in to;
    Bytes answer;
    Clock::time_point due;
  };
  static Bytes AnswerFor(const dns::Message& query) {
    Bytes question = Name(query.questionName) + U16(query.questionType) + U16(1);
    Bytes records;
    uint16_t count = 1;
    if (query.questionType == static_cast<uint16_t>(dns::RecordType::kMX))
      records = MX(10, Label("mx") + Pointer(12));
    else if (query.questionType == static_cast<uint16_t>(dns::RecordType::kA))
      records = A(Pointer(12), 127, 0, 27, 1);
    else
      count = 0;
    return U16(query.id) + Bytes{0x85, 0x00} + U16(1) + U16(count) + U16(0) + U16(0) + question + records;
  }
  void Serve() {
    std::vector<uint8_t> buffer(4096);
    while (!stop_) {
      SendDue();
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 1) != 1) continue;
      sockaddr_in from{};
      socklen_t length = sizeof from;
      ssize_t got = ::recvfrom(fd_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &length);
      if (got <= 0) continue;
      std::optional<dns::Message> query = dns::ParseMessage(std::span<const uint8_t>(buffer.data(), static_cast<size_t>(got)));
      if (!query) continue;
      bool silent = query->questionName.starts_with("silent");
      std::lock_guard lock(mutex_);
      pending_.push_back({from, silent ? Bytes{} : AnswerFor(*query),
                          Clock::now() + (silent ? std::chrono::milliseconds(dns::kQuestionWaitMs)
                                                 : std::chrono::milliseconds(delay_))});
      std::stable_sort(pending_.begin(), pending_.end(), [](const Pending& a, const Pending& b) { return a.due < b.due; });
    }
  }
  void SendDue() {
    std::lock_guard lock(mutex_);
    auto now = Clock::now();
    while (!pending_.empty() && pending_.front().due <= now) {
      const Pending& p = pending_.front();
      if (!p.answer.empty())
        ::sendto(fd_, p.answer.data(), p.answer.size(), 0, reinterpret_cast<const sockaddr*>(&p.to), sizeof p.to);
      pending_.erase(pending_.begin());
    }
  }
  void Flood() {
    std::mt19937 random(7);
    std::vector<uint8_t> junk(512);
    auto next = Clock::now();
    const auto interval = std::chrono::nanoseconds(1'000'000'000 / floodPerSecond_);
    size_t turn = 0;
    while (!stop_) {
      sockaddr_in to{};
      {
        std::lock_guard lock(mutex_);
        if (!pending_.empty()) to = pending_[turn++ % pending_.size()].to;
      }
      if (to.sin_port == 0) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        next = Clock::now();
        continue;
      }
      for (auto& b : junk) b = static_cast<uint8_t>(random());
      size_t size = 12 + random() % 500;
      ::sendto(turn % 2 ? fd_ : floodFd_, junk.data(), size, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
      ++junk_;
      next += interval;
      if (next > Clock::now()) std::this_thread::sleep_until(next);
    }
  }
  long floodPerSecond_;
  uint32_t delay_;
  int fd_ = -1, floodFd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<long> junk_{0};
  std::mutex mutex_;
  std::vector<Pending> pending_;  // in the order they fall due
  std::vector<std::thread> threads_;
};

dns::ResolverOptions OptionsFor(const Responder& responder) {
  dns::ResolverOptions options;
  options.server = responder.Address();
  options.port = responder.Port();
  return options;
}

// total lookups of distinct names, at most `window` under way at once.
void AsyncLookups(const char* what, long flood, uint32_t delayMs, dns::LookupKind kind, long total, long window) {
  Responder responder(flood, delayMs);
  platform::SocketEvents events;
  dns::Resolver resolver(events, OptionsFor(responder));
  long started = 0, done = 0, failed = 0;
  auto start = Clock::now();
  while (done < total) {
    while (started < total && started - done < window)
      resolver.Start(kind, "h" + std::to_string(started++) + ".bench.test");
    events.Wait(std::span<platform::Event* const>(), std::min<uint32_t>(100, resolver.NextDueMs()));
    resolver.Service();
    for (const dns::LookupResult& r : resolver.TakeFinished()) {
      ++done;
      failed += r.status != dns::Status::kFound;
    }
  }
  double seconds = Since(start);
  std::printf("%-52s %12.0f /s  (%ld in %.2f s, %ld failed, %llu questions, %ld junk sent, %llu read and dropped)\n",
              what, total / seconds, total, seconds, failed, static_cast<unsigned long long>(resolver.Stats().questions),
              responder.JunkSent(), static_cast<unsigned long long>(resolver.Stats().dropped));
}

void CachedLookups(long total) {
  Responder responder(0, 0);
  platform::SocketEvents events;
  dns::Resolver resolver(events, OptionsFor(responder));
  resolver.Start(dns::LookupKind::kMailExchangers, "cached.bench.test");
  while (resolver.Busy()) {
    events.Wait(std::span<platform::Event* const>(), std::min<uint32_t>(100, resolver.NextDueMs()));
    resolver.Service();
    resolver.TakeFinished();
  }
  Report("MX resolutions answered from the cache", total, [&](long) {
    resolver.Start(dns::LookupKind::kMailExchangers, "cached.bench.test");
    return static_cast<long>(resolver.TakeFinished().size());
  });
}

// entries queued, each for its own domain, delivered through MX
// resolutions by the queue thread to the loopback sink; one more entry for
// a domain whose DNS never answers keeps a lookup waiting all along, and
// the flood aims at its questions.
struct QueueFigures {
  double messagesPerSecond = 0;
  double cpuMsPerMessage = 0;  // of the queue thread
};

QueueFigures QueueDelivery(size_t entries, long flood, uint32_t delayMs) {
  std::string dir = benchsupport::FreshProgramDir("kest-bench-dns");
  std::string body = benchsupport::Message4K();
  std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(body.data()), body.size());
  queue::QueueMessageFromBuffer("r@silent.bench.test", "a@local.test", {}, bytes);
  for (size_t i = 0; i < entries; ++i)
    queue::QueueMessageFromBuffer("r@d" + std::to_string(i) + ".bench.test", "a@local.test", {}, bytes);
  Responder responder(flood, delayMs);
  benchsupport::SmtpSink sink(kSinkAddress, kSinkPort);
  auto start = Clock::now();
  double cpuStart = ThreadCpuSeconds();
  {
    queue::MailThreadOptions options;
    options.programDir = dir;
    options.port = kSinkPort;
    options.resolver = OptionsFor(responder);
    options.dnsServer = responder.Address();
    options.loopbackExchangers = true;
    options.handOff = false;
    queue::MailThread thread(options);
    auto limit = start + std::chrono::seconds(300);
    while (sink.messages < entries && Clock::now() < limit) thread.Pass(10);
  }
  double seconds = Since(start);
  double cpu = ThreadCpuSeconds() - cpuStart;
  std::printf("  %zu delivered in %.2f s: %.0f messages/s, queue thread %.3f ms CPU a message "
              "(%ld junk datagrams sent at the waiting questions)\n",
              sink.messages.load(), seconds, sink.messages / seconds, 1000 * cpu / sink.messages,
              responder.JunkSent());
  mailbox::admin::ResetStore();
  fs::remove_all(dir);
  return {sink.messages / seconds, 1000 * cpu / sink.messages};
}

}  // namespace

int main(int argc, char** argv) {
  size_t entries = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 2000;
  const Bytes mx = Header(3, 1, 2) + Question("example.com") + MX(10, Label("mx1") + Pointer(12)) +
                   MX(20, Label("mx2") + Pointer(12)) + MX(30, Name("mx3.elsewhere.net")) +
                   NS(Pointer(12), Label("ns") + Pointer(12)) + A(Name("mx1.example.com"), 127, 0, 0, 11) +
                   A(Name("mx2.example.com"), 127, 0, 0, 12);
  Report("MX responses parsed, checked and judged", 1'000'000, [&](long) {
    std::optional<dns::Message> m = dns::ParseMessage(mx);
    if (!m || !dns::AnswersQuestion(*m, kTestId, "example.com.", dns::RecordType::kMX)) return 0L;
    return static_cast<long>(dns::Judge(*m, "example.com.", dns::RecordType::kMX, "", false).records.size());
  });

  queue::TCachedAddressList cache;
  std::mt19937 random(7);
  constexpr int kDomains = 20'000;
  for (int i = 0; i < 100'000; ++i)
    cache.Append({"domain" + std::to_string(random() % kDomains) + ".example",
                  {127, 0, static_cast<uint8_t>(random() % 4), static_cast<uint8_t>(1 + random() % 200)}, 1.0});
  std::vector<std::string> asked;
  for (int i = 0; i < 4096; ++i) asked.push_back("Domain" + std::to_string(random() % (kDomains + kDomains / 10)) + ".example");
  Report("routing lookups, 100,000 cache records", 2'000'000, [&](long i) {
    const std::string& domain = asked[static_cast<size_t>(i) & 4095];
    if (cache.LookupCachedAddress(domain) == dns::Address4{}) return 0L;
    return static_cast<long>(cache.CachedAddresses(domain).Fallbacks.size());
  });

  AsyncLookups("A lookups, one under way at a time", 0, 0, dns::LookupKind::kA, 5'000, 1);
  AsyncLookups("A lookups, 64 under way", 0, 0, dns::LookupKind::kA, 50'000, 64);
  AsyncLookups("MX resolutions (MX and A), 64 under way", 0, 0, dns::LookupKind::kMailExchangers, 20'000, 64);
  AsyncLookups("A lookups, 64 under way, answers after 5 ms", 0, 5, dns::LookupKind::kA, 50'000, 64);
  AsyncLookups("  the same, flood 1,000/s at waiting questions", 1'000, 5, dns::LookupKind::kA, 50'000, 64);
  AsyncLookups("  the same, flood 50,000/s at waiting questions", 50'000, 5, dns::LookupKind::kA, 50'000, 64);
  CachedLookups(1'000'000);

  // Three runs of each, the conditions taking turns: the median says more
  // than one run on a shared machine.
  std::vector<long> floods = {0, 1'000, 50'000};
  std::vector<std::vector<double>> rates(floods.size()), cpu(floods.size());
  for (int run = 0; run < 3; ++run)
    for (size_t f = 0; f < floods.size(); ++f) {
      std::printf("queue, %zu entries each to its own domain, answers after 5 ms, flood %ld/s:\n", entries, floods[f]);
      QueueFigures figures = QueueDelivery(entries, floods[f], 5);
      rates[f].push_back(figures.messagesPerSecond);
      cpu[f].push_back(figures.cpuMsPerMessage);
    }
  for (size_t f = 0; f < floods.size(); ++f) {
    std::sort(rates[f].begin(), rates[f].end());
    std::sort(cpu[f].begin(), cpu[f].end());
    std::printf("queue delivery, flood %6ld/s at the waiting questions: median %.0f messages/s (%.0f to %.0f), "
                "%.3f ms queue-thread CPU a message (%.3f to %.3f)\n",
                floods[f], rates[f][1], rates[f][0], rates[f][2], cpu[f][1], cpu[f][0], cpu[f][2]);
  }
  return 0;
}
