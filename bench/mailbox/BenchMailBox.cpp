// Speed of the mailbox store: deliveries of a 4 KB message per second (one
// and four threads; and into one mailbox with a quota holding 100 and 20,000
// messages) and recipient lookups per second with 100 domains and 10,000
// mailboxes.
//   bench_mailbox [directory]   (default: a new directory under $TMPDIR or /tmp)
// The store is created in the directory and removed afterwards; delivery
// speed depends on how fast that file system flushes to disk.
#include <stdlib.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "mailbox/MailBox.h"
#include "mailbox/MailBoxAdmin.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kDomains = 100;
constexpr int kMailBoxesPerDomain = 100;
constexpr size_t kMessageSize = 4096;
constexpr auto kDeliveryTime = std::chrono::seconds(3);
constexpr auto kLookupTime = std::chrono::seconds(2);

// Built by appending: GCC 12 warns wrongly (-Wrestrict) about "x" + to_string at -O3.
std::string Numbered(const char* prefix, int number, const char* suffix = "") {
  std::string name(prefix);
  name += std::to_string(number);
  name += suffix;
  return name;
}

std::string DomainName(int d) { return Numbered("d", d, ".example"); }
std::string MailBoxName(int m) { return Numbered("user", m); }

double Seconds(Clock::duration duration) { return std::chrono::duration<double>(duration).count(); }

// Runs work(thread, iteration) on `threads` threads until `time` is over;
// returns operations per second. work returns false on a failure.
double Measure(int threads, Clock::duration time, const std::function<bool(int, uint64_t)>& work) {
  std::atomic<uint64_t> total{0};
  std::atomic<bool> failed{false};
  const Clock::time_point start = Clock::now();
  const Clock::time_point end = start + time;
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      uint64_t done = 0;
      while ((done % 64 != 0) || Clock::now() < end) {
        if (!work(t, done)) failed = true;
        ++done;
      }
      total += done;
    });
  }
  for (std::thread& thread : pool) thread.join();
  if (failed) std::fprintf(stderr, "some operations failed\n");
  return static_cast<double>(total) / Seconds(Clock::now() - start);
}

std::string SmtpMessage() {
  std::string message = "Subject: benchmark\r\nFrom: <bench@remote.example>\r\n\r\n";
  while (message.size() < kMessageSize - 80) {
    message += ".A line of text that begins with a dot, so it is stuffed on the wire.\r\n";
  }
  message.resize(kMessageSize - 5);
  message += "\r\n.\r\n";
  return message;
}

void CreateCatalog() {
  const Clock::time_point start = Clock::now();
  for (int d = 0; d < kDomains; ++d) {
    if (mailbox::admin::AddDomain(DomainName(d)) != mailbox::admin::Result::kOk) {
      std::fprintf(stderr, "cannot add domain %d\n", d);
      std::exit(1);
    }
    for (int m = 0; m < kMailBoxesPerDomain; ++m) {
      const std::string address = MailBoxName(m) + "@" + DomainName(d);
      const std::string alias = Numbered("alias", m);
      if (mailbox::admin::AddMailBox(address, "pw", 0, alias) != mailbox::admin::Result::kOk) {
        std::fprintf(stderr, "cannot add %s\n", address.c_str());
        std::exit(1);
      }
    }
  }
  std::printf("set-up: %d domains, %d mailboxes in %.1f s\n", kDomains,
              kDomains * kMailBoxesPerDomain, Seconds(Clock::now() - start));
  // The set-up's directories would otherwise be flushed by the first
  // deliveries' fsync calls and count against them.
  ::sync();
}

// Delivery into one mailbox with a quota, when it holds few messages and
// when it holds many: the quota check must not grow with the mailbox.
constexpr int kQuotaSmall = 100;
constexpr int kQuotaLarge = 20000;
constexpr int kQuotaDeliveries = 400;
constexpr const char* kQuotaMailBox = "quota@d0.example";

// Puts count messages into the mailbox's new/ as another Maildir writer
// would, fast, then reopens the store so that it counts them.
void FillMailBox(const fs::path& dir, int count) {
  const fs::path newDir = dir / "store" / "domains" / "d0.example" / "quota" / "new";
  const std::string body(kMessageSize, 'x');
  for (int i = 0; i < count; ++i) {
    std::FILE* file = std::fopen((newDir / Numbered("", 1000000 + i, ".fill")).c_str(), "wb");
    if (!file) {
      std::perror("fill");
      std::exit(1);
    }
    std::fwrite(body.data(), 1, body.size(), file);
    std::fclose(file);
  }
  mailbox::admin::ResetStore();
  ::sync();
}

double QuotaDeliveryRate(int fd) {
  const Clock::time_point start = Clock::now();
  for (int i = 0; i < kQuotaDeliveries; ++i) {
    const int32_t handle = OpenMailBox(kQuotaMailBox, nullptr, nullptr, 0);
    const bool stored = handle >= 0 && SendMessageFromHandle(handle, fd, "") == 0;
    if (handle >= 0) CloseMailBox(handle);
    if (!stored) {
      std::fprintf(stderr, "quota delivery failed: error %d\n", GetLastMailError());
      std::exit(1);
    }
  }
  return kQuotaDeliveries / Seconds(Clock::now() - start);
}

void BenchQuotaDeliveries(const fs::path& dir, int fd) {
  if (mailbox::admin::AddMailBox(kQuotaMailBox, "pw", int64_t{1} << 40, "") != mailbox::admin::Result::kOk) {
    std::fprintf(stderr, "cannot add %s\n", kQuotaMailBox);
    std::exit(1);
  }
  FillMailBox(dir, kQuotaSmall);
  const double small = QuotaDeliveryRate(fd);
  FillMailBox(dir, kQuotaLarge - kQuotaSmall - kQuotaDeliveries);
  const double large = QuotaDeliveryRate(fd);
  std::printf("deliveries into one mailbox with a quota (%d deliveries, 1 thread):\n", kQuotaDeliveries);
  std::printf("  at %5d messages: %10.0f per second\n", kQuotaSmall, small);
  std::printf("  at %5d messages: %10.0f per second (%+.0f %%)\n", kQuotaLarge, large,
              (large / small - 1) * 100);
}

void BenchDeliveries(const fs::path& dir) {
  const std::string message = SmtpMessage();
  std::string path = (dir / "message-XXXXXX").string();
  const int fd = ::mkstemp(path.data());
  if (fd < 0 ||
      ::write(fd, message.data(), message.size()) != static_cast<ssize_t>(message.size())) {
    std::perror("message file");
    std::exit(1);
  }
  ::unlink(path.c_str());
  const auto deliver = [fd](int thread, uint64_t i) {
    // Each thread delivers to its own domain's mailboxes, round robin.
    const std::string address =
        MailBoxName(static_cast<int>(i % kMailBoxesPerDomain)) + "@" + DomainName(thread);
    const int32_t handle = OpenMailBox(address.c_str(), nullptr, nullptr, 0);
    if (handle < 0) return false;
    const bool stored =
        SendMessageFromHandle(handle, fd, "Return-Path: <bench@remote.example>\r\n") == 0;
    CloseMailBox(handle);
    return stored;
  };
  std::printf("deliveries of a %zu-byte message (SendMessageFromHandle, flushed to disk):\n",
              kMessageSize);
  std::printf("  1 thread : %10.0f per second\n", Measure(1, kDeliveryTime, deliver));
  std::printf("  4 threads: %10.0f per second\n", Measure(4, kDeliveryTime, deliver));
  BenchQuotaDeliveries(dir, fd);
  ::close(fd);
}

void BenchLookups() {
  std::mt19937 random(42);
  std::vector<std::string> addresses;
  std::vector<std::string> domains;
  for (int i = 0; i < 4096; ++i) {
    const int d = static_cast<int>(random() % kDomains);
    const int m = static_cast<int>(random() % kMailBoxesPerDomain);
    switch (i % 10) {
      case 0:  // a mailbox that does not exist
        addresses.push_back(Numbered("nobody", m, "@") + DomainName(d));
        break;
      case 1:  // an alias, written in capitals
        addresses.push_back(Numbered("ALIAS", m, "@") + Numbered("D", d, ".EXAMPLE"));
        break;
      default:
        addresses.push_back(MailBoxName(m) + "@" + DomainName(d));
    }
    domains.push_back(i % 10 == 0 ? Numbered("remote", d, ".org") : DomainName(d));
  }
  const auto testRcpt = [&](int thread, uint64_t i) {
    const size_t index = (i * 7 + static_cast<uint64_t>(thread) * 1031) % addresses.size();
    return (TestRCPT(addresses[index].c_str()) == 0) == (index % 10 != 0);
  };
  const auto domainIndex = [&](int thread, uint64_t i) {
    const size_t index = (i * 7 + static_cast<uint64_t>(thread) * 1031) % domains.size();
    return (DomainNameToIndex(domains[index].c_str()) >= 0) == (index % 10 != 0);
  };
  std::printf("lookups (%d domains, %d mailboxes, 10%% misses):\n", kDomains,
              kDomains * kMailBoxesPerDomain);
  std::printf("  TestRCPT          1 thread : %12.0f per second\n",
              Measure(1, kLookupTime, testRcpt));
  std::printf("  TestRCPT          4 threads: %12.0f per second\n",
              Measure(4, kLookupTime, testRcpt));
  std::printf("  DomainNameToIndex 1 thread : %12.0f per second\n",
              Measure(1, kLookupTime, domainIndex));
  std::printf("  DomainNameToIndex 4 threads: %12.0f per second\n",
              Measure(4, kLookupTime, domainIndex));
}

}  // namespace

int main(int argc, char** argv) {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern =
      (argc > 1 ? fs::path(argv[1]) : fs::path(tmp && *tmp ? tmp : "/tmp")) / "kest-bench-XXXXXX";
  if (!::mkdtemp(pattern.data())) {
    std::perror("mkdtemp");
    return 1;
  }
  const fs::path dir = pattern;
  ::setenv("KEST_MAILBOX_DIR", (dir / "store").c_str(), 1);
  struct statfs info {};
  ::statfs(dir.c_str(), &info);
  std::printf("store: %s (file system type 0x%lx), %u hardware threads\n", (dir / "store").c_str(),
              static_cast<unsigned long>(info.f_type), std::thread::hardware_concurrency());
  CreateCatalog();
  BenchLookups();
  BenchDeliveries(dir);
  mailbox::admin::ResetStore();
  std::error_code ignored;
  fs::remove_all(dir, ignored);
  return 0;
}
